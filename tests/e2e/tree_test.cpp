// The mounted tree against a real nginx: listings, attributes, names that
// need escaping, exact bytes, and how the tree follows the server.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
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

// One tree, one nginx and one mount for the whole suite: mounting is the
// slow part, and the tests only read.
class Tree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempDir();
    const fs::path root = tree_->path();
    fs::create_directories(root / "docs" / "img");
    fs::create_directories(root / "many");
    fs::create_directories(root / "odd");
    fs::create_directories(root / "changing");
    write_file(root / "hello.txt", "hello, world\n");
    write_file(root / "docs" / "a.txt", "alpha\n");
    write_file(root / "docs" / "img" / "pixel.png", std::string("\x89PNG\r\n\x1a\n", 8));
    write_file(root / "empty", "");
    big_ = new std::string(random_bytes(5 * 1024 * 1024 + 123, 7));
    write_file(root / "docs" / "big.bin", *big_);
    for (int i = 0; i < 3000; ++i) write_file(root / "many" / fmt::format("entry-{:05}", i), "");
    for (const char* name : {"with space.txt", "caf\xc3\xa9.txt", "hash#tag", "question?mark", "per%cent", "100% sure"}) {
      write_file(root / "odd" / name, name);
    }
    write_file(root / "changing" / "stays.txt", "old\n");
    nginx_ = new Nginx(NginxOptions{.root = root});
    // Listings good for an hour: the suite's tests never see one expire.
    mount_ = new DravikMount(
        DravikOptions{.server = nginx_->url(), .log_filter = "info", .extra_config = "metadata_ttl = 3600\n"});
  }

  static void TearDownTestSuite() {
    delete mount_;
    delete nginx_;
    delete tree_;
    delete big_;
  }

  void SetUp() override { ASSERT_TRUE(mount_->mounted()) << mount_->process().err_so_far(); }

  static fs::path at(const std::string& relative) { return mount_->mountpoint() / relative; }
  static ProcessResult run(std::vector<std::string> argv) { return mount_->run(std::move(argv), 60s); }

  static TempDir* tree_;
  static std::string* big_;
  static Nginx* nginx_;
  static DravikMount* mount_;
};

TempDir* Tree::tree_ = nullptr;
std::string* Tree::big_ = nullptr;
Nginx* Tree::nginx_ = nullptr;
DravikMount* Tree::mount_ = nullptr;

TEST_F(Tree, ListsNestedDirectoriesWithTheirAttributes) {
  auto find = run({"find", mount_->mountpoint().string() + "/docs", "-printf", "%P %y %m %s\n"});
  ASSERT_EQ(find.exit_status, 0) << find.err;
  EXPECT_EQ(lines_of(find.out), (std::set<std::string>{" d 755 0", "a.txt f 444 6", "img d 755 0",
                                                     "img/pixel.png f 444 8", "big.bin f 444 5243003"}));

  auto stat = run({"stat", "-c", "%f %h %s", at("hello.txt").string(), at("docs").string()});
  ASSERT_EQ(stat.exit_status, 0) << stat.err;
  EXPECT_EQ(stat.out, "8124 1 13\n41ed 1 0\n");  // files 0100444, directories other than the root one link

  // The modification time is the listing's (nginx reports the file's).
  struct ::stat on_server {};
  ASSERT_EQ(::stat((tree_->path() / "hello.txt").c_str(), &on_server), 0);
  auto mtime = run({"stat", "-c", "%Y", at("hello.txt").string()});
  EXPECT_EQ(mtime.out, fmt::format("{}\n", on_server.st_mtime));

  auto ls = run({"ls", "-l", mount_->mountpoint().string()});
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_NE(ls.out.find("hello.txt"), std::string::npos);
}

TEST_F(Tree, ReadsExactBytes) {
  auto cat = run({"cat", at("hello.txt").string()});
  EXPECT_EQ(cat.out, "hello, world\n");
  EXPECT_EQ(run({"cat", at("empty").string()}).out, "");

  auto copied = run({"sh", "-c", fmt::format("cat '{}' | sha256sum", at("docs/big.bin").string())});
  auto expected = run({"sha256sum", (tree_->path() / "docs" / "big.bin").string()});
  ASSERT_EQ(copied.exit_status, 0) << copied.err;
  EXPECT_EQ(copied.out.substr(0, 64), expected.out.substr(0, 64));

  // Reads at odd offsets and sizes, from an empty page cache so that the
  // kernel asks the filesystem for the windows around them.
  write_file("/proc/sys/vm/drop_caches", "1");
  const std::size_t offsets[] = {0, 1, 4095, 4096, 131071, 1000003, big_->size() - 10, big_->size() - 1};
  std::ifstream file(at("docs/big.bin"), std::ios::binary);
  ASSERT_TRUE(file);
  for (std::size_t offset : offsets) {
    for (std::size_t size : {1u, 7u, 4096u, 200000u}) {
      std::string buffer(size, '\0');
      file.clear();
      file.seekg(static_cast<std::streamoff>(offset));
      file.read(buffer.data(), static_cast<std::streamsize>(size));
      buffer.resize(static_cast<std::size_t>(file.gcount()));
      EXPECT_EQ(buffer, big_->substr(offset, size)) << "offset " << offset << " size " << size;
    }
  }
}

TEST_F(Tree, ListsADirectoryOfThousandsOfEntriesCompletely) {
  auto ls = run({"ls", "-f", at("many").string()});
  ASSERT_EQ(ls.exit_status, 0) << ls.err;
  auto names = lines_of(ls.out);
  EXPECT_EQ(names.size(), 3002u);  // and "." and ".."
  EXPECT_TRUE(names.contains("entry-00000"));
  EXPECT_TRUE(names.contains("entry-02999"));
}

TEST_F(Tree, NamesThatNeedEscapingReachTheirFiles) {
  auto ls = run({"ls", "-A", at("odd").string()});
  ASSERT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_EQ(lines_of(ls.out), (std::set<std::string>{"with space.txt", "caf\xc3\xa9.txt", "hash#tag", "question?mark",
                                                  "per%cent", "100% sure"}));
  for (const char* name : {"with space.txt", "caf\xc3\xa9.txt", "hash#tag", "question?mark", "per%cent", "100% sure"}) {
    auto cat = run({"cat", at(std::string("odd/") + name).string()});
    EXPECT_EQ(cat.exit_status, 0) << name << ": " << cat.err;
    EXPECT_EQ(cat.out, name);
  }
}

TEST_F(Tree, TheServerSeesListingsAtDoubleSlashPathsAndRangesForReads) {
  nginx_->clear_access_log();
  // A fresh name for the kernel: forget what it cached.
  write_file("/proc/sys/vm/drop_caches", "2");
  ASSERT_EQ(run({"ls", at("docs").string()}).exit_status, 0);
  ASSERT_EQ(run({"cat", at("docs/a.txt").string()}).exit_status, 0);
  bool listed_docs = false;
  bool ranged = false;
  for (const auto& entry : nginx_->access_log()) {
    EXPECT_NE(entry.uri, "//docs");  // a directory is listed at its URL with the trailing slash
    if (entry.uri == "//docs/") listed_docs = true;
    if (entry.uri == "//docs/a.txt") {
      ranged = true;
      EXPECT_EQ(entry.range.rfind("bytes=0-", 0), 0u) << entry.range;
      EXPECT_EQ(entry.status, 206);
    }
  }
  EXPECT_TRUE(listed_docs);
  EXPECT_TRUE(ranged);
}

// A listing is good for metadata_ttl: names that come or go on the server
// meanwhile show only after that, in the root and below it alike, even
// once the kernel has forgotten the names.
TEST_F(Tree, WithinTheValidityListingsAreNotFetchedAgain) {
  ASSERT_EQ(run({"ls", at("changing").string()}).out, "stays.txt\n");
  write_file(tree_->path() / "changing" / "new.txt", "new\n");
  write_file(tree_->path() / "late-in-root.txt", "late\n");
  write_file("/proc/sys/vm/drop_caches", "2");
  EXPECT_EQ(run({"ls", at("changing").string()}).out, "stays.txt\n");
  auto ls = run({"ls", "-A", mount_->mountpoint().string()});
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_FALSE(lines_of(ls.out).contains("late-in-root.txt")) << ls.out;
  EXPECT_NE(run({"stat", at("late-in-root.txt").string()}).exit_status, 0);
  fs::remove(tree_->path() / "late-in-root.txt");
  fs::remove(tree_->path() / "changing" / "new.txt");
}

// Missing names are looked up all the time (.git, HEAD, tab completion):
// ENOENT, and nothing at the default level (the line is DEBUG, see
// serving_errors_test).
TEST_F(Tree, AnUnknownNameIsENOENTWithoutAWarning) {
  auto stat = run({"stat", at("docs/no-such-file").string()});
  EXPECT_NE(stat.exit_status, 0);
  EXPECT_NE(stat.err.find("No such file or directory"), std::string::npos) << stat.err;
  // A lookup answered after it shows that its line would have been written.
  EXPECT_EQ(run({"stat", at("docs/a.txt").string()}).exit_status, 0);
  EXPECT_EQ(mount_->process().err_so_far().find("Cant find inode for \"no-such-file\""), std::string::npos)
      << mount_->process().err_so_far();
}

TEST_F(Tree, ParallelReadersGetExactBytes) {
  // Cached pages would hide the reads from the filesystem.
  write_file("/proc/sys/vm/drop_caches", "1");
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&, i] {
      // Half read the big file, half the small ones.
      std::string relative = i % 2 ? "docs/big.bin" : (i % 4 ? "hello.txt" : "docs/a.txt");
      std::string expected = i % 2 ? *big_ : read_file(tree_->path() / relative);
      std::ifstream file(at(relative), std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (got != expected) wrong++;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace dravik::testing
