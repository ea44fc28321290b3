// The tree's tables on their own: inode numbering, directory snapshots,
// handle slots, remote paths.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <span>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "filesystem/memfs.hpp"

namespace dravik::filesystem {
namespace {

// Builds a node without placing it in a table. The parent goes in as a plain pointer, so this call
// passes no ownership of it; the tests keep their parents in local variables while the children
// are in use.
SharedNode node(const SharedNode& parent, std::string name, InodeNumber ino, bool is_directory = true) {
  NodeAttributes attr;
  attr.ino = ino;
  attr.mode = is_directory ? kDirectoryMode : kFileMode;
  attr.nlink = 1;
  return std::make_shared<Node>(parent.get(), std::move(name), attr, is_directory);
}

TEST(InodeTable, NumbersAreHandedOutInOrderFromOneAndShowOncePlaced) {
  InodeTable table;
  EXPECT_EQ(table.next_ino(), 1u);
  EXPECT_EQ(table.get(1).error().errno_value, ENOENT);
  // reserve returns the first number of the block it sets aside and moves the counter past it,
  // here from 1 to 2.
  EXPECT_EQ(table.reserve(1), 1u);
  auto root = node(nullptr, "", 1);
  // place takes no number: the node's own ino decides where it goes, so it must lie in a block
  // reserved before.
  table.place(std::span(&root, 1));
  // Numbers for several nodes at once; none shows before it is placed.
  EXPECT_EQ(table.reserve(4), 2u);
  EXPECT_EQ(table.next_ino(), 6u);
  EXPECT_EQ(table.get(3).error().errno_value, ENOENT);
  std::vector<SharedNode> nodes;
  for (InodeNumber ino = 2; ino <= 5; ++ino) nodes.push_back(node(root, "n" + std::to_string(ino), ino));
  table.place(nodes);
  ASSERT_TRUE(table.get(3).has_value());
  EXPECT_EQ((*table.get(3))->ino(), 3u);
  EXPECT_EQ((*table.get(1))->ino(), 1u);
  // Both ends of the range: 0 lies below the first number, and 6 is the next one, not yet
  // reserved.
  EXPECT_EQ(table.get(0).error().errno_value, ENOENT);
  EXPECT_EQ(table.get(6).error().errno_value, ENOENT);
}

// Flattens records to tuples of inode, offset, type and name, so that whole records can be
// compared in one expectation.
std::vector<std::tuple<InodeNumber, std::uint64_t, std::uint32_t, std::string>> rows(
    const std::vector<fuse::SharedDirectoryEntry>& entries) {
  std::vector<std::tuple<InodeNumber, std::uint64_t, std::uint32_t, std::string>> out;
  for (const auto& e : entries) out.emplace_back(e->ino(), e->offset(), e->type(), std::string(e->name()));
  return out;
}

// A listing of the names given, sorted as the tree keeps it.
SharedListing listing_of(const SharedNode& parent, std::vector<std::pair<std::string, InodeNumber>> names) {
  auto listing = std::make_shared<Listing>();
  // Pairs compare by name first, so the children end up in name order whatever order the test
  // gives them in.
  std::sort(names.begin(), names.end());
  for (auto& [name, ino] : names) listing->children.push_back(node(parent, name, ino, false));
  return listing;
}

TEST(CollectEntries, RootDotDotIsTheRootAndChildrenFollowWithOffsetsFromThree) {
  auto root = node(nullptr, "", 1);
  // The first number becomes the inode of "." and the second that of "..". The root is its own
  // parent, so both are 1. Type 4 is a directory.
  auto empty = rows(DirHandle{1, 1, std::make_shared<const Listing>()}.collect_entries());
  EXPECT_EQ(empty, (decltype(empty){{1, 1, 4, "."}, {1, 2, 4, ".."}}));

  auto docs = node(root, "docs", 7);
  auto listing = listing_of(docs, {{"a.txt", 8}, {"b", 9}, {"c d", 10}});
  auto listed = rows(DirHandle{7, 1, listing}.collect_entries());
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], std::make_tuple(7u, 1u, 4u, std::string(".")));
  EXPECT_EQ(listed[1], std::make_tuple(1u, 2u, 4u, std::string("..")));
  std::set<std::string> names;
  for (std::size_t i = 2; i < listed.size(); ++i) {
    EXPECT_EQ(std::get<1>(listed[i]), i + 1);  // offset = position + 1
    EXPECT_EQ(std::get<2>(listed[i]), 0u);     // children have type unknown
    names.insert(std::get<3>(listed[i]));
    ASSERT_NE(listing->find(std::get<3>(listed[i])), nullptr);
    EXPECT_EQ((*listing->find(std::get<3>(listed[i])))->ino(), std::get<0>(listed[i]));
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b", "c d"}));
  // "c" is only the start of "c d", so this shows that find matches whole names. "zzz" sorts after
  // the last child, where a search runs off the end.
  EXPECT_EQ(listing->find("c"), nullptr);
  EXPECT_EQ(listing->find("zzz"), nullptr);
}

TEST(CollectEntries, RecordsHaveTheKernelLayoutPaddedToEightBytes) {
  auto dir = node(nullptr, "", 5);
  auto entries = DirHandle{5, 1, listing_of(dir, {{"abc", 6}})}.collect_entries();
  // 24 bytes of header, then the name, zero-padded to a multiple of 8.
  EXPECT_EQ(entries[0]->size(), 32u);  // "."
  EXPECT_EQ(entries[2]->size(), 32u);  // "abc"
  auto bytes = entries[2]->bytes();
  std::uint64_t ino;
  std::uint64_t off;
  std::uint32_t namelen;
  std::uint32_t type;
  // memcpy reads each field out of the raw bytes without any demand on their alignment. The fields
  // sit at 0, 8, 16 and 20, as in fuse_dirent.
  std::memcpy(&ino, bytes.data(), 8);
  std::memcpy(&off, bytes.data() + 8, 8);
  std::memcpy(&namelen, bytes.data() + 16, 4);
  std::memcpy(&type, bytes.data() + 20, 4);
  EXPECT_EQ(ino, 6u);
  EXPECT_EQ(off, 3u);
  EXPECT_EQ(namelen, 3u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(std::memcmp(bytes.data() + 24, "abc", 3), 0);
  // The five bytes after "abc" must be zero, since the whole record is sent, padding included.
  for (std::size_t i = 27; i < 32; ++i) EXPECT_EQ(bytes[i], std::byte{0});
}

TEST(DirHandleTable, MostRecentlyFreedSlotIsReusedFirst) {
  DirHandleTable table;
  auto handle = [] { return std::make_shared<const DirHandle>(DirHandle{1, 1, std::make_shared<const Listing>()}); };
  EXPECT_EQ(table.insert(handle()), 0u);
  EXPECT_EQ(table.insert(handle()), 1u);
  EXPECT_EQ(table.insert(handle()), 2u);
  // Freed slots form a stack: 0 goes in, then 2, so 2 comes out first and then 0. With the stack
  // empty the table grows, to 3.
  EXPECT_TRUE(table.remove(0));
  EXPECT_TRUE(table.remove(2));
  EXPECT_EQ(table.get(2), nullptr);
  EXPECT_EQ(table.insert(handle()), 2u);
  EXPECT_EQ(table.insert(handle()), 0u);
  EXPECT_EQ(table.insert(handle()), 3u);
  EXPECT_FALSE(table.remove(99));
  EXPECT_TRUE(table.remove(1));
  EXPECT_FALSE(table.remove(1));  // freed once only: no slot handed out twice
  EXPECT_EQ(table.insert(handle()), 1u);
  // Slot 1 came back once, so the next insert has to grow the table to 4. A second entry for 1
  // would have given two handles the same number.
  EXPECT_EQ(table.insert(handle()), 4u);
}

// A node's remote path comes from its parents and names alone.
TEST(RemotePath, BuiltFromParentsAndNames) {
  auto root = node(nullptr, "", 1);
  auto docs = node(root, "docs", 2);
  auto img = node(docs, "img", 3);
  auto file = node(img, "a b.png", 4, false);
  EXPECT_EQ(root->remote_path(), "/");
  EXPECT_EQ(docs->remote_path(), "/docs");
  EXPECT_EQ(img->remote_path(), "/docs/img");
  // The space stays as it is: any encoding for a URL has to happen after this point.
  EXPECT_EQ(file->remote_path(), "/docs/img/a b.png");
  // A child of the root gets one slash, not two, although the root's own path is already "/".
  EXPECT_EQ(node(root, "a.txt", 5, false)->remote_path(), "/a.txt");
}

TEST(JoinPath, RootAndNestedDirectories) {
  EXPECT_EQ(join_path("/", "docs"), "/docs");
  EXPECT_EQ(join_path("/docs", "img"), "/docs/img");
  EXPECT_EQ(join_path("/docs/img", "a b.png"), "/docs/img/a b.png");
}

}  // namespace
}  // namespace dravik::filesystem
