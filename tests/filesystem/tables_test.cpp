// The tree's tables on their own: inode numbering, directory snapshots,
// handle slots, remote paths.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "filesystem/memfs.hpp"

namespace dravik::filesystem {
namespace {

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
  EXPECT_EQ(table.reserve(1), 1u);
  auto root = node(nullptr, "", 1);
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
  EXPECT_EQ(table.get(0).error().errno_value, ENOENT);
  EXPECT_EQ(table.get(6).error().errno_value, ENOENT);
}

// A listing of the names given (true: a directory), sorted as the tree
// keeps it.
SharedListing listing_of(const SharedNode& parent, std::vector<std::pair<std::string, bool>> names) {
  auto listing = std::make_shared<Listing>();
  std::sort(names.begin(), names.end());
  InodeNumber ino = 10;
  for (auto& [name, is_directory] : names) {
    if (is_directory) listing->subdirectories.push_back(static_cast<std::uint32_t>(listing->children.size()));
    listing->children.push_back(node(parent, name, ino++, is_directory));
  }
  return listing;
}

// Names are found bytewise; a traversal's steps are counted among the
// subdirectories only, and only for the nodes the listing holds.
TEST(Listing, FindsNamesAndRanksSubdirectories) {
  auto root = node(nullptr, "", 1);
  auto listing = listing_of(root, {{"c", true}, {"a", true}, {"b.txt", false}, {"d", true}, {"C", false}});
  ASSERT_NE(listing->find("b.txt"), nullptr);
  EXPECT_EQ((*listing->find("b.txt"))->name(), "b.txt");
  EXPECT_EQ(listing->find("B.txt"), nullptr);
  EXPECT_EQ(listing->find("zzz"), nullptr);
  EXPECT_EQ(listing->find(""), nullptr);
  struct Case {
    const char* name;
    std::optional<std::uint32_t> rank;
  };
  for (const Case& c : {Case{"a", 0}, Case{"c", 1}, Case{"d", 2}, Case{"b.txt", std::nullopt}, Case{"C", std::nullopt}}) {
    EXPECT_EQ(listing->rank_of(**listing->find(c.name)), c.rank) << c.name;
  }
  // A node of the same name that the listing does not hold (a directory
  // listed again) has no rank in it.
  EXPECT_EQ(listing->rank_of(*node(root, "c", 99)), std::nullopt);
}

TEST(DirHandleTable, MostRecentlyFreedSlotIsReusedFirst) {
  DirHandleTable table;
  auto handle = [] { return std::make_shared<const DirHandle>(DirHandle{1, 1, std::make_shared<const Listing>()}); };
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

// A node's remote path comes from its parents and names alone.
TEST(RemotePath, BuiltFromParentsAndNames) {
  auto root = node(nullptr, "", 1);
  auto docs = node(root, "docs", 2);
  auto img = node(docs, "img", 3);
  auto file = node(img, "a b.png", 4, false);
  EXPECT_EQ(root->remote_path(), "/");
  EXPECT_EQ(docs->remote_path(), "/docs");
  EXPECT_EQ(img->remote_path(), "/docs/img");
  EXPECT_EQ(file->remote_path(), "/docs/img/a b.png");
  EXPECT_EQ(node(root, "a.txt", 5, false)->remote_path(), "/a.txt");
}

TEST(JoinPath, RootAndNestedDirectories) {
  EXPECT_EQ(join_path("/", "docs"), "/docs");
  EXPECT_EQ(join_path("/docs", "img"), "/docs/img");
  EXPECT_EQ(join_path("/docs/img", "a b.png"), "/docs/img/a b.png");
}

}  // namespace
}  // namespace dravik::filesystem
