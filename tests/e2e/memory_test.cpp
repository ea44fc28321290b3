// What a mount keeps in memory, through a real kernel: a link back to an
// ancestor (what nginx shows of a symbolic link to a parent) is a loop
// find and du report and get past; the kernel's FORGETs free the nodes it
// let go of, whose numbers never come back; under the metadata budget an
// open file, a directory held open and a dropped directory's names work
// as before.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.insert(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// nginx follows symbolic links: top/self (-> .) lists what top lists, and
// so does top/a/b/up (-> ../..); top/root (-> ..) lists what the served
// root lists. Each is a link back, and so every level below it would be
// again. top/a/inc (-> ../other) lists what a sibling lists, which is no
// loop: it is read as the copy it looks like.
TEST(Memory, FindAndDuThroughLinksBackToAnAncestorEndAndReportTheLoops) {
  TempDir tree;
  const fs::path top = tree.path() / "top";
  fs::create_directories(top / "a" / "b");
  fs::create_directories(top / "other");
  write_file(top / "a" / "file.txt", "a file");
  write_file(top / "other" / "x.txt", "x");
  fs::create_directory_symlink(".", top / "self");
  fs::create_directory_symlink("../..", top / "a" / "b" / "up");
  fs::create_directory_symlink("..", top / "root");
  fs::create_directory_symlink("../other", top / "a" / "inc");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = "metadata_ttl = 1\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path mnt = mount.mountpoint();

  const auto found = mount.run({"find", mnt.string(), "-type", "f"}, 60s);
  ASSERT_FALSE(found.timed_out) << "find went round a loop";
  EXPECT_EQ(found.exit_status, 1);  // find's status when it reported an error
  EXPECT_EQ(lines_of(found.out), (std::set<std::string>{(mnt / "top/a/file.txt").string(),
                                                        (mnt / "top/a/inc/x.txt").string(),
                                                        (mnt / "top/other/x.txt").string()}));
  for (const char* link : {"top/self", "top/a/b/up", "top/root"}) {
    const auto lines = lines_of(found.err);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find((mnt / link).string()) != std::string::npos &&
             line.find("Too many levels of symbolic links") != std::string::npos;
    })) << link << ":\n"
        << found.err;
  }
  const auto du = mount.run({"du", "-s", mnt.string()}, 60s);
  ASSERT_FALSE(du.timed_out);
  EXPECT_NE(du.err.find("Too many levels of symbolic links"), std::string::npos) << du.err;

  // Looked up again once its entry has expired, a link back answers with
  // the ancestor's number: the kernel itself refuses it as a loop.
  std::this_thread::sleep_for(1100ms);
  for (const char* link : {"top/self", "top/a/b/up", "top/root"}) {
    struct stat st{};
    EXPECT_EQ(::stat((mnt / link).c_str(), &st), -1) << link;
    EXPECT_EQ(errno, ELOOP) << link;
  }
  struct stat copy{};
  EXPECT_EQ(::stat((mnt / "top/a/inc/x.txt").c_str(), &copy), 0);
  const std::string log = mount.process().err_so_far();
  EXPECT_EQ(count_of(log, "as a link back to it does: it is not followed (ELOOP)"), 3u) << log;
  EXPECT_NE(log.find(fmt::format("\"/top/self\" lists what \"/top\" lists")), std::string::npos) << log;
}

// Each file the server renames is a new node; the kernel is told to drop
// the old name, lets go of the node (FORGET), and the node is freed. Its
// place in the table comes back for a later file, with a number it never
// had: no number the kernel was given names two files.
TEST(Memory, TheKernelsForgetsFreeNodesAndNoNumberIsHandedOutTwice) {
  TempDir tree;
  fs::create_directories(tree.path() / "dir");
  write_file(tree.path() / "dir" / "f0", "content");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = "metadata_ttl = 0\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  std::set<std::uint64_t> seen;
  std::set<std::uint64_t> places;
  bool reused = false;
  for (int i = 1; i <= 40 && !reused; ++i) {
    fs::rename(tree.path() / "dir" / fmt::format("f{}", i - 1), tree.path() / "dir" / fmt::format("f{}", i));
    struct stat st{};
    ASSERT_EQ(::stat((mount.mountpoint() / "dir" / fmt::format("f{}", i)).c_str(), &st), 0) << i;
    EXPECT_TRUE(seen.insert(st.st_ino).second) << st.st_ino << " named another file before";
    // A place used before comes back with a count above 0.
    reused = (st.st_ino >> 32) != 0 && places.contains(st.st_ino & 0xffffffffu);
    places.insert(st.st_ino & 0xffffffffu);
    std::this_thread::sleep_for(50ms);  // room for the kernel's FORGET
  }
  EXPECT_TRUE(reused) << "no freed node's place came back";
}

// The budget drops the listings of unused directories, not what the
// kernel holds: a file open in a dropped directory reads on to the last
// byte, a directory held open there still finds "..", and a dropped
// directory lists again with the same names and sizes, one request more.
// (`ls` without -l leaves most names unheld: the kernel takes the
// attributes of the first few only.)
TEST(Memory, UnderTheBudgetOpenFilesAndHeldDirectoriesWorkAndDroppedOnesListAgain) {
  TempDir tree;
  for (int d = 0; d < 4; ++d) {
    const fs::path dir = tree.path() / fmt::format("d{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 3000; ++f) {
      write_file(dir / fmt::format("a-rather-long-file-name-{:05}.dat", f), std::string(f % 5, 'x'));
    }
  }
  fs::create_directories(tree.path() / "keep" / "sub");
  const std::string bytes = random_bytes(1 << 20, 28);
  write_file(tree.path() / "keep" / "data.bin", bytes);
  for (int f = 0; f < 100; ++f) write_file(tree.path() / "keep" / fmt::format("more-{:03}", f), "m");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = "max_metadata_mb = 1\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path mnt = mount.mountpoint();

  const int file = ::open((mnt / "keep" / "data.bin").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  const int sub = ::open((mnt / "keep" / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(sub, 0);
  std::string first(bytes.size() / 2, '\0');
  ASSERT_EQ(::pread(file, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  const auto before = mount.run({"ls", (mnt / "d0").string()});
  ASSERT_EQ(before.exit_status, 0);
  ASSERT_EQ(lines_of(before.out).size(), 3000u);
  // Each listing in turn, older ones then unused: the first ones go.
  for (int d = 1; d < 4; ++d) {
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(mount.run({"ls", (mnt / fmt::format("d{}", d)).string()}).exit_status, 0) << d;
  }
  const std::string log = mount.process().err_so_far();
  EXPECT_EQ(count_of(log, "metadata budget reached: dropping listings of unused directories; raise max_metadata_mb "
                          "to keep more"),
            1u)
      << log;

  std::string rest(bytes.size() - first.size(), '\0');
  ASSERT_EQ(::pread(file, rest.data(), rest.size(), static_cast<off_t>(first.size())),
            static_cast<ssize_t>(rest.size()));
  EXPECT_TRUE(first + rest == bytes);
  struct stat parent{};
  struct stat keep{};
  ASSERT_EQ(::fstatat(sub, "..", &parent, 0), 0);
  ASSERT_EQ(::stat((mnt / "keep").c_str(), &keep), 0);
  EXPECT_EQ(parent.st_ino, keep.st_ino);
  const int up = ::openat(sub, "..", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(up, 0);
  DIR* listing = ::fdopendir(up);
  ASSERT_NE(listing, nullptr);
  std::size_t names = 0;
  while (const dirent* entry = ::readdir(listing)) names += entry->d_name[0] != '.';
  ::closedir(listing);
  EXPECT_EQ(names, 102u);  // data.bin, sub and the 100 others
  ::close(sub);
  ::close(file);

  nginx.clear_access_log();
  const auto after = mount.run({"ls", (mnt / "d0").string()});
  ASSERT_EQ(after.exit_status, 0);
  EXPECT_EQ(after.out, before.out);
  for (int f = 0; f < 3000; f += 7) {
    struct stat st{};
    ASSERT_EQ(::stat((mnt / "d0" / fmt::format("a-rather-long-file-name-{:05}.dat", f)).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_size, f % 5) << f;
  }
  std::size_t listings = 0;
  for (const auto& entry : nginx.access_log()) listings += entry.uri == "//d0/";
  EXPECT_EQ(listings, 1u) << "d0 was dropped, and is listed again";
}

}  // namespace
}  // namespace dravik::testing
