// What the tree keeps, and for how long. A node stays while something
// holds it: its directory's current listing, the kernel (a lookup it has
// not forgotten, an open handle), a handle's snapshot, a request in
// flight. FORGET gives the kernel's lookups back; a node the kernel no
// longer holds and no listing names is freed, and a directory nothing
// reaches lets go of its listing, so that its children (which hold it)
// can go too.
//
// Above the metadata budget, the listings of the directories used least
// recently are dropped, but for the names the kernel holds (their numbers
// must stay good), and listed again at their next use. Never the root's,
// never an open directory's, never one a request is using this very moment
// (DirectoryUse: a lookup between its listing and the search of it would
// miss).
#include <malloc.h>

#include <algorithm>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

namespace {

using log::kFilesystem;

bool listed_by_parent(const Node& node) {
  const Node* parent = node.parent();
  if (parent == nullptr) return true;  // the root
  const SharedListing listing = parent->listing();
  const SharedNode* found = listing->find(node.name());
  return found != nullptr && found->get() == &node;
}

}  // namespace

void MemFS::forget(InodeNumber ino, std::uint64_t count) {
  // The kernel's own hold of the root is not one of the lookups counted.
  if (ino == kRootInode) return;
  auto node = tree_->inodes().get(ino);
  if (!node) return;  // a number the kernel no longer had any lookup of
  // Held until the node has let go of what it holds.
  if (SharedNode hold = (*node)->forget(count)) let_go(*node);
}

void MemFS::let_go(const SharedNode& node) const {
  if (node->is_directory() && !listed_by_parent(*node)) let_go_unlisted(node);
}

void MemFS::let_go_unlisted(SharedNode node) const {
  // A directory's unheld subdirectories go with its listing, and theirs
  // after them: a loop, not a recursion, whatever the depth.
  std::vector<SharedNode> pending{std::move(node)};
  std::int64_t freed = 0;
  while (!pending.empty()) {
    const SharedNode directory = std::move(pending.back());
    pending.pop_back();
    if (!directory->is_directory()) continue;
    const SharedListing listing = directory->retire(freed);
    if (!listing) continue;  // held, or retired already
    for (const SharedNode& child : listing->children) {
      if (child->is_directory() && !child->held()) pending.push_back(child);
    }
  }
  tree_->count_bytes(-freed);
}

void MemFS::keep_within_budget() {
  if (budget_ == 0) return;
  const std::uint64_t bytes = tree_->bytes();
  if (bytes <= budget_) {
    // Back within it (the kernel forgot names, listings went): the next
    // time above it drops again at once.
    if (next_trim_.load(std::memory_order_relaxed) != 0) next_trim_.store(0, std::memory_order_relaxed);
    return;
  }
  if (bytes <= next_trim_.load(std::memory_order_relaxed)) return;
  std::unique_lock trimming(trimming_, std::try_to_lock);
  if (!trimming) return;  // another listing drops them already
  if (!budget_reached_.exchange(true, std::memory_order_relaxed)) {
    log::info(kFilesystem,
              "metadata budget reached: dropping listings of unused directories; raise max_metadata_mb to keep more");
  }
  struct Candidate {
    std::int64_t used;
    SharedNode directory;
  };
  std::vector<Candidate> candidates;
  for (SharedNode& directory : tree_->directories()) {
    if (directory == root_ || directory->open_handles() || directory->listing()->children.empty()) continue;
    const std::int64_t used = directory->directory().used.load(std::memory_order_relaxed);
    candidates.push_back(Candidate{used, std::move(directory)});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  // Down to seven eighths of the budget, so that each listing after it
  // does not drop one more.
  const std::uint64_t target = budget_ - budget_ / 8;
  for (const Candidate& candidate : candidates) {
    if (tree_->bytes() <= target) break;
    drop_listing(candidate.directory);
  }
  candidates.clear();
  // What is left above the budget is in use or held by the kernel: the
  // next drop waits until the tree has grown by a sixteenth of the budget
  // beyond it, rather than searching every directory at every listing.
  next_trim_.store(tree_->bytes() + budget_ / 16, std::memory_order_relaxed);
  // The nodes freed lie among those that stay; hand the pages they leave
  // back instead of keeping them resident.
  ::malloc_trim(0);
}

void MemFS::drop_listing(const SharedNode& directory) const {
  // One being listed now is about to be used.
  auto fetching = directory->directory().fetch.try_lock();
  if (!fetching) return;
  const SharedListing old = directory->listing();
  auto kept = std::make_shared<Listing>();
  std::vector<SharedNode> left;
  for (const SharedNode& child : old->children) {
    if (child->held()) {
      if (child->is_directory()) kept->subdirectories.push_back(static_cast<std::uint32_t>(kept->children.size()));
      kept->children.push_back(child);
    } else if (child->is_directory()) {
      left.push_back(child);
    }
  }
  if (kept->children.size() == old->children.size()) return;
  kept->children.shrink_to_fit();
  kept->subdirectories.shrink_to_fit();
  const auto dropped = directory->drop_listing(std::move(kept));
  if (!dropped) return;  // in use
  tree_->count_bytes(*dropped);
  tree_->count_dropped();
  log::debug(kFilesystem, "keep_within_budget: Dropped the listing of {}", log::lazily_quoted(directory->remote_path()));
  for (SharedNode& child : left) let_go_unlisted(std::move(child));
}

}  // namespace dravik::filesystem
