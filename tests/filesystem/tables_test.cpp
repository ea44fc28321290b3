// The tree's tables on their own: inode numbering, directory snapshots,
// handle slots, file records.
#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "filesystem/memfs.hpp"

namespace dravik::filesystem {
namespace {

Inode directory_inode(InodeNumber ino, std::optional<InodeNumber> parent) {
  Inode inode;
  inode.attr.ino = ino;
  inode.attr.mode = kDirectoryMode;
  inode.attr.nlink = 1;
  inode.directory = std::make_unique<Directory>();
  inode.directory->parent = parent;
  return inode;
}

TEST(InodeTable, NumbersAreHandedOutInInsertionOrderFromOne) {
  InodeTable table;
  EXPECT_EQ(table.next_ino(), 1u);
  EXPECT_EQ(table.get(1).error().errno_value, ENOENT);
  for (InodeNumber expected = 1; expected <= 5; ++expected) {
    VacantEntry entry = table.vacant_entry();
    EXPECT_EQ(entry.ino(), expected);
    entry.insert(directory_inode(expected, std::nullopt));
    EXPECT_EQ(table.next_ino(), expected + 1);  // always exactly one step
  }
  ASSERT_TRUE(table.get(3).has_value());
  EXPECT_EQ((*table.get(3))->inode.attr.ino, 3u);
  EXPECT_EQ(table.get(0).error().errno_value, ENOENT);
  EXPECT_EQ(table.get(6).error().errno_value, ENOENT);
}

std::vector<std::tuple<InodeNumber, std::uint64_t, std::uint32_t, std::string>> rows(
    const std::vector<fuse::SharedDirectoryEntry>& entries) {
  std::vector<std::tuple<InodeNumber, std::uint64_t, std::uint32_t, std::string>> out;
  for (const auto& e : entries) out.emplace_back(e->ino(), e->offset(), e->type(), std::string(e->name()));
  return out;
}

TEST(CollectEntries, RootDotDotIsTheRootAndChildrenFollowWithOffsetsFromThree) {
  Inode root = directory_inode(1, std::nullopt);
  root.attr.nlink = 2;
  auto empty = rows(root.directory->collect_entries(root.attr));
  EXPECT_EQ(empty, (decltype(empty){{1, 1, 4, "."}, {1, 2, 4, ".."}}));

  Inode docs = directory_inode(7, 1);
  docs.directory->children = {{"a.txt", 8}, {"b", 9}, {"c d", 10}};
  auto listed = rows(docs.directory->collect_entries(docs.attr));
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], std::make_tuple(7u, 1u, 4u, std::string(".")));
  EXPECT_EQ(listed[1], std::make_tuple(1u, 2u, 4u, std::string("..")));
  std::set<std::string> names;
  for (std::size_t i = 2; i < listed.size(); ++i) {
    EXPECT_EQ(std::get<1>(listed[i]), i + 1);  // offset = position + 1
    EXPECT_EQ(std::get<2>(listed[i]), 0u);     // children have type unknown
    names.insert(std::get<3>(listed[i]));
    EXPECT_EQ(docs.directory->children.at(std::get<3>(listed[i])), std::get<0>(listed[i]));
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b", "c d"}));
}

TEST(CollectEntries, RecordsHaveTheKernelLayoutPaddedToEightBytes) {
  Inode dir = directory_inode(5, 1);
  dir.directory->children = {{"abc", 6}};
  auto entries = dir.directory->collect_entries(dir.attr);
  // 24 bytes of header, then the name, zero-padded to a multiple of 8.
  EXPECT_EQ(entries[0]->size(), 32u);  // "."
  EXPECT_EQ(entries[2]->size(), 32u);  // "abc"
  auto bytes = entries[2]->bytes();
  std::uint64_t ino;
  std::uint64_t off;
  std::uint32_t namelen;
  std::uint32_t type;
  std::memcpy(&ino, bytes.data(), 8);
  std::memcpy(&off, bytes.data() + 8, 8);
  std::memcpy(&namelen, bytes.data() + 16, 4);
  std::memcpy(&type, bytes.data() + 20, 4);
  EXPECT_EQ(ino, 6u);
  EXPECT_EQ(off, 3u);
  EXPECT_EQ(namelen, 3u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(std::memcmp(bytes.data() + 24, "abc", 3), 0);
  for (std::size_t i = 27; i < 32; ++i) EXPECT_EQ(bytes[i], std::byte{0});
}

TEST(DirHandleTable, MostRecentlyFreedSlotIsReusedFirst) {
  DirHandleTable table;
  auto handle = [] { return std::make_shared<DirHandle>(std::vector<fuse::SharedDirectoryEntry>{}); };
  EXPECT_EQ(table.insert(handle()), 0u);
  EXPECT_EQ(table.insert(handle()), 1u);
  EXPECT_EQ(table.insert(handle()), 2u);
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
  EXPECT_EQ(table.insert(handle()), 4u);
}

TEST(Files, FindsEachFileByItsInodeNumber) {
  Files files;
  files.append(RemoteFile{1, 2, "/a.txt"});
  files.append(RemoteFile{3, 4, "/docs/b c.txt"});
  ASSERT_NE(files.find(4), nullptr);
  EXPECT_EQ(files.find(4)->path, "/docs/b c.txt");
  EXPECT_EQ(files.find(2)->parent, 1u);
  EXPECT_EQ(files.find(3), nullptr);
}

TEST(JoinPath, RootAndNestedDirectories) {
  EXPECT_EQ(join_path("/", "docs"), "/docs");
  EXPECT_EQ(join_path("/docs", "img"), "/docs/img");
  EXPECT_EQ(join_path("/docs/img", "a b.png"), "/docs/img/a b.png");
}

}  // namespace
}  // namespace dravik::filesystem
