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
#include "filesystem/tree.hpp"

namespace dravik::filesystem {
namespace {

SharedNode node(const SharedNode& parent, std::string name, InodeNumber ino, bool is_directory = true) {
  NodeAttributes attr;
  attr.ino = ino;
  return Node::make(parent, std::move(name), attr, is_directory);
}

// A tree's root, numbered in it.
SharedNode root_of(const std::shared_ptr<Tree>& tree) {
  NodeAttributes attr;
  attr.ino = tree->inodes().take(1).front();
  SharedNode root = Node::make(nullptr, "", attr, true, tree);
  tree->add(std::span(&root, 1));
  return root;
}

std::vector<SharedNode> children_of(const std::shared_ptr<Tree>& tree, const SharedNode& parent, std::size_t count) {
  std::vector<SharedNode> nodes;
  for (InodeNumber ino : tree->inodes().take(count)) nodes.push_back(node(parent, "n" + std::to_string(ino), ino, false));
  tree->add(nodes);
  return nodes;
}

TEST(InodeTable, NumbersAreHandedOutInOrderFromOneAndShowOncePlaced) {
  auto tree = std::make_shared<Tree>();
  InodeTable& table = tree->inodes();
  EXPECT_EQ(table.next_ino(), 1u);
  EXPECT_EQ(table.get(1).error().errno_value, ENOENT);
  auto root = root_of(tree);
  EXPECT_EQ(root->ino(), 1u);
  // Numbers for several nodes at once; none shows before it is placed.
  const auto numbers = table.take(4);
  EXPECT_EQ(numbers, (std::vector<InodeNumber>{2, 3, 4, 5}));
  EXPECT_EQ(table.next_ino(), 6u);
  EXPECT_EQ(table.get(3).error().errno_value, ENOENT);
  std::vector<SharedNode> nodes;
  for (InodeNumber ino : numbers) nodes.push_back(node(root, "n" + std::to_string(ino), ino));
  tree->add(nodes);
  ASSERT_TRUE(table.get(3).has_value());
  EXPECT_EQ((*table.get(3))->ino(), 3u);
  EXPECT_EQ((*table.get(1))->ino(), 1u);
  EXPECT_EQ(table.get(0).error().errno_value, ENOENT);
  EXPECT_EQ(table.get(6).error().errno_value, ENOENT);
  EXPECT_EQ(tree->figures().nodes, 5u);
}

// A node is freed with its last reference; its place comes back with a
// number it never had, so the old number finds nothing, ever.
TEST(InodeTable, AFreedNodesNumberIsNeverHandedOutAgain) {
  auto tree = std::make_shared<Tree>();
  auto root = root_of(tree);
  auto nodes = children_of(tree, root, 3);  // 2, 3, 4
  const std::uint64_t bytes = tree->bytes();
  nodes[1].reset();
  EXPECT_EQ(tree->inodes().get(3).error().errno_value, ENOENT);
  EXPECT_EQ(tree->figures().nodes, 3u);
  EXPECT_LT(tree->bytes(), bytes);
  const InodeNumber again = (InodeNumber{1} << 32) | 3;
  EXPECT_EQ(tree->inodes().next_ino(), again);
  auto later = children_of(tree, root, 2);
  EXPECT_EQ(later[0]->ino(), again);
  EXPECT_EQ(later[1]->ino(), 5u);
  EXPECT_EQ(tree->inodes().get(3).error().errno_value, ENOENT);
  EXPECT_EQ((*tree->inodes().get(again)).get(), later[0].get());
  // Freed again, the place's next number is another still.
  later[0].reset();
  EXPECT_EQ(tree->inodes().next_ino(), (InodeNumber{2} << 32) | 3);
  EXPECT_EQ(tree->inodes().get(again).error().errno_value, ENOENT);
}

// Each node holds its parent: a chain far deeper than a thread's stack
// would take by recursion is freed whole once its last node goes.
TEST(Tree, ADeepChainIsFreedOneNodeAfterAnother) {
  auto tree = std::make_shared<Tree>();
  SharedNode deepest = root_of(tree);
  constexpr std::size_t kDepth = 200000;
  for (std::size_t level = 0; level < kDepth; ++level) {
    NodeAttributes attr;
    attr.ino = tree->inodes().take(1).front();
    SharedNode below = Node::make(deepest, "d", attr, true);
    tree->add(std::span(&below, 1));
    deepest = std::move(below);
  }
  EXPECT_EQ(tree->figures().nodes, kDepth + 1);
  deepest.reset();
  EXPECT_EQ(tree->figures().nodes, 0u);
  EXPECT_EQ(tree->bytes(), 0u);
  EXPECT_TRUE(tree->directories().empty());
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
  auto handle = [] { return std::make_shared<const DirHandle>(DirHandle{1, 1, std::make_shared<const Listing>(), nullptr}); };
  EXPECT_EQ(table.insert(handle()), 0u);
  EXPECT_EQ(table.insert(handle()), 1u);
  EXPECT_EQ(table.insert(handle()), 2u);
  EXPECT_TRUE(table.take(0));
  EXPECT_TRUE(table.take(2));
  EXPECT_EQ(table.get(2), nullptr);
  EXPECT_EQ(table.insert(handle()), 2u);
  EXPECT_EQ(table.insert(handle()), 0u);
  EXPECT_EQ(table.insert(handle()), 3u);
  EXPECT_FALSE(table.take(99));
  EXPECT_TRUE(table.take(1));
  EXPECT_FALSE(table.take(1));  // freed once only: no slot handed out twice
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
