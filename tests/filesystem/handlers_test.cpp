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

// Lets a test body use a coroutine's result as a plain value. The call returns only once the task
// has its result, so handler calls written one after another run in that order. The task is moved
// because an awaitable cannot be copied.
template <typename T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

// googletest builds a new fixture for each test, so each test gets its own tree and its own
// server. A test may therefore change files or stop nginx without touching the others.
class Handlers : public ::testing::Test {
 protected:
  // The body runs after the members below are initialised, so the server object already exists
  // when these files are written. Creating docs/img first also creates docs, which b.txt needs.
  // Tests rely on the sizes: a.txt has 10 bytes and b.txt has 3.
  Handlers() {
    fs::create_directories(tree.path() / "docs" / "img");
    write_file(tree.path() / "a.txt", "0123456789");
    write_file(tree.path() / "docs" / "b.txt", "bee");
  }

  config::Settings settings() const { return config::Settings{.server = nginx->url(), .mountpoint = "/unused"}; }

  // Takes the settings as an argument so that a test can change keys first. Nothing is listed
  // here: the tree holds only the root, and a test that wants names must call fetch_remote itself
  // or use populated().
  static std::unique_ptr<MemFS> make(const config::Settings& settings) {
    return std::make_unique<MemFS>(settings, http_remote(settings));
  }

  // A MemFS whose root has been listed, as after the connection test.
  std::unique_ptr<MemFS> populated(std::optional<std::uint64_t> metadata_ttl = std::nullopt) {
    // An absent ttl keeps the default of the settings. It has to differ from 0, which is a real
    // value that makes a listing expire at once.
    config::Settings with_ttl = settings();
    if (metadata_ttl) with_ttl.metadata_ttl = *metadata_ttl;
    auto memfs = make(with_ttl);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_TRUE(run(memfs->fetch_remote("/", kRootInode)).has_value());
    return memfs;
  }

  std::set<std::string> children_of(MemFS& memfs, InodeNumber directory) {
    auto names = memfs.children_of(directory);
    return std::set<std::string>(names.begin(), names.end());
  }

  // A real lookup with its side effects: for a directory it may send a listing request, which
  // counts in the access log. On failure it marks the test failed and returns 0, a number that no
  // node has.
  InodeNumber ino_of(MemFS& memfs, InodeNumber parent, const std::string& name) {
    auto entry = run(memfs.do_lookup(fuse::Lookup{parent, name}));
    EXPECT_TRUE(entry.has_value()) << name;
    return entry ? entry->node_id : 0;
  }

  // Must stay above nginx. Members are initialised in declaration order, so tree.path() exists
  // when the server's options read it, and they are destroyed in reverse, so the server goes
  // before its directory.
  TempDir tree;
  std::unique_ptr<Nginx> nginx = std::make_unique<Nginx>(NginxOptions{.root = tree.path()});
};

TEST_F(Handlers, RootRightAfterConstruction) {
  auto made = make(settings());
  MemFS& memfs = *made;
  auto attr = run(memfs.getattr(fuse::Getattr{kRootInode}));
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->attr.ino, 1u);
  EXPECT_EQ(attr->attr.mode, 040755u);
  EXPECT_EQ(attr->attr.nlink, 2u);
  EXPECT_EQ(attr->attr.size, 0u);
  EXPECT_EQ(attr->attr.mtime, fuse::Timestamp{});
  EXPECT_EQ(attr->attr_valid, (fuse::Validity{60, 0}));  // metadata_ttl absent
  // The root took number 1 and nothing has been listed, so 2 is still free and getattr on it finds
  // no node.
  EXPECT_EQ(memfs.inodes().next_ino(), 2u);
  EXPECT_EQ(run(memfs.getattr(fuse::Getattr{2})).error().errno_value, ENOENT);
  EXPECT_EQ(run(memfs.full_path(kRootInode)), "/");
}

TEST_F(Handlers, LookupOfAFileAnswersFromTheTreeWithItsListedAttributes) {
  auto memfs = populated();
  // populated() has already sent the root's listing request. Without this the empty log expected
  // at the end would not hold.
  nginx->clear_access_log();
  auto entry = run(memfs->do_lookup(fuse::Lookup{kRootInode, "a.txt"}));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->attr.size, 10u);
  EXPECT_EQ(entry->attr.mode, 0100444u);
  EXPECT_EQ(entry->attr.nlink, 1u);
  // The time comes from the file the fixture has just written, so the test can only check that it
  // is recent and not left at zero.
  EXPECT_GT(entry->attr.mtime.seconds, 1600000000);
  EXPECT_EQ(entry->entry_valid, (fuse::Validity{60, 0}));  // metadata_ttl absent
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
  // The umask clears bits from the usual modes: 0755 without 0027 is 0750, and 0444 without 0027
  // is 0440. The file type bits 040000 and 0100000 stay.
  with_keys.umask = 0027;
  auto made = make(with_keys);
  MemFS& memfs = *made;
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

// A directory is listed when its listing is older than metadata_ttl: with
// the default once, with 0 on every lookup that passes through it (its own
// name's and the names inside it).
TEST_F(Handlers, LookupListsADirectoryOncePerValidity) {
  auto memfs = populated();
  nginx->clear_access_log();
  // The root's listing is still valid, so only docs itself needs one. The first lookup sends that
  // request and the second finds the listing fresh, which leaves a single line in the log.
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  InodeNumber again = ino_of(*memfs, kRootInode, "docs");
  EXPECT_EQ(docs, again);
  auto log = nginx->access_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].uri, "//docs/");
  EXPECT_EQ(run(memfs->full_path(docs)), "/docs");
  // This lookup goes through docs, whose listing is still valid, and then lists img itself. It
  // comes after the log check, so its request is not counted there.
  InodeNumber img = ino_of(*memfs, docs, "img");
  EXPECT_EQ(run(memfs->full_path(img)), "/docs/img");
  // A file's remote path is built from the tree.
  InodeNumber b = ino_of(*memfs, docs, "b.txt");
  EXPECT_EQ(run(memfs->full_path(b)), "/docs/b.txt");

  auto always = populated(0);
  nginx->clear_access_log();
  // Equal numbers across two MemFS objects hold because each numbers its own tree from 1 and both
  // saw the same listings in the same order. The second lookup shows that a name keeps its number
  // when its parent is listed again.
  EXPECT_EQ(ino_of(*always, kRootInode, "docs"), docs);
  EXPECT_EQ(ino_of(*always, kRootInode, "docs"), docs);
  std::vector<std::string> uris;
  for (const auto& line : nginx->access_log()) uris.push_back(line.uri);
  // With a ttl of 0 each lookup of docs first lists the root, where the name is looked for, and
  // then docs itself. Two lookups make four requests, parent before child.
  EXPECT_EQ(uris, (std::vector<std::string>{"//", "//docs/", "//", "//docs/"}));
}

// Listing again makes the directory the new listing: new names with the
// next numbers, removed names gone, changed sizes shown; an unchanged
// listing uses no number.
TEST_F(Handlers, ListingAgainFollowsTheServer) {
  auto memfs = populated();
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  InodeNumber img = ino_of(*memfs, docs, "img");
  // The root has 1, its two children 2 and 3, and the two children of docs 4 and 5; img is empty.
  // So next is 6 here, new.txt gets 6 below and the counter moves to 7.
  InodeNumber next = memfs->inodes().next_ino();
  ASSERT_TRUE(run(memfs->fetch_remote("/docs", docs)).has_value());
  EXPECT_EQ(memfs->inodes().next_ino(), next);

  write_file(tree.path() / "docs" / "new.txt", "n");
  write_file(tree.path() / "docs" / "b.txt", "bigger now");
  fs::remove_all(tree.path() / "docs" / "img");
  // Called directly because the earlier listing of docs is still valid under the default ttl, so a
  // lookup would answer from the old tree.
  ASSERT_TRUE(run(memfs->fetch_remote("/docs", docs)).has_value());
  EXPECT_EQ(memfs->inodes().next_ino(), next + 1);
  EXPECT_EQ(ino_of(*memfs, docs, "new.txt"), next);
  auto b = run(memfs->do_lookup(fuse::Lookup{docs, "b.txt"}));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->attr.size, 10u);
  EXPECT_EQ(children_of(*memfs, docs), (std::set<std::string>{"b.txt", "new.txt"}));
  auto gone = run(memfs->do_lookup(fuse::Lookup{docs, "img"}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().errno_value, ENOENT);
  // The kernel may still hold the removed node: it answers getattr, but
  // cannot be opened as a directory any more.
  EXPECT_TRUE(run(memfs->getattr(fuse::Getattr{img})).has_value());
  EXPECT_EQ(run(memfs->do_opendir(fuse::Opendir{img, 0})).error().errno_value, ENOENT);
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
  // None of the cases above looks up docs, and that matters: once listed, docs would be answered
  // from its still valid listing and the stopped server would go unnoticed.
  auto docs = run(memfs->do_lookup(fuse::Lookup{kRootInode, "docs"}));
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().errno_value, ENODATA);
}

TEST_F(Handlers, FetchRemoteFailureNamesTheHttpError) {
  auto made = make(settings());
  MemFS& memfs = *made;
  nginx->stop();
  auto listed = run(memfs.fetch_remote("/", kRootInode));
  ASSERT_FALSE(listed.has_value());
  // A transport failure carries no errno of its own, only a message. The read test shows that
  // reply_errno() then gives EIO.
  EXPECT_FALSE(listed.error().errno_value.has_value());
  // rfind with position 0 tests for a prefix. The text after the last colon comes from the
  // transport and is left open. The path "/" after the server's url gives the double slash.
  EXPECT_EQ(listed.error().message.rfind("HTTP None: error sending request for url (" + nginx->url() + "//): ", 0), 0u)
      << listed.error().message;
  // A failed listing reserves no inode number, so the counter still stands just after the root.
  EXPECT_EQ(memfs.inodes().next_ino(), 2u);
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
  // Handle numbers start at 0 and are shared by all directories, so the handle on docs gets 1
  // although it is the first on that directory.
  EXPECT_EQ(first->fh, 0u);
  EXPECT_EQ(second->fh, 1u);
  EXPECT_EQ(first->open_flags, 0u);

  auto all = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 0, 65536, false}));
  ASSERT_TRUE(all.has_value());
  auto listed = names(*all);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{".", "..", "a.txt", "docs"}));
  // The root has four records, and offset 4 is where the kernel resumes after the last one. The
  // empty reply tells it that the directory has ended; an error here would break an ordinary
  // listing.
  auto past_end = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 4, 65536, false}));
  EXPECT_TRUE(past_end && past_end->empty());
  auto far_past = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 100, 65536, false}));
  EXPECT_TRUE(far_past && far_past->empty());

  // A name added while the handle is open shows only in later handles.
  write_file(tree.path() / "docs" / "late.txt", "");
  ASSERT_TRUE(run(memfs->fetch_remote("/docs", docs)).has_value());
  auto old_view = run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false}));
  EXPECT_EQ(old_view->size(), 4u);  // ".", "..", "b.txt", "img"
  ASSERT_TRUE(run(memfs->releasedir(fuse::Releasedir{docs, 1})).has_value());
  // The slot is empty after the release, so a late readdir on it is refused even though docs
  // itself still exists.
  EXPECT_EQ(run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false})).error().errno_value, EIO);
  auto reopened = run(memfs->do_opendir(fuse::Opendir{docs, 0}));
  EXPECT_EQ(reopened->fh, 1u);
  auto new_view = run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false}));
  EXPECT_EQ(new_view->size(), 5u);

  // Releasing a handle that is not in use succeeds and changes nothing.
  EXPECT_TRUE(run(memfs->releasedir(fuse::Releasedir{kRootInode, 77})).has_value());
  // Slots 0 and 1 are in use, so a new slot 2 is expected. Had releasing 77 put that number on the
  // free list, it would be handed out here.
  EXPECT_EQ(run(memfs->do_opendir(fuse::Opendir{kRootInode, 0}))->fh, 2u);

  EXPECT_EQ(run(memfs->do_opendir(fuse::Opendir{a, 0})).error().errno_value, ENOTDIR);
  EXPECT_EQ(run(memfs->do_opendir(fuse::Opendir{12345, 0})).error().errno_value, ENOENT);
}

TEST_F(Handlers, ReaddirTakesRecordsWhileTheTotalStaysBelowTheSize) {
  // Names of one to eight bytes make 32-byte records.
  for (const char* name : {"c1", "c2", "c3", "c4"}) write_file(tree.path() / name, "");
  // The fixture's own entries go before populated() lists the root. That leaves ".", ".." and c1
  // to c4: six records of 32 bytes.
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
  // A record is taken only if the total with it stays strictly below the size. With 97 the totals
  // 32, 64 and 96 all fit, so three are taken; with 96 the third would reach the size, so two are.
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
    // Each record carries the offset to resume from after it, its position plus one. Starting at
    // offset 2, the four records carry 3, 4, 5 and 6.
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
  // Offset 9 with size 100 is cut at the end of the file and gives one byte. Offsets 10 and 50 lie
  // at or past the end of the 10 bytes and give an empty success, not an error.
  const Case cases[] = {
      {0, 4096, "0123456789"}, {3, 4, "3456"}, {9, 100, "9"}, {10, 4096, ""}, {50, 10, ""},
  };
  for (const auto& c : cases) {
    auto bytes = run(memfs->read(fuse::Read{a, 0, c.offset, c.size}));
    ASSERT_TRUE(bytes.has_value()) << c.offset;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes) << "offset " << c.offset;
  }
  // The two reads past the end are counted too: they also go to the server and are not answered
  // from the listed size.
  EXPECT_EQ(nginx->access_log().size(), std::size(cases));
  // Both ends of an HTTP range are inclusive, so offset 3 with size 4 asks for 3 to 3 + 4 - 1 = 6.
  EXPECT_EQ(nginx->access_log()[1].range, "bytes=3-6");

  // A directory is not read: EIO, and nothing is asked of the server.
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
