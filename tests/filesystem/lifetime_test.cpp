// What the tree keeps, on a stand-in server: given the lookups the kernel
// was handed and gave back (FORGET), the handles it holds and the listings
// the server makes, the tree holds exactly the nodes something holds, its
// numbers never name two nodes, the metadata budget drops the least
// recently used listings that nothing holds, and a directory that repeats
// an ancestor is a loop the kernel refuses.
#include <cerrno>
#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filesystem/memfs.hpp"
#include "filesystem/stand_in.hpp"
#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"
#include "support/run_task.hpp"

namespace dravik::filesystem {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::StandInServer;
using Names = std::set<std::string>;

std::vector<fuse::DirectoryRecord> records_of(const fuse::DirectoryReply& reply) {
  auto records = fuse::read_directory_reply(reply.bytes(), reply.plus());
  EXPECT_TRUE(records.has_value()) << "not whole records";
  return records.value_or(std::vector<fuse::DirectoryRecord>{});
}

// The names the kernel was told to drop.
class Notices final : public fuse::Notifier {
 public:
  void invalidate_inode(std::uint64_t) override {}
  void invalidate_entry(std::uint64_t parent, std::string name) override {
    std::lock_guard lock(mutex_);
    entries_.emplace(parent, std::move(name));
  }
  std::set<std::pair<std::uint64_t, std::string>> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::uint64_t, std::string>> entries_;
};

// Where call() sends its replies: taken, or refused as the device refuses
// the reply to an interrupted request.
class Sink final : public fuse::ReplySink {
 public:
  explicit Sink(bool refuse) : refuse_(refuse) {}
  std::expected<void, std::error_code> send(std::span<const std::byte>,
                                            std::span<const std::span<const std::byte>>) override {
    if (refuse_) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
    return {};
  }

 private:
  bool refuse_;
};

class Lifetime : public ::testing::Test {
 protected:
  runtime::Lane& lane() { return run.lane(); }
  std::shared_ptr<MemFS> mounted(std::uint64_t metadata_ttl = 60, std::uint64_t max_metadata_mb = 1024) {
    config::Settings settings{.server = "http://stand-in", .mountpoint = "/unused"};
    settings.metadata_ttl = metadata_ttl;
    settings.max_metadata_mb = max_metadata_mb;
    settings.listing_readahead = 0;
    auto memfs = std::make_shared<MemFS>(settings, server);
    memfs->attach(notices);
    EXPECT_TRUE(run(memfs->fetch_remote(lane(), "/", kRootInode)).has_value());
    return memfs;
  }

  FsResult<fuse::EntryReply> lookup(MemFS& memfs, InodeNumber parent, const std::string& name) {
    return run(memfs.do_lookup(lane(), fuse::Lookup{parent, name}));
  }
  FsResult<fuse::OpenReply> opendir(MemFS& memfs, InodeNumber ino) {
    return run(memfs.do_opendir(lane(), fuse::Opendir{ino, 0}));
  }
  // The bytes of a read, or its error.
  FsResult<std::string> read(MemFS& memfs, InodeNumber ino, std::uint64_t offset, std::uint32_t size) {
    std::string bytes(size, '\0');
    auto read = run(memfs.read(lane(), fuse::Read{ino, 1, offset, size}, std::span<char>(bytes)));
    if (!read) return std::unexpected(read.error());
    bytes.resize(*read);
    return bytes;
  }
  InodeNumber ino_of(MemFS& memfs, InodeNumber parent, const std::string& name) {
    auto entry = lookup(memfs, parent, name);
    EXPECT_TRUE(entry.has_value()) << name;
    return entry ? entry->node_id : 0;
  }
  static std::uint64_t lookups_of(MemFS& memfs, InodeNumber ino) {
    auto node = memfs.inodes().get(ino);
    return node ? (*node)->lookups() : 0;
  }
  static bool known(MemFS& memfs, InodeNumber ino) { return memfs.inodes().get(ino).has_value(); }
  static Names children_of(MemFS& memfs, InodeNumber directory) {
    auto names = memfs.children_of(directory);
    return Names(names.begin(), names.end());
  }
  // One request through the dispatcher, its reply taken or refused.
  void call(MemFS& memfs, fuse::Operation operation, bool refused = false) {
    fuse::RequestContext context(std::make_shared<Sink>(refused), 1, &lane());
    (void)run(memfs.call(context, std::move(operation)));
  }

  dravik::testing::TaskRunner run;
  std::shared_ptr<StandInServer> server = std::make_shared<StandInServer>();
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
};

// FORGET gives back the lookups it names. A node whose name the server no
// longer lists stays as long as the kernel holds it (its number good for
// GETATTR, the kernel told to drop the name), and is freed by the FORGET
// of its last lookup; a node still listed stays.
TEST_F(Lifetime, ForgetLowersTheCountAndAForgottenUnlistedNodeIsFreed) {
  server->add_file("/dir/a.txt", "aaa");
  server->add_file("/dir/b.txt", "bb");
  auto memfs = mounted(0);  // every use lists again
  const InodeNumber dir = ino_of(*memfs, kRootInode, "dir");
  const InodeNumber a = ino_of(*memfs, dir, "a.txt");
  EXPECT_EQ(ino_of(*memfs, dir, "a.txt"), a);
  EXPECT_EQ(lookups_of(*memfs, a), 2u);
  const InodeNumber b = ino_of(*memfs, dir, "b.txt");
  EXPECT_EQ(memfs->figures().nodes, 4u);  // the root, dir, a.txt, b.txt
  EXPECT_EQ(memfs->figures().held, 3u);

  server->remove("/dir/a.txt");
  EXPECT_EQ(ino_of(*memfs, dir, "b.txt"), b);  // lists dir again: a.txt leaves
  EXPECT_EQ(children_of(*memfs, dir), Names{"b.txt"});
  EXPECT_TRUE(notices->entries().contains({dir, "a.txt"}));
  EXPECT_FALSE(notices->entries().contains({dir, "b.txt"}));
  ASSERT_TRUE(known(*memfs, a));
  const auto bytes = read(*memfs, a, 0, 3);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().errno_value, EIO);

  memfs->forget(a, 1);
  EXPECT_TRUE(known(*memfs, a));
  EXPECT_EQ(lookups_of(*memfs, a), 1u);
  memfs->forget(a, 1);
  EXPECT_FALSE(known(*memfs, a));
  EXPECT_EQ(memfs->figures().nodes, 3u);

  // Listed, b.txt stays forgotten; a FORGET of more than was counted, or
  // of a number that names nothing, changes nothing else.
  memfs->forget(b, 5);
  EXPECT_TRUE(known(*memfs, b));
  EXPECT_EQ(lookups_of(*memfs, b), 0u);
  memfs->forget(b, 1);
  memfs->forget(99999, 1);
  memfs->forget(kRootInode, 1);
  EXPECT_EQ(memfs->figures().nodes, 3u);
  EXPECT_EQ(memfs->figures().held, 1u);  // dir
}

// BATCH_FORGET gives back each node's lookups. A reply the kernel did not
// take (an interrupted LOOKUP or READDIRPLUS, an OPENDIR or OPEN) hands it
// nothing: what it would have held is given back at once.
TEST_F(Lifetime, BatchForgetAndRefusedRepliesGiveTheirHoldsBack) {
  server->add_file("/dir/a.txt", "aaa");
  server->add_file("/dir/b.txt", "bb");
  server->add_directory("/dir/sub");
  auto memfs = mounted();
  const InodeNumber dir = ino_of(*memfs, kRootInode, "dir");
  call(*memfs, fuse::Lookup{dir, "a.txt"}, true);
  const InodeNumber a = ino_of(*memfs, dir, "a.txt");
  EXPECT_EQ(lookups_of(*memfs, a), 1u) << "the refused lookup is not counted";
  call(*memfs, fuse::Lookup{dir, "a.txt"});
  call(*memfs, fuse::Lookup{dir, "b.txt"});
  const InodeNumber b = ino_of(*memfs, dir, "b.txt");
  EXPECT_EQ(lookups_of(*memfs, a), 2u);
  EXPECT_EQ(lookups_of(*memfs, b), 2u);
  call(*memfs, fuse::BatchForget{{{a, 2}, {b, 1}}});
  EXPECT_EQ(lookups_of(*memfs, a), 0u);
  EXPECT_EQ(lookups_of(*memfs, b), 1u);

  // A READDIRPLUS whose reply is refused: none of its entries count.
  const auto opened = opendir(*memfs, dir);
  ASSERT_TRUE(opened.has_value());
  call(*memfs, fuse::Readdir{dir, opened->fh, 0, 65536, true}, true);
  const InodeNumber sub = ino_of(*memfs, dir, "sub");
  EXPECT_EQ(lookups_of(*memfs, a), 0u);
  EXPECT_EQ(lookups_of(*memfs, b), 1u);
  EXPECT_EQ(lookups_of(*memfs, sub), 1u);
  // Taken, every entry counts.
  call(*memfs, fuse::Readdir{dir, opened->fh, 0, 65536, true});
  EXPECT_EQ(lookups_of(*memfs, a), 1u);
  EXPECT_EQ(lookups_of(*memfs, b), 2u);
  EXPECT_EQ(lookups_of(*memfs, sub), 2u);

  // A refused OPENDIR leaves no handle open: the directory's listing can
  // be dropped (see the budget) as if it never was opened.
  const std::uint64_t held = memfs->figures().held;
  call(*memfs, fuse::Opendir{sub, 0}, true);
  auto node = memfs->inodes().get(sub);
  ASSERT_TRUE(node.has_value());
  EXPECT_FALSE((*node)->open_handles());
  EXPECT_EQ(memfs->figures().held, held);
  // Nor does a refused OPEN keep the file.
  memfs->forget(a, 1);
  call(*memfs, fuse::Open{a, 0}, true);
  EXPECT_EQ(memfs->figures().held, held - 1);
}

// A node the kernel holds by an open handle stays, whatever the listings
// and forgets say: its reads fail (its name is gone) but reach a live
// node, and a directory's handle still reads its snapshot and "..". A
// node the kernel still holds below a directory that left keeps that
// directory (its "..", its path); once nothing holds them, they are freed.
TEST_F(Lifetime, NodesHeldByAnOpenHandleOrTheKernelAreNeverFreed) {
  server->add_file("/dir/a.txt", "aaa");
  server->add_file("/dir/sub/inner.txt", "i");
  server->add_file("/dir/sub/deeper/x", "x");
  auto memfs = mounted(0);
  const InodeNumber dir = ino_of(*memfs, kRootInode, "dir");
  const InodeNumber a = ino_of(*memfs, dir, "a.txt");
  const InodeNumber sub = ino_of(*memfs, dir, "sub");
  const InodeNumber deeper = ino_of(*memfs, sub, "deeper");
  const InodeNumber x = ino_of(*memfs, deeper, "x");
  ASSERT_TRUE(run(memfs->open(fuse::Open{a, 0})).has_value());
  const auto handle = opendir(*memfs, sub);
  ASSERT_TRUE(handle.has_value());
  const std::uint64_t nodes = memfs->figures().nodes;
  memfs->forget(a, 1);
  memfs->forget(sub, 1);
  memfs->forget(deeper, 1);

  server->remove("/dir/a.txt");
  server->remove("/dir/sub");
  EXPECT_FALSE(lookup(*memfs, dir, "sub").has_value());  // lists dir again: both leave
  EXPECT_EQ(children_of(*memfs, dir), Names{});
  ASSERT_TRUE(known(*memfs, a));
  ASSERT_TRUE(known(*memfs, sub));
  EXPECT_FALSE(read(*memfs, a, 0, 3).has_value());
  const auto read_dir = run(memfs->do_readdir(fuse::Readdir{sub, handle->fh, 0, 4096, false}));
  ASSERT_TRUE(read_dir.has_value());
  const auto records = fuse::read_directory_reply(read_dir->bytes(), false);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 4u);  // ".", "..", deeper, inner.txt
  EXPECT_EQ((*records)[1].name, "..");
  EXPECT_EQ((*records)[1].ino, dir);
  EXPECT_EQ((*records)[2].name, "deeper");
  EXPECT_EQ((*records)[2].ino, deeper);
  EXPECT_EQ(memfs->figures().nodes, nodes);

  ASSERT_TRUE(run(memfs->release(fuse::Release{a, 1})).has_value());
  EXPECT_FALSE(known(*memfs, a));
  ASSERT_TRUE(run(memfs->releasedir(fuse::Releasedir{sub, handle->fh})).has_value());
  // x is the kernel's still: it keeps deeper, which keeps sub.
  ASSERT_TRUE(known(*memfs, x));
  ASSERT_TRUE(known(*memfs, sub));
  auto held = memfs->inodes().get(x);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)->remote_path(), "/dir/sub/deeper/x");
  EXPECT_EQ((*held)->parent()->ino(), deeper);
  held->reset();
  memfs->forget(x, 1);
  EXPECT_FALSE(known(*memfs, x));
  EXPECT_FALSE(known(*memfs, deeper));
  EXPECT_FALSE(known(*memfs, sub));
  EXPECT_EQ(memfs->figures().nodes, 2u);  // the root, dir
  EXPECT_EQ(memfs->figures().held, 1u);   // dir
}

// A name the server replaces: the kernel holds the old node, whose number
// stays its own until the kernel forgets it; the new node, and every node
// made after the old one is freed, gets a number the old one never had.
TEST_F(Lifetime, NumbersOfFreedNodesAreNotHandedOutAgain) {
  server->add_file("/dir/a.txt", "aaa");
  auto memfs = mounted(0);
  const InodeNumber dir = ino_of(*memfs, kRootInode, "dir");
  const InodeNumber first = ino_of(*memfs, dir, "a.txt");
  server->add_file("/dir/a.txt", "a longer one");
  const InodeNumber second = ino_of(*memfs, dir, "a.txt");
  EXPECT_NE(second, first);
  ASSERT_TRUE(known(*memfs, first));
  memfs->forget(first, 1);
  EXPECT_FALSE(known(*memfs, first));
  std::set<InodeNumber> seen{first, second};
  for (int change = 0; change < 5; ++change) {
    server->add_file("/dir/a.txt", std::string(change + 20, 'x'));
    const InodeNumber next = ino_of(*memfs, dir, "a.txt");
    EXPECT_TRUE(seen.insert(next).second) << next << " was handed out before";
    memfs->forget(next, 1);
    EXPECT_FALSE(known(*memfs, first));
  }
}

// Above the budget the least recently used listing that is not open goes,
// but for the names the kernel holds, which keep their numbers; the
// listing a lookup is using (the one just listed) and an open one stay.
// The dropped directory lists again at its next use, with the same names
// and sizes.
TEST_F(Lifetime, TheBudgetDropsTheLeastRecentlyUsedListingAndKeepsOpenAndHeldOnes) {
  // About 0.4 MiB of tree for each directory: two fit in 1 MiB, three do
  // not.
  constexpr int kFiles = 2200;
  for (const char* directory : {"open", "old", "new"}) {
    for (int i = 0; i < kFiles; ++i) {
      server->add_file(fmt::format("/{}/a-rather-long-file-name-{:05}.dat", directory, i), std::string(i % 7, 'x'));
    }
  }
  auto memfs = mounted(3600, 1);
  const InodeNumber open = ino_of(*memfs, kRootInode, "open");
  const InodeNumber old = ino_of(*memfs, kRootInode, "old");
  const InodeNumber recent = ino_of(*memfs, kRootInode, "new");
  const auto handle = opendir(*memfs, open);
  ASSERT_TRUE(handle.has_value());
  const std::string held_name = "a-rather-long-file-name-00007.dat";
  const InodeNumber held = ino_of(*memfs, old, held_name);
  const InodeNumber forgotten = ino_of(*memfs, old, "a-rather-long-file-name-00008.dat");
  memfs->forget(forgotten, 1);
  const auto listings = server->listed().size();
  ASSERT_TRUE(lookup(*memfs, recent, "a-rather-long-file-name-00001.dat").has_value());
  EXPECT_EQ(memfs->figures().listings_dropped, 1u);
  EXPECT_EQ(children_of(*memfs, old), Names{held_name});
  EXPECT_EQ(children_of(*memfs, open).size(), std::size_t{kFiles});
  EXPECT_EQ(children_of(*memfs, recent).size(), std::size_t{kFiles});
  EXPECT_EQ(children_of(*memfs, kRootInode), (Names{"new", "old", "open"}));
  EXPECT_LE(memfs->figures().bytes, memfs->metadata_budget());
  EXPECT_FALSE(known(*memfs, forgotten));

  // Listed again at the next use: the same names and sizes; the held name
  // keeps its node.
  const auto again = lookup(*memfs, old, "a-rather-long-file-name-00123.dat");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->attr.size, 123u % 7);
  EXPECT_EQ(server->listed().size(), listings + 2);
  EXPECT_EQ(server->listed().back(), "/old");
  EXPECT_EQ(children_of(*memfs, old).size(), std::size_t{kFiles});
  EXPECT_EQ(ino_of(*memfs, old, held_name), held);
  const InodeNumber renumbered = ino_of(*memfs, old, "a-rather-long-file-name-00008.dat");
  EXPECT_NE(renumbered, forgotten);
  ASSERT_TRUE(run(memfs->releasedir(fuse::Releasedir{open, handle->fh})).has_value());
}

// A drop that finds nothing to drop (the listing above the budget in use
// by the lookup that listed it) waits until the tree has grown a little further; but once the tree
// is back within the budget (a directory the server no longer lists went),
// the next time above it drops at once.
TEST_F(Lifetime, BackWithinTheBudgetTheNextTimeAboveItDrops) {
  // About 1.4 MiB of tree for big, 0.4 MiB for each of the others: big
  // alone is above a 1 MiB budget, and so are the three others together,
  // by less than big was.
  for (int i = 0; i < 8000; ++i) server->add_file(fmt::format("/big/a-rather-long-file-name-{:05}.dat", i), "x");
  for (const char* directory : {"one", "two", "three"}) {
    for (int i = 0; i < 2200; ++i) {
      server->add_file(fmt::format("/{}/a-rather-long-file-name-{:05}.dat", directory, i), "x");
    }
  }
  auto memfs = mounted(0, 1);  // every use lists again
  // Listed and looked into, then forgotten.
  auto list = [&](const char* directory) {
    const InodeNumber ino = ino_of(*memfs, kRootInode, directory);
    const InodeNumber file = ino_of(*memfs, ino, "a-rather-long-file-name-00001.dat");
    memfs->forget(file, 1);
    memfs->forget(ino, 1);
  };
  list("big");
  ASSERT_GT(memfs->figures().bytes, memfs->metadata_budget());
  EXPECT_EQ(memfs->figures().listings_dropped, 0u);
  server->remove("/big");
  ASSERT_FALSE(lookup(*memfs, kRootInode, "big").has_value());  // lists the root again: big goes
  ASSERT_LT(memfs->figures().bytes, memfs->metadata_budget());

  list("one");
  list("two");
  list("three");
  EXPECT_EQ(memfs->figures().listings_dropped, 1u);
  EXPECT_EQ(children_of(*memfs, ino_of(*memfs, kRootInode, "one")), Names{});
  EXPECT_LE(memfs->figures().bytes, memfs->metadata_budget());
}

// A listing a request is using (between its freshness check and its
// reading of the listing: a lookup suspended there, an OPENDIR taking its
// snapshot) is not dropped, however long ago it was listed: the lookup
// would miss a listed name.
TEST_F(Lifetime, TheBudgetNeverDropsAListingARequestIsUsing) {
  for (const char* directory : {"one", "two", "three"}) {
    for (int i = 0; i < 2200; ++i) {
      server->add_file(fmt::format("/{}/a-rather-long-file-name-{:05}.dat", directory, i), "x");
    }
  }
  auto memfs = mounted(3600, 1);
  std::vector<InodeNumber> directories;
  for (const char* directory : {"one", "two"}) {
    directories.push_back(ino_of(*memfs, kRootInode, directory));
    memfs->forget(ino_of(*memfs, directories.back(), "a-rather-long-file-name-00001.dat"), 1);
  }
  auto one = memfs->inodes().get(directories[0]);
  auto two = memfs->inodes().get(directories[1]);
  ASSERT_TRUE(one && two);
  {
    const DirectoryUse first(**one);
    const DirectoryUse second(**two);
    const InodeNumber three = ino_of(*memfs, kRootInode, "three");
    ASSERT_TRUE(lookup(*memfs, three, "a-rather-long-file-name-00002.dat").has_value());
    EXPECT_GT(memfs->figures().bytes, memfs->metadata_budget());
    EXPECT_EQ(memfs->figures().listings_dropped, 0u);
  }
  EXPECT_EQ(children_of(*memfs, directories[0]).size(), 2200u);
  EXPECT_EQ(children_of(*memfs, directories[1]).size(), 2200u);
}

// What the budget cannot drop (an open directory's listing here, the
// names the kernel holds elsewhere) can keep the tree above it: then
// READDIRPLUS hands out no entries, whose nodes the kernel would hold, and
// the kernel looks up the names it needs.
TEST_F(Lifetime, BeyondTheBudgetReaddirplusHandsOutNoEntries) {
  for (int i = 0; i < 8000; ++i) server->add_file(fmt::format("/big/a-rather-long-file-name-{:05}.dat", i), "x");
  server->add_file("/small/one", "1");
  server->add_file("/small/two", "22");
  auto memfs = mounted(3600, 1);
  const InodeNumber small = ino_of(*memfs, kRootInode, "small");
  const auto before = opendir(*memfs, small);
  ASSERT_TRUE(before.has_value());
  auto entries = [&](std::uint64_t fh) {
    const auto reply = run(memfs->do_readdir(fuse::Readdir{small, fh, 0, 65536, true}));
    EXPECT_TRUE(reply.has_value());
    std::size_t handed_out = 0;
    for (const auto& record : records_of(*reply)) handed_out += record.entry && record.entry->nodeid != 0;
    return handed_out;
  };
  EXPECT_EQ(entries(before->fh), 2u);
  const InodeNumber big = ino_of(*memfs, kRootInode, "big");
  ASSERT_TRUE(opendir(*memfs, big).has_value());
  EXPECT_GT(memfs->figures().bytes, memfs->metadata_budget());
  EXPECT_EQ(entries(before->fh), 0u);
  const auto one = lookup(*memfs, small, "one");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->attr.size, 1u);
}

// A directory whose listing repeats an ancestor's exactly (names, kinds,
// sizes, times) is a link back to it: opened or looked into, ELOOP; looked
// up, the ancestor's number, which the kernel refuses as a loop, or ELOOP
// for the root's; READDIRPLUS gives it no entry, so that the kernel looks
// it up. Directories that only look alike, or differ by a size, are not.
TEST_F(Lifetime, ADirectoryThatRepeatsAnAncestorIsALoop) {
  server->add_file("/a/file.txt", "12345");
  server->add_directory("/a/b/link/b");
  server->add_file("/a/b/link/file.txt", "54321");
  server->add_directory("/a/b/near/b");
  server->add_file("/a/b/near/file.txt", "1234");  // one byte short
  // The root lists a, twins and up; so does up.
  server->add_directory("/up/a");
  server->add_directory("/up/twins");
  server->add_directory("/up/up");
  server->add_file("/twins/one/f", "f");
  server->add_file("/twins/two/f", "f");
  auto memfs = mounted();
  const InodeNumber a = ino_of(*memfs, kRootInode, "a");
  const InodeNumber b = ino_of(*memfs, a, "b");
  const InodeNumber link = ino_of(*memfs, b, "link");
  const auto opened = opendir(*memfs, link);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().errno_value, ELOOP);
  EXPECT_EQ(lookup(*memfs, link, "b").error().errno_value, ELOOP);
  EXPECT_EQ(children_of(*memfs, link), Names{});
  EXPECT_EQ(ino_of(*memfs, b, "link"), a);

  const auto listing = opendir(*memfs, b);
  ASSERT_TRUE(listing.has_value());
  const auto plus = run(memfs->do_readdir(fuse::Readdir{b, listing->fh, 0, 65536, true}));
  ASSERT_TRUE(plus.has_value());
  const auto records = records_of(*plus);
  ASSERT_EQ(records.size(), 4u);  // ".", "..", link, near
  EXPECT_EQ(records[2].name, "link");
  EXPECT_EQ(records[2].entry->nodeid, 0u);
  EXPECT_EQ(records[2].type, fuse::kTypeDirectory);
  EXPECT_EQ(records[3].name, "near");
  EXPECT_NE(records[3].entry->nodeid, 0u);

  const InodeNumber near = ino_of(*memfs, b, "near");
  EXPECT_TRUE(opendir(*memfs, near).has_value());
  const InodeNumber up = ino_of(*memfs, kRootInode, "up");
  EXPECT_EQ(opendir(*memfs, up).error().errno_value, ELOOP);
  EXPECT_EQ(lookup(*memfs, kRootInode, "up").error().errno_value, ELOOP);
  const InodeNumber twins = ino_of(*memfs, kRootInode, "twins");
  for (const char* twin : {"one", "two"}) {
    EXPECT_TRUE(lookup(*memfs, ino_of(*memfs, twins, twin), "f").has_value()) << twin;
  }
}

// Forgets racing lookups, opens and reads of the same files, READDIRPLUS
// and listings of the same directory that add and remove names, on
// several lanes: when every lookup the tree handed out has been forgotten,
// it holds the listed nodes and nothing more.
TEST_F(Lifetime, ForgetsRaceLookupsReadsAndListingsOfOneDirectory) {
  constexpr int kFiles = 16;
  for (int i = 0; i < kFiles; ++i) server->add_file(fmt::format("/dir/f{:02}", i), "content");
  auto memfs = mounted(0);
  const InodeNumber dir = ino_of(*memfs, kRootInode, "dir");
  runtime::Runtime runtime(4);
  std::atomic<int> running{0};
  std::atomic<int> reads{0};
  std::atomic<int> entries{0};
  std::atomic<int> changes{0};
  // Each on its lane, which it asks the server through.
  auto worker = [&](int seed, runtime::Lane& on) -> asio::awaitable<void> {
    std::string bytes(7, '\0');
    for (int round = 0; round < 300; ++round) {
      const std::string name = fmt::format("f{:02}", (seed * 7 + round) % kFiles);
      const fuse::Lookup request{dir, name};
      auto entry = co_await memfs->do_lookup(on, request);
      if (entry) {
        const fuse::Open open{entry->node_id, 0};
        if (auto opened = co_await memfs->open(open)) {
          const fuse::Read read{entry->node_id, opened->fh, 0, 7};
          if (co_await memfs->read(on, read, std::span<char>(bytes))) ++reads;
          const fuse::Release release{entry->node_id, opened->fh};
          (void)co_await memfs->release(release);
        }
        memfs->forget(entry->node_id, 1);
      }
      const fuse::Opendir opendir{dir, 0};
      if (auto handle = co_await memfs->do_opendir(on, opendir)) {
        const fuse::Readdir readdir{dir, handle->fh, 0, 65536, true};
        if (auto reply = co_await memfs->do_readdir(readdir)) {
          for (const auto& record : records_of(*reply)) {
            if (record.entry && record.entry->nodeid != 0) {
              ++entries;
              memfs->forget(record.entry->nodeid, 1);
            }
          }
        }
        const fuse::Releasedir releasedir{dir, handle->fh};
        (void)co_await memfs->releasedir(releasedir);
      }
    }
    --running;
  };
  auto changer = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int round = 0; running > 0; ++round) {
      const std::string path = fmt::format("/dir/f{:02}", round % kFiles);
      if (round % 3 == 0) {
        server->remove(path);
      } else {
        server->add_file(path, std::string(round % 11, 'y'));
      }
      ++changes;
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  const auto lanes = runtime.lanes();
  const int workers = 2 * static_cast<int>(lanes.size());
  running = workers;
  for (int i = 0; i < workers; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) % lanes.size();
    asio::co_spawn(lanes[at], worker(i, runtime.lane(at)), asio::detached);
  }
  asio::co_spawn(lanes.back(), changer(), asio::detached);
  runtime.block_on([&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 6000 && running > 0; ++i) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return 0;
  }());
  ASSERT_EQ(running, 0) << "the workers did not finish";
  EXPECT_GT(reads, 0);
  EXPECT_GT(entries, 0);
  EXPECT_GT(changes, 0);

  // Every lookup given back: the directory's (the test's own) is the only
  // one the kernel holds, and the tree is the root, dir and what dir lists.
  const auto listed = memfs->children_of(dir);
  const auto figures = memfs->figures();
  EXPECT_EQ(figures.held, 1u);
  EXPECT_EQ(figures.nodes, 2 + listed.size());
}

}  // namespace
}  // namespace dravik::filesystem
