// What the tree costs the server and the kernel, on fresh mounts of a real
// nginx: ls -l of a directory is one listing request, and every name's
// attributes come with the directory read (READDIRPLUS), the same as stat
// shows; directory reads carry each name's type, so find -type f looks up
// no file; a traversal lists each directory once, those ahead of it too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// wide/ holds 12 subdirectories, each with a subdirectory and two files,
// and 30 files of different sizes; deep/ is three levels down.
class Metadata : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempDir();
    const fs::path root = tree_->path();
    for (int d = 0; d < 12; ++d) {
      const fs::path sub = root / "wide" / fmt::format("sub-{:02}", d);
      fs::create_directories(sub / "inner");
      write_file(sub / "file-a", std::string(static_cast<std::size_t>(d), 'a'));
      write_file(sub / "inner" / "file-b", "b");
    }
    for (int f = 0; f < 30; ++f) {
      const fs::path file = root / "wide" / fmt::format("file-{:03}", f);
      write_file(file, std::string(static_cast<std::size_t>(f * 7), 'x'));
      fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(f));
    }
    fs::create_directories(root / "deep" / "one" / "two");
    write_file(root / "deep" / "one" / "two" / "file-deep", "deep");
    nginx_ = new Nginx(NginxOptions{.root = root});
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete tree_;
  }

  // A fresh mount that logs every request it serves.
  static std::unique_ptr<DravikMount> mount(std::string extra_config = {}) {
    return std::make_unique<DravikMount>(DravikOptions{.server = nginx_->url(),
                                                       .log_filter = "info,dravik::filesystem=debug",
                                                       .extra_config = std::move(extra_config)});
  }

  // The lookups the mount served of names starting with `prefix`.
  static std::size_t lookups_of(DravikMount& mount, std::string_view prefix) {
    std::size_t count = 0;
    std::istringstream log(mount.process().err_so_far());
    for (std::string line; std::getline(log, line);) {
      if (line.find("do_lookup: Lookup {") != std::string::npos &&
          line.find(fmt::format("name: \"{}", prefix)) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  // How often nginx was asked for each URI.
  static std::map<std::string, int> requests() {
    std::map<std::string, int> counts;
    for (const auto& entry : nginx_->access_log()) ++counts[entry.uri];
    return counts;
  }

  // "TYPE SIZE MTIME NAME" of every name in a directory of the served tree.
  static std::set<std::string> on_server(const fs::path& relative) {
    std::set<std::string> lines;
    for (const auto& entry : fs::directory_iterator(tree_->path() / relative)) {
      struct ::stat st{};
      ::stat(entry.path().c_str(), &st);
      const bool directory = S_ISDIR(st.st_mode);
      lines.insert(fmt::format("{} {} {} {}", directory ? 'd' : '-', directory ? 0 : st.st_size, st.st_mtime,
                               entry.path().filename().string()));
    }
    return lines;
  }

  static TempDir* tree_;
  static Nginx* nginx_;
};

TempDir* Metadata::tree_ = nullptr;
Nginx* Metadata::nginx_ = nullptr;

// ls -l of a directory of subdirectories and files is one listing request
// (the subdirectories are named, not listed) and no lookup of a name in
// it: READDIRPLUS brought every attribute. What it shows, and what stat of
// each name shows afterwards (still without a lookup), is the server's.
// Another test dropping the kernel's caches meanwhile (the machine's, for
// every mount) makes the kernel look names up again: a lookup is then
// tolerated on two fresh mounts, not on all three.
TEST_F(Metadata, LsLOfADirectoryIsOneListingRequestAndItsAttributesAreWhatStatShows) {
  const std::set<std::string> expected = on_server("wide");
  std::vector<std::size_t> lookups;
  for (int attempt = 0; attempt < 3 && (lookups.empty() || lookups.back() > 0); ++attempt) {
    auto mounted = mount();
    ASSERT_TRUE(mounted->mounted()) << mounted->process().err_so_far();
    nginx_->clear_access_log();
    const fs::path wide = mounted->mountpoint() / "wide";
    auto ls = mounted->run({"ls", "-l", "--time-style=+%s", wide.string()});
    ASSERT_EQ(ls.exit_status, 0) << ls.err;
    EXPECT_EQ(requests(), (std::map<std::string, int>{{"//wide/", 1}}));

    std::set<std::string> shown;
    std::istringstream lines(ls.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string mode, links, owner, group, size, mtime, name;
      if (!(fields >> mode >> links >> owner >> group >> size >> mtime >> name)) continue;  // "total 0"
      shown.insert(fmt::format("{} {} {} {}", mode[0], mode[0] == 'd' ? "0" : size, mtime, name));
    }
    EXPECT_EQ(shown, expected);

    std::vector<std::string> stat{"stat", "-c", "%A %s %Y %n"};
    for (const auto& entry : fs::directory_iterator(tree_->path() / "wide")) {
      stat.push_back((wide / entry.path().filename()).string());
    }
    auto stated = mounted->run(stat);
    ASSERT_EQ(stated.exit_status, 0) << stated.err;
    std::set<std::string> stats;
    std::istringstream stat_lines(stated.out);
    for (std::string line; std::getline(stat_lines, line);) {
      std::istringstream fields(line);
      std::string mode, size, mtime, path;
      fields >> mode >> size >> mtime >> path;
      stats.insert(
          fmt::format("{} {} {} {}", mode[0], mode[0] == 'd' ? "0" : size, mtime, fs::path(path).filename().string()));
    }
    EXPECT_EQ(stats, expected);
    EXPECT_EQ(requests(), (std::map<std::string, int>{{"//wide/", 1}}));
    lookups.push_back(lookups_of(*mounted, "file-") + lookups_of(*mounted, "sub-"));
  }
  EXPECT_EQ(lookups.back(), 0u) << "lookups of names in the directory, mount after mount: "
                                << fmt::format("{}", fmt::join(lookups, ", "));
}

// The records of a directory read carry the type the listing gave: a
// directory for each subdirectory, a regular file for each file.
TEST_F(Metadata, DirectoryReadsGiveEachNameItsListedType) {
  auto mounted = mount();
  ASSERT_TRUE(mounted->mounted()) << mounted->process().err_so_far();
  const int fd = ::open((mounted->mountpoint() / "wide").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::map<std::string, int> types;
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    ASSERT_GE(got, 0);
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      types[entry->d_name] = entry->d_type;
      at += entry->d_reclen;
    }
  }
  ::close(fd);
  std::map<std::string, int> expected{{".", DT_DIR}, {"..", DT_DIR}};
  for (const auto& entry : fs::directory_iterator(tree_->path() / "wide")) {
    expected[entry.path().filename().string()] = entry.is_directory() ? DT_DIR : DT_REG;
  }
  EXPECT_EQ(types, expected);
}

// find -type f needs no lookup of a file (the types came with the
// directory reads), and lists each directory once, those it reached
// through directories listed ahead of it too; with listing_readahead = 0
// nothing is listed ahead, and the requests are the same.
TEST_F(Metadata, FindLooksUpNoFileAndListsEachDirectoryOnceWithAndWithoutListingAhead) {
  std::set<std::string> files;
  std::set<std::string> directories{"//wide/", "//deep/"};
  for (const auto& entry : fs::recursive_directory_iterator(tree_->path())) {
    const std::string relative = fs::relative(entry.path(), tree_->path()).string();
    if (entry.is_directory()) {
      directories.insert("//" + relative + "/");
    } else {
      files.insert(relative);
    }
  }
  for (const char* extra : {"", "listing_readahead = 0\n"}) {
    SCOPED_TRACE(*extra ? extra : "the default window");
    auto mounted = mount(extra);
    ASSERT_TRUE(mounted->mounted()) << mounted->process().err_so_far();
    nginx_->clear_access_log();
    auto find = mounted->run({"find", mounted->mountpoint().string(), "-type", "f", "-printf", "%P\n"});
    ASSERT_EQ(find.exit_status, 0) << find.err;
    EXPECT_EQ(lines_of(find.out), files);
    EXPECT_EQ(lookups_of(*mounted, "file-"), 0u);
    std::set<std::string> listed;
    for (const auto& [uri, count] : requests()) {
      EXPECT_EQ(count, 1) << uri;
      listed.insert(uri);
    }
    EXPECT_EQ(listed, directories);
    const bool listed_ahead = mounted->process().err_so_far().find("fetch_ahead: Listing ") != std::string::npos;
    EXPECT_EQ(listed_ahead, *extra == '\0');
  }
}

}  // namespace
}  // namespace dravik::testing
