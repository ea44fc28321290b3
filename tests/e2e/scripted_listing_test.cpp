// A listing nginx would never write: the mount takes what it can use and
// skips the rest without a sound.
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

// The root listing, as a server would send it.
constexpr const char* kRootListing = R"([
  {"name": "kept.txt", "type": "file", "mtime": "Tue, 02 Jun 2020 14:05:59 GMT", "size": 5},
  {"name": "link", "type": "symlink", "mtime": "Tue, 02 Jun 2020 14:05:59 GMT"},
  {"name": "Capital", "type": "File", "size": 1},
  {"name": "untyped"},
  {"name": "kept.txt", "type": "directory"},
  {"name": null, "type": "file", "size": 3},
  {"type": "directory"},
  {"name": "nosize", "type": "file", "mtime": null, "size": null},
  ["arr.bin", "file", "Wed, 03 Jun 2020 10:00:00 +0200", 7],
  {"name": "dir", "type": "directory", "size": 99, "mtime": "Tue, 02 Jun 2020 14:05:59 GMT"},
  {"name": "", "type": "file", "size": 1},
  {"name": ".", "type": "directory"},
  {"name": "..", "type": "file"},
  {"name": "a/b", "type": "file"},
  {"name": "nul\u0000byte", "type": "file"},
  {"name": "badtime", "type": "file", "mtime": "yesterday", "size": 1},
  {"owner": {"uid": [1, 2, {"x": null}]}, "size": 2, "type": "file", "name": "extra"}
])";

// Builds the server's script, which is JSON holding JSON: json_string quotes the root listing so
// that it fits in as a body, while the listing of dir is escaped by hand, its backslashes kept by
// the raw string. The paths begin with two slashes because that is how the mount asks for them.
// Only kept.txt has a content route, as the other files are just looked up.
std::string scenario() {
  return R"({"routes": [{"path": "//", "body": )" + json_string(kRootListing) +
         R"(}, {"path": "//dir/", "body": "[{\"name\": \"inner\", \"type\": \"file\", \"size\": 4}]"},)" +
         R"( {"path": "//kept.txt", "body": "12345", "serve_ranges": true}]})";
}

TEST(ScriptedListing, UsableEntriesBecomeNodesAndTheRestIsSkipped) {
  ScriptedServer server(scenario());
  // The skip messages checked at the end are logged at DEBUG, so the filter lowers the level for
  // that one target and leaves the others at info.
  DravikMount mount(DravikOptions{.server = server.url(), .log_filter = "info,dravik::filesystem=debug"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::string root = mount.mountpoint().string();

  // Inode numbers follow document order, and skipped entries use none.
  auto stat = mount.run({"stat", "-c", "%n %i %F %s %Y", root + "/kept.txt", root + "/nosize", root + "/arr.bin",
                         root + "/dir", root + "/badtime", root + "/extra"});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  // The first kept.txt wins: the later directory of that name neither replaces it nor takes a
  // number, so nosize is 3. For arr.bin, 10:00 at +0200 is 08:00 GMT, which gives 1591171200. The
  // entry extra shows that unknown nested fields and the order of keys do not matter.
  EXPECT_EQ(stat.out, root + "/kept.txt 2 regular file 5 1591106759\n" +  //
                          root + "/nosize 3 regular empty file 0 0\n" +   // no size, no time
                          root + "/arr.bin 4 regular file 7 1591171200\n" +  // four values; +0200
                          root + "/dir 5 directory 0 1591106759\n" +       // a directory's size is 0
                          root + "/badtime 6 regular file 1 0\n" +         // unparsable time: the epoch
                          root + "/extra 7 regular file 2 0\n");

  auto ls = mount.run({"ls", "-A", root});
  // Compared as a set, so the order in which ls prints is not tested. An exact match also proves
  // that link, Capital and untyped are absent, for which no log line is checked.
  std::set<std::string> names;
  std::istringstream listed(ls.out);
  for (std::string name; std::getline(listed, name);) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"kept.txt", "nosize", "arr.bin", "dir", "badtime", "extra"}));

  // The body's five bytes agree with the size of 5 in the listing.
  EXPECT_EQ(mount.run({"cat", root + "/kept.txt"}).out, "12345");
  EXPECT_EQ(mount.run({"ls", root + "/dir"}).out, "inner\n");

  const std::string err = mount.process().err_so_far();
  // The log shows names quoted and escaped: the NUL appears as a backslash and a zero, two plain
  // characters, so the C string here is not cut short.
  for (const char* skipped : {"\"\"", "\".\"", "\"..\"", "\"a/b\"", "\"nul\\0byte\""}) {
    EXPECT_NE(err.find(std::string("DEBUG dravik::filesystem] fetch_remote: Skipping entry with invalid name ") + skipped),
              std::string::npos)
        << skipped << "\n" << err;
  }
  // The file entry has a null name and the directory entry has no name key; both count as having
  // no name.
  EXPECT_NE(err.find("fetch_remote: Skipping file entry without a name"), std::string::npos) << err;
  EXPECT_NE(err.find("fetch_remote: Skipping directory entry without a name"), std::string::npos) << err;
  // The two spaces after WARN matter: the level is padded to five characters, and with one space
  // the search could never match. The search for ERROR covers every target, not just this one.
  EXPECT_EQ(err.find("WARN  dravik::filesystem"), std::string::npos) << err;  // nothing worth a warning
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

// Tests both sides of the limit: 1024 bytes is kept, 1025 and 5000 are skipped. The short name z
// comes after the long ones, so it shows that skipping does not end the listing early.
TEST(ScriptedListing, ANameLongerThanTheKernelTakesIsSkippedAndTheRestLists) {
  // 1024 bytes is the kernel's limit for a name in a directory listing.
  const std::string longest(1024, 'k');
  // Doubled braces are literal braces to fmt; the three single pairs take the names in order. One
  // skipped entry is a file and the other a directory, so both kinds meet the limit.
  const std::string entries = fmt::format(
      R"([{{"name": "a.txt", "type": "file", "size": 1}}, {{"name": "{}", "type": "file", "size": 1}},
          {{"name": "{}", "type": "file", "size": 1}}, {{"name": "{}", "type": "directory"}},
          {{"name": "z", "type": "directory"}}])",
      longest, std::string(1025, 'l'), std::string(5000, 'm'));
  ScriptedServer server(R"({"routes": [{"path": "//", "body": )" + json_string(entries) + "}]}");
  DravikMount mount(DravikOptions{.server = server.url(), .log_filter = "info,dravik::filesystem=debug"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  // With -1 each name has its own line, and ls sorts them, so the whole output can be compared as
  // one string.
  auto ls = mount.run({"ls", "-1", mount.mountpoint().string()});
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_EQ(ls.out, "a.txt\n" + longest + "\nz\n");
  const std::string err = mount.process().err_so_far();
  for (std::size_t length : {1025, 5000}) {
    // The expected text stops at the quote that opens the name, so how much of a long name is
    // logged is not tested.
    EXPECT_NE(err.find(fmt::format("DEBUG dravik::filesystem] fetch_remote: Skipping entry with a name of {} bytes, "
                                   "more than the kernel's 1024: \"",
                                   length)),
              std::string::npos)
        << length;
  }
}

}  // namespace
}  // namespace dravik::testing
