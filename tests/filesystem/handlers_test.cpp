// The handlers on a MemFS whose server is a stand-in (stand_in.hpp): given
// a tree on the server, when the kernel asks X, the reply is Y, and the
// server was asked exactly this.
#include <cerrno>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "filesystem/memfs.hpp"
#include "filesystem/stand_in.hpp"
#include "fuse_session/protocol.hpp"
#include "support/run_task.hpp"

namespace dravik::filesystem {
namespace {

namespace asio = boost::asio;
using testing::StandInServer;
using Strings = std::vector<std::string>;

std::vector<fuse::DirectoryRecord> records_of(const fuse::DirectoryReply& reply) {
  auto records = fuse::read_directory_reply(reply.bytes(), reply.plus());
  EXPECT_TRUE(records.has_value()) << "not whole records";
  return records.value_or(std::vector<fuse::DirectoryRecord>{});
}

Strings names_of(const std::vector<fuse::DirectoryRecord>& records) {
  Strings names;
  for (const auto& record : records) names.push_back(record.name);
  return names;
}

class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    server->add_file("/a.txt", "0123456789");
    server->add_directory("/docs/img");
    server->add_file("/docs/b.txt", "bee");
  }

  static config::Settings settings() { return config::Settings{.server = "http://stand-in", .mountpoint = "/unused"}; }

  std::shared_ptr<MemFS> make(const config::Settings& with) const { return std::make_shared<MemFS>(with, server); }

  // A MemFS whose root has been listed, as after the connection test.
  std::shared_ptr<MemFS> populated(std::optional<std::uint64_t> metadata_ttl = std::nullopt) {
    config::Settings with_ttl = settings();
    if (metadata_ttl) with_ttl.metadata_ttl = *metadata_ttl;
    auto memfs = make(with_ttl);
    EXPECT_TRUE(run(memfs->fetch_remote(lane(), "/", kRootInode)).has_value());
    server->forget_requests();
    return memfs;
  }

  std::set<std::string> children_of(MemFS& memfs, InodeNumber directory) {
    auto names = memfs.children_of(directory);
    return std::set<std::string>(names.begin(), names.end());
  }

  InodeNumber ino_of(MemFS& memfs, InodeNumber parent, const std::string& name) {
    auto entry = run(memfs.do_lookup(lane(), fuse::Lookup{parent, name}));
    EXPECT_TRUE(entry.has_value()) << name;
    return entry ? entry->node_id : 0;
  }

  // The bytes a read writes into its reply, as the dispatcher gives it.
  FsResult<std::string> read(MemFS& memfs, const fuse::Read& request) {
    std::string into(request.size, '\0');
    auto size = run(memfs.read(lane(), request, into));
    if (!size) return std::unexpected(size.error());
    into.resize(*size);
    return into;
  }

  runtime::Lane& lane() { return run.lane(); }

  dravik::testing::TaskRunner run;
  std::shared_ptr<StandInServer> server = std::make_shared<StandInServer>();
};

TEST_F(Handlers, RootRightAfterConstruction) {
  auto memfs = make(settings());
  auto attr = run(memfs->getattr(fuse::Getattr{kRootInode}));
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->attr.ino, 1u);
  EXPECT_EQ(attr->attr.mode, 040755u);
  EXPECT_EQ(attr->attr.nlink, 2u);
  EXPECT_EQ(attr->attr.size, 0u);
  EXPECT_EQ(attr->attr.mtime, fuse::Timestamp{});
  EXPECT_EQ(attr->attr_valid, (fuse::Validity{60, 0}));  // metadata_ttl absent
  EXPECT_EQ(memfs->inodes().next_ino(), 2u);
  EXPECT_EQ(run(memfs->getattr(fuse::Getattr{2})).error().errno_value, ENOENT);
  EXPECT_EQ(run(memfs->full_path(kRootInode)), "/");
}

// The reply carries the listed attributes, kept by the kernel as long as
// the name: no GETATTR follows it.
TEST_F(Handlers, LookupOfAFileAnswersFromTheTreeWithItsListedAttributes) {
  auto memfs = populated();
  auto entry = run(memfs->do_lookup(lane(), fuse::Lookup{kRootInode, "a.txt"}));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->attr.size, 10u);
  EXPECT_EQ(entry->attr.mode, 0100444u);
  EXPECT_EQ(entry->attr.nlink, 1u);
  EXPECT_EQ(entry->attr.mtime, (fuse::Timestamp{StandInServer::kTime, 0}));
  EXPECT_EQ(entry->entry_valid, (fuse::Validity{60, 0}));  // metadata_ttl absent
  EXPECT_EQ(entry->attr_valid, (fuse::Validity{60, 0}));
  EXPECT_EQ(entry->generation, 0u);
  EXPECT_TRUE(server->listed().empty());  // files are never listed
}

// The owner and umask of the settings show on every node, in lookup and
// getattr replies alike; the umask takes only permission bits.
TEST_F(Handlers, OwnerAndUmaskShowOnEveryNode) {
  config::Settings with_keys = settings();
  with_keys.uid = 1000;
  with_keys.gid = 100;
  with_keys.umask = 0027;
  auto memfs = make(with_keys);
  ASSERT_TRUE(run(memfs->fetch_remote(lane(), "/", kRootInode)).has_value());
  auto root = run(memfs->getattr(fuse::Getattr{kRootInode}));
  auto file = run(memfs->do_lookup(lane(), fuse::Lookup{kRootInode, "a.txt"}));
  auto directory = run(memfs->do_lookup(lane(), fuse::Lookup{kRootInode, "docs"}));
  ASSERT_TRUE(root && file && directory);
  auto file_attr = run(memfs->getattr(fuse::Getattr{file->node_id}));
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
  auto plain_file = run(plain->do_lookup(lane(), fuse::Lookup{kRootInode, "a.txt"}));
  ASSERT_TRUE(plain_file.has_value());
  EXPECT_EQ(plain_file->attr.uid, 0u);
  EXPECT_EQ(plain_file->attr.gid, 0u);
  EXPECT_EQ(plain_file->attr.mode, 0100444u);
}

// A directory's name looks up and stats from its parent's listing; the
// directory is listed at the first lookup inside it or OPENDIR of it, and
// again once its listing is older than metadata_ttl: with the default
// once, with 0 at every use (the parent at every lookup of a name in it).
TEST_F(Handlers, ADirectoryIsListedWhenUsedNotWhenNamed) {
  auto memfs = populated();
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  EXPECT_EQ(ino_of(*memfs, kRootInode, "docs"), docs);
  auto shown = run(memfs->getattr(fuse::Getattr{docs}));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->attr.mode, 040755u);
  EXPECT_EQ(shown->attr.mtime, (fuse::Timestamp{StandInServer::kTime, 0}));
  EXPECT_TRUE(server->listed().empty());

  InodeNumber img = ino_of(*memfs, docs, "img");
  InodeNumber b = ino_of(*memfs, docs, "b.txt");
  ASSERT_TRUE(run(memfs->do_opendir(lane(), fuse::Opendir{docs, 0})).has_value());
  EXPECT_EQ(server->listed(), (Strings{"/docs"}));
  EXPECT_EQ(run(memfs->full_path(img)), "/docs/img");
  EXPECT_EQ(run(memfs->full_path(b)), "/docs/b.txt");
  // Opening img lists it; its name was enough to answer until then.
  ASSERT_TRUE(run(memfs->do_opendir(lane(), fuse::Opendir{img, 0})).has_value());
  EXPECT_EQ(server->listed(), (Strings{"/docs", "/docs/img"}));

  auto always = populated(0);
  EXPECT_EQ(ino_of(*always, kRootInode, "docs"), docs);
  EXPECT_EQ(ino_of(*always, docs, "b.txt"), b);
  ASSERT_TRUE(run(always->do_opendir(lane(), fuse::Opendir{docs, 0})).has_value());
  EXPECT_EQ(server->listed(), (Strings{"/", "/docs", "/docs"}));
}

// Listing again makes the directory the new listing: new names with the
// next numbers, removed names gone, changed sizes shown; an unchanged
// listing uses no number.
TEST_F(Handlers, ListingAgainFollowsTheServer) {
  auto memfs = populated();
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  InodeNumber img = ino_of(*memfs, docs, "img");
  InodeNumber next = memfs->inodes().next_ino();
  ASSERT_TRUE(run(memfs->fetch_remote(lane(), "/docs", docs)).has_value());
  EXPECT_EQ(memfs->inodes().next_ino(), next);

  const InodeNumber old_b = ino_of(*memfs, docs, "b.txt");
  server->add_file("/docs/new.txt", "n");
  server->add_file("/docs/b.txt", "bigger now");
  server->remove("/docs/img");
  ASSERT_TRUE(run(memfs->fetch_remote(lane(), "/docs", docs)).has_value());
  // Two new nodes, in document order: the changed b.txt, and new.txt.
  EXPECT_EQ(memfs->inodes().next_ino(), next + 2);
  EXPECT_EQ(ino_of(*memfs, docs, "new.txt"), next + 1);
  auto b = run(memfs->do_lookup(lane(), fuse::Lookup{docs, "b.txt"}));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->node_id, next);
  EXPECT_EQ(b->attr.size, 10u);
  // The old one still answers the open files of its version.
  EXPECT_EQ(run(memfs->getattr(fuse::Getattr{old_b, 1})).value().attr.size, 3u);
  EXPECT_EQ(children_of(*memfs, docs), (std::set<std::string>{"b.txt", "new.txt"}));
  auto gone = run(memfs->do_lookup(lane(), fuse::Lookup{docs, "img"}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().errno_value, ENOENT);
  // The kernel may still hold the removed node: it answers getattr, but
  // cannot be opened as a directory any more.
  EXPECT_TRUE(run(memfs->getattr(fuse::Getattr{img})).has_value());
  EXPECT_EQ(run(memfs->do_opendir(lane(), fuse::Opendir{img, 0})).error().errno_value, ENOENT);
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
    auto entry = run(memfs->do_lookup(lane(), c.request));
    ASSERT_FALSE(entry.has_value()) << c.what;
    EXPECT_EQ(entry.error().errno_value, c.errno_value) << c.what;
  }
}

// A directory whose listing cannot be read still looks up and stats from
// its parent's listing; a lookup inside it and OPENDIR of it answer
// ENODATA, each trying the listing again.
TEST_F(Handlers, AnUnreadableDirectoryStatsButAnswersENODATAWhenUsed) {
  server->refuse_listing("/docs");
  auto memfs = populated();
  auto docs = run(memfs->do_lookup(lane(), fuse::Lookup{kRootInode, "docs"}));
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->attr.mode, 040755u);
  EXPECT_TRUE(run(memfs->getattr(fuse::Getattr{docs->node_id})).has_value());
  EXPECT_TRUE(server->listed().empty());

  auto inside = run(memfs->do_lookup(lane(), fuse::Lookup{docs->node_id, "b.txt"}));
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().errno_value, ENODATA);
  auto opened = run(memfs->do_opendir(lane(), fuse::Opendir{docs->node_id, 0}));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().errno_value, ENODATA);
  EXPECT_EQ(server->listed(), (Strings{"/docs", "/docs"}));

  // A directory listed before opens on what it holds while the server is
  // away.
  server->refuse_listing("/docs", false);
  auto stale = populated(0);
  InodeNumber img = ino_of(*stale, ino_of(*stale, kRootInode, "docs"), "img");
  ASSERT_TRUE(run(stale->do_opendir(lane(), fuse::Opendir{img, 0})).has_value());
  server->stop();
  EXPECT_TRUE(run(stale->do_opendir(lane(), fuse::Opendir{img, 0})).has_value());
}

TEST_F(Handlers, FetchRemoteFailureNamesTheHttpError) {
  auto memfs = make(settings());
  server->stop();
  auto listed = run(memfs->fetch_remote(lane(), "/", kRootInode));
  ASSERT_FALSE(listed.has_value());
  EXPECT_FALSE(listed.error().errno_value.has_value());
  EXPECT_EQ(listed.error().message, "HTTP None: error sending request for url (http://stand-in//): Connection refused");
  EXPECT_EQ(memfs->inodes().next_ino(), 2u);
}

TEST_F(Handlers, DirectoryHandlesAreSnapshotsInReusedSlots) {
  auto memfs = populated();
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  InodeNumber a = ino_of(*memfs, kRootInode, "a.txt");

  auto first = run(memfs->do_opendir(lane(), fuse::Opendir{kRootInode, 0}));
  auto second = run(memfs->do_opendir(lane(), fuse::Opendir{docs, 0}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->fh, 0u);
  EXPECT_EQ(second->fh, 1u);
  EXPECT_EQ(first->open_flags, 0u);

  auto all = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 0, 65536, false}));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(names_of(records_of(*all)), (Strings{".", "..", "a.txt", "docs"}));
  auto past_end = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 4, 65536, false}));
  EXPECT_TRUE(past_end && past_end->bytes().empty());
  auto far_past = run(memfs->do_readdir(fuse::Readdir{kRootInode, 0, 100, 65536, false}));
  EXPECT_TRUE(far_past && far_past->bytes().empty());

  // A name added while the handle is open shows only in later handles.
  server->add_file("/docs/late.txt", "");
  ASSERT_TRUE(run(memfs->fetch_remote(lane(), "/docs", docs)).has_value());
  auto old_view = run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false}));
  EXPECT_EQ(names_of(records_of(*old_view)), (Strings{".", "..", "b.txt", "img"}));
  ASSERT_TRUE(run(memfs->releasedir(fuse::Releasedir{docs, 1})).has_value());
  EXPECT_EQ(run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false})).error().errno_value, EIO);
  auto reopened = run(memfs->do_opendir(lane(), fuse::Opendir{docs, 0}));
  EXPECT_EQ(reopened->fh, 1u);
  auto new_view = run(memfs->do_readdir(fuse::Readdir{docs, 1, 0, 65536, false}));
  EXPECT_EQ(names_of(records_of(*new_view)), (Strings{".", "..", "b.txt", "img", "late.txt"}));

  // Releasing a handle that is not in use succeeds and changes nothing.
  EXPECT_TRUE(run(memfs->releasedir(fuse::Releasedir{kRootInode, 77})).has_value());
  EXPECT_EQ(run(memfs->do_opendir(lane(), fuse::Opendir{kRootInode, 0}))->fh, 2u);

  EXPECT_EQ(run(memfs->do_opendir(lane(), fuse::Opendir{a, 0})).error().errno_value, ENOTDIR);
  EXPECT_EQ(run(memfs->do_opendir(lane(), fuse::Opendir{12345, 0})).error().errno_value, ENOENT);
}

TEST_F(Handlers, ReaddirTakesRecordsWhileTheTotalStaysBelowTheSize) {
  // Names of one to eight bytes make 32-byte records.
  server->remove("/a.txt");
  server->remove("/docs");
  for (const char* name : {"/c1", "/c2", "/c3", "/c4"}) server->add_file(name, "");
  auto memfs = populated();
  auto handle = run(memfs->do_opendir(lane(), fuse::Opendir{kRootInode, 0}));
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
    auto reply = run(memfs->do_readdir(fuse::Readdir{kRootInode, handle->fh, c.offset, c.size, false}));
    ASSERT_TRUE(reply.has_value());
    const auto records = records_of(*reply);
    EXPECT_EQ(records.size(), c.records) << "offset " << c.offset << " size " << c.size;
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].offset, c.offset + i + 1);
  }
}

// READDIR gives each name the type its listing gave it, so that find
// -type f and du need no stat per name; READDIRPLUS gives each name the
// entry a LOOKUP of it would answer (none for "." and ".."), so that ls -l
// needs no LOOKUP per name.
TEST_F(Handlers, ReaddirGivesTypesAndReaddirplusTheEntryALookupWould) {
  server->add_directory("/docs/zdir");
  auto memfs = populated();
  InodeNumber docs = ino_of(*memfs, kRootInode, "docs");
  auto handle = run(memfs->do_opendir(lane(), fuse::Opendir{docs, 0}));
  ASSERT_TRUE(handle.has_value());

  auto plain = run(memfs->do_readdir(fuse::Readdir{docs, handle->fh, 0, 65536, false}));
  ASSERT_TRUE(plain.has_value());
  std::vector<std::pair<std::string, std::uint32_t>> types;
  for (const auto& record : records_of(*plain)) types.emplace_back(record.name, record.type);
  EXPECT_EQ(types, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {".", 4}, {"..", 4}, {"b.txt", 8}, {"img", 4}, {"zdir", 4}}));
  EXPECT_EQ(records_of(*plain)[0].ino, docs);
  EXPECT_EQ(records_of(*plain)[1].ino, kRootInode);

  auto plus = run(memfs->do_readdir(fuse::Readdir{docs, handle->fh, 0, 65536, true}));
  ASSERT_TRUE(plus.has_value());
  const auto records = records_of(*plus);
  ASSERT_EQ(names_of(records), (Strings{".", "..", "b.txt", "img", "zdir"}));
  for (const auto& record : records) {
    SCOPED_TRACE(record.name);
    ASSERT_TRUE(record.entry.has_value());
    if (record.name == "." || record.name == "..") {
      EXPECT_EQ(record.entry->nodeid, 0u);
      continue;
    }
    auto looked_up = run(memfs->do_lookup(lane(), fuse::Lookup{docs, record.name}));
    ASSERT_TRUE(looked_up.has_value());
    const fuse_entry_out expected = fuse::encode_entry(*looked_up);
    EXPECT_EQ(std::memcmp(&*record.entry, &expected, sizeof expected), 0);
    EXPECT_EQ(record.entry->nodeid, record.ino);
    EXPECT_EQ(record.entry->attr.mode >> 12, record.type);
  }
  EXPECT_EQ(records[2].entry->attr.size, 3u);
  EXPECT_EQ(records[2].entry->attr_valid, 60u);
  EXPECT_EQ(server->listed(), (Strings{"/docs"}));  // subdirectories are named, not listed
}

TEST_F(Handlers, ReadSendsOneRangeRequestPerCall) {
  auto memfs = populated();
  InodeNumber a = ino_of(*memfs, kRootInode, "a.txt");
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    std::string bytes;
  };
  const Case cases[] = {
      {0, 4096, "0123456789"}, {3, 4, "3456"}, {9, 100, "9"}, {10, 4096, ""}, {50, 10, ""},
  };
  for (const auto& c : cases) {
    auto bytes = read(*memfs, fuse::Read{a, 0, c.offset, c.size});
    ASSERT_TRUE(bytes.has_value()) << c.offset;
    EXPECT_EQ(*bytes, c.bytes) << "offset " << c.offset;
  }
  ASSERT_EQ(server->reads().size(), std::size(cases));
  EXPECT_EQ(server->reads()[1], "/a.txt bytes=3-6");

  // A directory is not read: EIO, and nothing is asked of the server.
  server->forget_requests();
  EXPECT_EQ(read(*memfs, fuse::Read{kRootInode, 0, 0, 10}).error().reply_errno(), EIO);
  EXPECT_TRUE(server->reads().empty());

  server->stop();
  auto failed = read(*memfs, fuse::Read{a, 0, 0, 10});
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().errno_value.has_value());
  EXPECT_EQ(failed.error().reply_errno(), EIO);
  EXPECT_EQ(failed.error().message, "HTTP None: error sending request for url (http://stand-in//a.txt): Connection refused");
}

}  // namespace
}  // namespace dravik::filesystem
