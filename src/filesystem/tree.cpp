// The inode table, the tree's directories and figures, and the freeing of
// nodes.
#include "filesystem/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>

namespace dravik::filesystem {

FsResult<SharedNode> InodeTable::get(InodeNumber ino) const {
  const InodeNumber place = ino & kPlace;
  std::shared_lock lock(mutex_);
  if (place == 0 || place >= places_.size()) return std::unexpected(FsError::from_errno(ENOENT));
  Node* node = places_[place];
  // A node being freed still has its place until the freeing takes it,
  // under the exclusive lock; it is not taken again.
  if (node == nullptr || node->ino() != ino || !node->try_retain()) {
    return std::unexpected(FsError::from_errno(ENOENT));
  }
  return SharedNode::adopt(node);
}

InodeNumber InodeTable::next_ino() const {
  std::shared_lock lock(mutex_);
  return freed_.empty() ? places_.size() : freed_.back();
}

std::vector<InodeNumber> InodeTable::take(std::size_t count) {
  std::vector<InodeNumber> numbers;
  numbers.reserve(count);
  std::unique_lock lock(mutex_);
  while (numbers.size() < count && !freed_.empty()) {
    numbers.push_back(freed_.back());
    freed_.pop_back();
  }
  // The rest are new places, in order.
  const std::size_t first = places_.size();
  const std::size_t more = count - numbers.size();
  places_.resize(first + more, nullptr);
  for (std::size_t i = 0; i < more; ++i) numbers.push_back(first + i);
  return numbers;
}

void InodeTable::place(std::span<const SharedNode> nodes) {
  std::unique_lock lock(mutex_);
  for (const SharedNode& node : nodes) places_[node->ino() & kPlace] = node.get();
  placed_ += nodes.size();
}

std::vector<SharedNode> InodeTable::nodes() const {
  std::vector<SharedNode> found;
  std::shared_lock lock(mutex_);
  found.reserve(placed_);
  for (Node* node : places_) {
    if (node != nullptr && node->try_retain()) found.push_back(SharedNode::adopt(node));
  }
  return found;
}

void InodeTable::free(std::span<Node* const> nodes) {
  std::unique_lock lock(mutex_);
  for (Node* node : nodes) {
    const InodeNumber place = node->ino() & kPlace;
    if (place == 0 || place >= places_.size() || places_[place] != node) continue;
    places_[place] = nullptr;
    --placed_;
    // A place whose count would wrap is not given out again: its next
    // number would be one it had.
    if ((node->ino() >> 32) < kPlace) freed_.push_back(node->ino() + kGeneration);
  }
}

std::size_t InodeTable::size() const {
  std::shared_lock lock(mutex_);
  return placed_;
}

void Tree::enlist(std::span<const SharedNode> directories) {
  std::lock_guard lock(directories_mutex_);
  for (const SharedNode& directory : directories) {
    directory->directory().registered = directories_.size();
    directories_.push_back(directory.get());
  }
}

std::vector<SharedNode> Tree::directories() const {
  std::vector<SharedNode> found;
  std::lock_guard lock(directories_mutex_);
  found.reserve(directories_.size());
  // A directory being freed is still listed until remove() takes it, under
  // this lock.
  for (Node* directory : directories_) {
    if (directory->try_retain()) found.push_back(SharedNode::adopt(directory));
  }
  return found;
}

void Tree::add(std::span<const SharedNode> nodes) {
  std::int64_t bytes = 0;
  std::vector<SharedNode> directories;
  for (const SharedNode& node : nodes) {
    node->placed_ = true;
    bytes += static_cast<std::int64_t>(node->bytes());
    if (node->is_directory()) directories.push_back(node);
  }
  inodes_.place(nodes);
  if (!directories.empty()) enlist(directories);
  count_bytes(bytes);
}

void Tree::remove(std::span<Node* const> nodes) {
  std::int64_t bytes = 0;
  bool directories = false;
  for (Node* node : nodes) {
    if (!node->placed_) continue;
    bytes += static_cast<std::int64_t>(node->bytes());
    if (node->is_directory()) {
      directories = true;
      // Its listing goes with it: no handle can share it, a handle holds
      // its directory.
      bytes += node->directory().listing_bytes;
    }
  }
  inodes_.free(nodes);
  if (directories) {
    std::lock_guard lock(directories_mutex_);
    for (Node* node : nodes) {
      if (!node->placed_ || !node->is_directory()) continue;
      const std::size_t at = node->directory().registered;
      if (at >= directories_.size() || directories_[at] != node) continue;
      directories_[at] = directories_.back();
      directories_[at]->directory().registered = at;
      directories_.pop_back();
    }
  }
  count_bytes(-bytes);
}

std::uint64_t Tree::bytes() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, bytes_.load(std::memory_order_relaxed)));
}

TreeFigures Tree::figures() const {
  return TreeFigures{
      .nodes = inodes_.size(),
      .held = static_cast<std::uint64_t>(std::max<std::int64_t>(0, held_.load(std::memory_order_relaxed))),
      .bytes = bytes(),
      .listings_dropped = dropped_.load(std::memory_order_relaxed),
  };
}

bool Node::try_retain() noexcept {
  std::uint32_t refs = refs_.load(std::memory_order_relaxed);
  while (refs != 0) {
    if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
  return false;
}

namespace {

// The nodes whose last reference went while this thread was already
// freeing: freeing a node releases its parent and its listing's children,
// and a chain of them would otherwise recurse once per node.
thread_local std::vector<Node*>* freeing = nullptr;

}  // namespace

void Node::release(Node* node) noexcept {
  if (node->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (freeing != nullptr) {
    freeing->push_back(node);
    return;
  }
  std::vector<Node*> round{node};
  std::vector<Node*> next;
  freeing = &next;
  while (!round.empty()) {
    // A round's nodes leave their tree together (one hold of each lock),
    // then are deleted; what they alone held comes in the next round. The
    // tree is kept alive for the round: the root's state may hold the
    // last share of it.
    std::sort(round.begin(), round.end(), [](Node* a, Node* b) { return std::less<>{}(a->tree(), b->tree()); });
    std::vector<std::shared_ptr<Tree>> trees;
    for (auto begin = round.begin(); begin != round.end();) {
      Tree* owner = (*begin)->tree();
      auto end = std::find_if(begin, round.end(), [owner](Node* gone) { return gone->tree() != owner; });
      if (owner != nullptr) {
        trees.push_back((*begin)->shared_tree());
        owner->remove(std::span<Node* const>(&*begin, static_cast<std::size_t>(end - begin)));
      }
      begin = end;
    }
    for (Node* gone : round) delete gone;
    trees.clear();
    round.swap(next);
    next.clear();
  }
  freeing = nullptr;
}

}  // namespace dravik::filesystem
