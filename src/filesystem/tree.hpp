// The tree's tables: nodes by inode number, the directories (for the
// metadata budget), and the figures of what the tree holds.
//
// An inode number is a place in the table (its low 32 bits) and how many
// nodes that place has had before (the high 32 bits). A freed node's place
// goes to a later node with the next count, so a number never names two
// nodes: one the kernel still held (had a count gone wrong) would find
// nothing rather than another file. A tree that never frees a node numbers
// them 1, 2, 3, ... in the order they were made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "filesystem/fs_error.hpp"
#include "filesystem/node.hpp"

namespace dravik::filesystem {

class InodeTable {
 public:
  // The node with that number, or ENOENT (no such node, or it is being
  // freed).
  FsResult<SharedNode> get(InodeNumber ino) const;
  // The number the next node gets.
  InodeNumber next_ino() const;
  // Numbers for `count` new nodes; they find nothing (ENOENT) until placed,
  // so nodes can be built without the lock.
  std::vector<InodeNumber> take(std::size_t count);
  void place(std::span<const SharedNode> nodes);
  // Every node in the table now.
  std::vector<SharedNode> nodes() const;
  // Nodes being freed give their places up.
  void free(std::span<Node* const> nodes);
  std::size_t size() const;  // nodes placed and not freed

 private:
  static constexpr InodeNumber kPlace = 0xffffffffu;
  static constexpr InodeNumber kGeneration = InodeNumber{1} << 32;

  mutable std::shared_mutex mutex_;
  std::deque<Node*> places_ = std::deque<Node*>(1, nullptr);  // place 0 is no number
  std::vector<InodeNumber> freed_;  // the next number of each freed place
  std::size_t placed_ = 0;
};

// What the tree holds, for the statistics.
struct TreeFigures {
  std::uint64_t nodes = 0;             // in the tree
  std::uint64_t held = 0;              // of those, held by the kernel (lookups or open handles)
  std::uint64_t bytes = 0;             // the tree's memory: nodes, names, listings, table places
  std::uint64_t listings_dropped = 0;  // by the metadata budget
};

class Tree {
 public:
  InodeTable& inodes() { return inodes_; }
  const InodeTable& inodes() const { return inodes_; }
  // The listing of every directory never listed.
  const SharedListing& empty_listing() const { return empty_; }

  // Directories, so that the budget can find the unused ones.
  void enlist(std::span<const SharedNode> directories);
  // The directories in the tree now.
  std::vector<SharedNode> directories() const;

  // Nodes made: their numbers are placed, their memory counted.
  void add(std::span<const SharedNode> nodes);
  // Nodes being freed: their numbers, places and memory go.
  void remove(std::span<Node* const> nodes);

  void count_bytes(std::int64_t delta) { bytes_.fetch_add(delta, std::memory_order_relaxed); }
  void count_held(std::int64_t delta) { held_.fetch_add(delta, std::memory_order_relaxed); }
  void count_dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t bytes() const;
  TreeFigures figures() const;

 private:
  InodeTable inodes_;
  SharedListing empty_ = std::make_shared<const Listing>();
  mutable std::mutex directories_mutex_;
  std::vector<Node*> directories_;
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> held_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace dravik::filesystem
