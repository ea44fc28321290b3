// The handlers on a MemFS whose server is a real nginx: given a tree on the
// server, when the kernel asks X, the reply is Y.
#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/run_task.hpp"

namespace dravik::filesystem {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::Nginx;
using testing::NginxOptions;
using testing::TempDir;
using testing::write_file;

template <typename T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    fs::create_directories(tree.path() / "docs" / "img");
    write_file(tree.path() / "a.txt", "0123456789");
    write_file(tree.path() / "docs" / "b.txt", "bee");
  }

  config::Settings settings() const { return config::Settings{.server = nginx->url(), .mountpoint = "/unused"}; }

  // A MemFS whose root has been listed, as after the connection test.
  std::unique_ptr<MemFS> populated() {
    auto memfs = std::make_unique<MemFS>(settings());
    EXPECT_TRUE(run(memfs->fetch_remote("/", kRootInode)).has_value());
    return memfs;
  }

  std::set<std::string> children_of(MemFS& memfs, InodeNumber directory) {
    return run([&]() -> asio::awaitable<std::set<std::string>> {
      auto inodes_guard = co_await memfs.inodes().mutex.lock();
      auto node = memfs.inodes().value.get(directory);
      std::set<std::string> out;
      if (node && (*node)->inode.directory) {
        for (const auto& [name, ino] : (*node)->inode.directory->children) out.insert(name);
      }
      co_return out;
    }());
  }

  InodeNumber ino_of(MemFS& memfs, InodeNumber parent, const std::string& name) {
    auto entry = run(memfs.do_lookup(fuse::Lookup{parent, name}));
    EXPECT_TRUE(entry.has_value()) << name;
    return entry ? entry->node_id : 0;
  }

  TempDir tree;
  std::unique_ptr<Nginx> nginx = std::make_unique<Nginx>(NginxOptions{.root = tree.path()});
};

TEST_F(Handlers, RootRightAfterConstruction) {
  MemFS memfs(settings());
  auto attr = run(memfs.getattr(fuse::Getattr{kRootInode}));
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->attr.ino, 1u);
  EXPECT_EQ(attr->attr.mode, 040755u);
  EXPECT_EQ(attr->attr.nlink, 2u);
  EXPECT_EQ(attr->attr.size, 0u);
  EXPECT_EQ(attr->attr.mtime, fuse::Timestamp{});
  EXPECT_EQ(attr->attr_valid, (fuse::Validity{86400, 0}));
  EXPECT_EQ(memfs.inodes().value.next_ino(), 2u);
  EXPECT_EQ(run(memfs.getattr(fuse::Getattr{2})).error().errno_value, ENOENT);
  EXPECT_EQ(run(memfs.full_path(kRootInode)), "/");
}

TEST_F(Handlers, LookupOfAFileAnswersFromTheTreeWithItsListedAttributes) {
  auto memfs = populated();
  nginx->clear_access_log();
  auto entry = run(memfs->do_lookup(fuse::Lookup{kRootInode, "a.txt"}));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->attr.size, 10u);
  EXPECT_EQ(entry->attr.mode, 0100444u);
  EXPECT_EQ(entry->attr.nlink, 1u);
  EXPECT_GT(entry->attr.mtime.seconds, 1600000000);
  EXPECT_EQ(entry->entry_valid, (fuse::Validity{86400, 0}));
  EXPECT_EQ(entry->attr_valid, (fuse::Validity{0, 0}));
  EXPECT_EQ(entry->generation, 0u);
  EXPECT_TRUE(nginx->access_log().empty());  // files are never listed
}

// The owner and umask of the settings show on every node, in lookup and
// getattr replies alike; the umask takes only permission bits.
TEST_F(Handlers, OwnerAndUmaskShowOnEveryNode) {
  config::Settings with_keys = settings();
  with_keys.uid = 1000;
  with_keys.gid = 100;
  with_keys.umask = 0027;
  MemFS memfs(with_keys);
  ASSERT_TRUE(run(memfs.fetch_remote("/", kRootInode)).has_value());
  auto root = run(memfs.getattr(fuse::Getattr{kRootInode}));
  auto file = run(memfs.do_lookup(fuse::Lookup{kRootInode, "a.txt"}));
  auto directory = run(memfs.do_lookup(fuse::Lookup{kRootInode, "docs"}));
  ASSERT_TRUE(root && file && directory);
  auto file_attr = run(memfs.getattr(fuse::Getattr{file->node_id}));
  ASSERT_TRUE(file_attr.has_value());
  struct Shown {
    const char* what;
    fuse::FileAttributes attr;
    std::uint32_t mode;
  };
  for (const Shown& shown : {Shown{"root", root->attr, 040750u}, Shown{"file lookup", file->attr, 0100440u},
                             Shown{"file getattr", file_attr->attr, 0100440u},
                             Shown{"directory lookup", directory->attr, 040750u}}) {
    SCOPED_TRACE(shown.what);
    EXPECT_EQ(shown.attr.uid, 1000u);
    EXPECT_EQ(shown.attr.gid, 100u);
    EXPECT_EQ(shown.attr.mode, shown.mode);
  }
  // Without the keys: root:root and the modes as they are.
  auto plain = populated();
  auto plain_file = run(plain->do_lookup(fuse::Lookup{kRootInode, "a.txt"}));
  ASSERT_TRUE(plain_file.has_value());
  EXPECT_EQ(plain_file->attr.uid, 0u);
  EXPECT_EQ(plain_file->attr.gid, 0u);
  EXPECT_EQ(plain_file->attr.mode, 0100444u);
}

TEST_F(Handlers, LookupOfADirectoryListsItEveryTime) {
  auto memfs = populated();
  nginx->clear_access_log();
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  InodeNumber again = ino_of(*memfs, kRootInode, "docs");
  EXPECT_EQ(docs, again);
  auto log = nginx->access_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].uri, "//docs/");
  EXPECT_EQ(log[1].uri, "//docs/");
  EXPECT_EQ(run(memfs->full_path(docs)), "/docs");
  InodeNumber img = ino_of(*memfs, docs, "img");
  EXPECT_EQ(run(memfs->full_path(img)), "/docs/img");
  // The file record carries the path built from the tree.
  InodeNumber b = ino_of(*memfs, docs, "b.txt");
  auto files_guard = run(memfs->files().mutex.lock());
  ASSERT_NE(memfs->files().value.find(b), nullptr);
  EXPECT_EQ(memfs->files().value.find(b)->path, "/docs/b.txt");
}

TEST_F(Handlers, ListingAgainAddsOnlyNewNamesAndKeepsFirstValues) {
  auto memfs = populated();
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  InodeNumber next = memfs->inodes().value.next_ino();
  // Nothing changed: no inode number is used.
  ASSERT_TRUE(run(memfs->fetch_remote("/docs", docs)).has_value());
  EXPECT_EQ(memfs->inodes().value.next_ino(), next);
  // One more name, one more number; a changed size is not refreshed; a
  // removed name stays.
  write_file(tree.path() / "docs" / "new.txt", "n");
  write_file(tree.path() / "docs" / "b.txt", "bigger now");
  fs::remove_all(tree.path() / "docs" / "img");
  ASSERT_TRUE(run(memfs->fetch_remote("/docs", docs)).has_value());
  EXPECT_EQ(memfs->inodes().value.next_ino(), next + 1);
  EXPECT_EQ(ino_of(*memfs, docs, "new.txt"), next);
  auto b = run(memfs->do_lookup(fuse::Lookup{docs, "b.txt"}));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->attr.size, 3u);
  EXPECT_TRUE(children_of(*memfs, docs).contains("img"));
}

TEST_F(Handlers, LookupFailures) {
  auto memfs = populated();
  InodeNumber a = ino_of(*memfs, kRootInode, "a.txt");
  struct Case {
    std::string what;
    fuse::Lookup request;
    int errno_value;
  };
  const Case cases[] = {
      {"unknown name", {kRootInode, "missing"}, ENOENT},
      {"unknown parent", {999, "a.txt"}, ENOENT},
      {"parent is a file", {a, "x"}, ENOTDIR},
  };
  for (const auto& c : cases) {
    auto entry = run(memfs->do_lookup(c.request));
    ASSERT_FALSE(entry.has_value()) << c.what;
    EXPECT_EQ(entry.error().errno_value, c.errno_value) << c.what;
  }
  // A directory whose listing fails: ENODATA, although the node exists.
  nginx->stop();
  auto docs = run(memfs->do_lookup(fuse::Lookup{kRootInode, "docs"}));
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().errno_value, ENODATA);
}

TEST_F(Handlers, FetchRemoteFailureNamesTheHttpError) {
  MemFS memfs(settings());
  nginx->stop();
  auto listed = run(memfs.fetch_remote("/", kRootInode));
  ASSERT_FALSE(listed.has_value());
  EXPECT_FALSE(listed.error().errno_value.has_value());
  EXPECT_EQ(listed.error().message.rfind("HTTP None: error sending request for url (" + nginx->url() + "//): ", 0), 0u)
      << listed.error().message;
  EXPECT_EQ(memfs.inodes().value.next_ino(), 2u);
}

std::vector<std::string> names(const std::vector<fuse::SharedDirectoryEntry>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.emplace_back(record->name());
  return out;
}

TEST_F(Handlers, DirectoryHandlesAreSnapshotsInReusedSlots) {
  auto memfs = populated();
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  InodeNumber a = ino_of(*memfs, kRootInode, "a.txt");

  auto first = run(memfs->do_opendir(fuse::Opendir{kRootInode, 0}));
  auto second = run(memfs->do_opendir(fuse::Opendir{docs, 0}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->fh, 0u);
  EXPECT_EQ(second->fh, 1u);
  EXPECT_EQ(first->open_flags, 0u);

  auto all = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 0, 65536, false}));
  ASSERT_TRUE(all.has_value());
  auto listed = names(*all);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{".", "..", "a.txt", "docs"}));
  auto past_end = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 4, 65536, false}));
  EXPECT_TRUE(past_end && past_end->empty());
  auto far_past = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 100, 65536, false}));
  EXPECT_TRUE(far_past && far_past->empty());

  // A name added while the handle is open shows only in later handles.
  write_file(tree.path() / "docs" / "late.txt", "");
  ino_of(*memfs, kRootInode, "docs");
  auto old_view = run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false}));
  EXPECT_EQ(old_view->size(), 4u);  // ".", "..", "b.txt", "img"
  ASSERT_TRUE(run(memfs->releasedir(fuse::Releasedir{docs, 1})).has_value());
  EXPECT_EQ(run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false})).error().errno_value, EIO);
  auto reopened = run(memfs->do_opendir(fuse::Opendir{docs, 0}));
  EXPECT_EQ(reopened->fh, 1u);
  auto new_view = run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false}));
  EXPECT_EQ(new_view->size(), 5u);

  // Releasing a handle that is not in use succeeds and changes nothing.
  EXPECT_TRUE(run(memfs->releasedir(fuse::Releasedir{kRootInode, 77})).has_value());
  EXPECT_EQ(run(memfs->do_opendir(fuse::Opendir{kRootInode, 0}))->fh, 2u);

  EXPECT_EQ(run(memfs->do_opendir(fuse::Opendir{a, 0})).error().errno_value, ENOTDIR);
  EXPECT_EQ(run(memfs->do_opendir(fuse::Opendir{12345, 0})).error().errno_value, ENOENT);
}

TEST_F(Handlers, ReaddirTakesRecordsWhileTheTotalStaysBelowTheSize) {
  // Names of one to eight bytes make 32-byte records.
  for (const char* name : {"c1", "c2", "c3", "c4"}) write_file(tree.path() / name, "");
  fs::remove(tree.path() / "a.txt");
  fs::remove_all(tree.path() / "docs");
  auto memfs = populated();
  auto handle = run(memfs->do_opendir(fuse::Opendir{kRootInode, 0}));
  ASSERT_TRUE(handle.has_value());
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    std::size_t records;
  };
  const Case cases[] = {
      {0, 96, 2},    // the third record would bring the total to 96
      {0, 97, 3},
      {0, 32, 0},    // a record as long as the size is not taken
      {0, 31, 0},
      {0, 33, 1},
      {2, 65536, 4},
      {5, 65536, 1},
      {6, 65536, 0},
  };
  for (const auto& c : cases) {
    auto records = run(memfs->do_readdir(fuse::Readdir{kRootInode, handle->fh, c.offset, c.size, false}));
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->size(), c.records) << "offset " << c.offset << " size " << c.size;
    for (std::size_t i = 0; i < records->size(); ++i) EXPECT_EQ((*records)[i]->offset(), c.offset + i + 1);
  }
}

TEST_F(Handlers, ReadSendsOneRangeRequestPerCall) {
  auto memfs = populated();
  InodeNumber a = ino_of(*memfs, kRootInode, "a.txt");
  nginx->clear_access_log();
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    std::string bytes;
  };
  const Case cases[] = {
      {0, 4096, "0123456789"}, {3, 4, "3456"}, {9, 100, "9"}, {10, 4096, ""}, {50, 10, ""},
  };
  for (const auto& c : cases) {
    auto bytes = run(memfs->read(fuse::Read{a, 0, c.offset, c.size}));
    ASSERT_TRUE(bytes.has_value()) << c.offset;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes) << "offset " << c.offset;
  }
  EXPECT_EQ(nginx->access_log().size(), std::size(cases));
  EXPECT_EQ(nginx->access_log()[1].range, "bytes=3-6");

  // A directory has no file record: EIO, and nothing is asked of the server.
  nginx->clear_access_log();
  EXPECT_EQ(run(memfs->read(fuse::Read{kRootInode, 0, 0, 10})).error().reply_errno(), EIO);
  EXPECT_TRUE(nginx->access_log().empty());

  nginx->stop();
  auto failed = run(memfs->read(fuse::Read{a, 0, 0, 10}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().errno_value.has_value());
  EXPECT_EQ(failed.error().reply_errno(), EIO);
  EXPECT_EQ(failed.error().message.rfind("HTTP None: error sending request for url (", 0), 0u) << failed.error().message;
}

}  // namespace
}  // namespace dravik::filesystem
