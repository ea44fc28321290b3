// The nodes of the tree and what holds them.
//
// A node counts its references itself (SharedNode is 8 bytes and there is
// no control block beside the node): what the tree holds of a million files
// is a million nodes and their listings' slots, nothing else. A node holds
// its parent, so a path can always be walked up; a directory's current
// listing holds its children. That is a cycle, which the tree breaks when
// nothing can reach the directory any more (MemFS::let_go): no listing
// names it, the kernel holds none of its lookups, no handle is open on it.
// The kernel's hold is one reference, taken at its first lookup (or open)
// and given back when FORGET (or RELEASE) ends the last one.
//
// Releasing the last reference frees the node at once, and what it alone
// held with it; a deep chain is freed one node after another, never by
// recursion.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/version_stamp.hpp"
#include "filesystem/version_check.hpp"
#include "fuse_session/types.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/spin_lock.hpp"

namespace dravik::filesystem {

using InodeNumber = std::uint64_t;
inline constexpr InodeNumber kRootInode = 1;

inline constexpr std::uint32_t kDirectoryMode = 0040755;
inline constexpr std::uint32_t kFileMode = 0100444;

struct NodeAccess;

// What a node reports. Blocks, access and change times are 0 for every
// node of this filesystem, and the owner is the same for all, so the tree
// keeps only what can differ and builds the kernel's full record when it
// replies.
struct NodeAttributes {
  InodeNumber ino = 0;
  std::uint64_t size = 0;
  fuse::Timestamp mtime;
  std::uint32_t mode = 0;  // kDirectoryMode or kFileMode; the umask applies when shown
  std::uint32_t nlink = 0;

  fuse::FileAttributes to_fuse(const NodeAccess& access) const;
};

class Node;
class Tree;

// A counted reference to a node.
class SharedNode {
 public:
  SharedNode() noexcept = default;
  SharedNode(std::nullptr_t) noexcept {}  // NOLINT: as a null pointer converts
  // Takes over a reference already counted for the caller.
  static SharedNode adopt(Node* node) noexcept {
    SharedNode shared;
    shared.node_ = node;
    return shared;
  }
  SharedNode(const SharedNode& other) noexcept;
  SharedNode(SharedNode&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SharedNode& operator=(const SharedNode& other) noexcept {
    SharedNode copy(other);
    std::swap(node_, copy.node_);
    return *this;
  }
  SharedNode& operator=(SharedNode&& other) noexcept {
    SharedNode moved(std::move(other));
    std::swap(node_, moved.node_);
    return *this;
  }
  ~SharedNode();

  Node* get() const noexcept { return node_; }
  Node& operator*() const noexcept { return *node_; }
  Node* operator->() const noexcept { return node_; }
  explicit operator bool() const noexcept { return node_ != nullptr; }
  void reset() noexcept { SharedNode().swap(*this); }
  void swap(SharedNode& other) noexcept { std::swap(node_, other.node_); }
  friend bool operator==(const SharedNode& a, const SharedNode& b) noexcept { return a.node_ == b.node_; }
  friend bool operator==(const SharedNode& a, std::nullptr_t) noexcept { return a.node_ == nullptr; }

 private:
  Node* node_ = nullptr;
};

// A directory's children at one moment, sorted by name (bytewise), which is
// the order READDIR gives them in. Never changed once published: a new
// listing that adds or removes a name is a new Listing.
struct Listing {
  std::vector<SharedNode> children;
  // Where the subdirectories stand in `children`, in order: a traversal's
  // steps are counted among them.
  std::vector<std::uint32_t> subdirectories;

  const SharedNode* find(std::string_view name) const;
  // The rank of `child` among the subdirectories; none when it is not one
  // of this listing's.
  std::optional<std::uint32_t> rank_of(const Node& child) const;
  // The memory the listing holds (not its nodes').
  std::size_t bytes() const;
};
using SharedListing = std::shared_ptr<const Listing>;

// Where a traversal of a directory's subdirectories stands: which was used
// last and how far ahead of it listings were started. Under the
// directory's lock.
struct Traversal {
  static constexpr std::uint32_t kNone = UINT32_MAX;

  const Node* last = nullptr;  // the subdirectory used last, and its rank
  std::chrono::steady_clock::time_point last_use;
  std::uint32_t last_rank = kNone;
  std::uint32_t listing = 0;    // the listing (DirectoryState::listing_number) the ranks count in
  std::uint32_t ahead_end = 0;  // subdirectories below this rank were listed ahead, or were fresh
  bool in_order = false;        // the last use came right after the one before it in listing order
};

// A subdirectory to list ahead, by its rank in its parent's listing.
struct AheadCandidate {
  std::uint32_t rank;
  SharedNode node;
};

// What a directory node carries besides its attributes.
struct DirectoryState {
  explicit DirectoryState(std::shared_ptr<Tree> owner);

  // The tree the directory's nodes are numbered in (a file's is its
  // parent's); none for nodes built on their own, as tests do.
  const std::shared_ptr<Tree> tree;
  runtime::AsyncMutex fetch;  // one listing request in flight
  // Under the node's lock:
  SharedListing listing;
  // When the listing was fetched, or last failed to be fetched again;
  // none: never listed, or its listing was dropped.
  std::optional<std::chrono::steady_clock::time_point> fetched;
  std::uint64_t attempts = 0;        // listings tried, for callers that waited on another's
  std::uint32_t listing_number = 0;  // counts the listings published
  std::uint32_t listing_bytes = 0;   // what the tree counts for the current listing
  // Its listing repeats the one of the ancestor this many levels up (a
  // link back to it, as the server shows one); 0: none.
  std::uint16_t loop_up = 0;
  bool warned = false;   // a failed listing was logged; reset by a good one
  bool retired = false;  // nothing reaches it: a listing that comes now is not kept
  Traversal traversal;
  // When it was last used (steady clock, ns), for the metadata budget.
  std::atomic<std::int64_t> used{0};
  // Requests between their freshness check and their reading of the
  // listing (DirectoryUse): the budget does not drop it meanwhile.
  std::atomic<std::uint32_t> users{0};
  std::size_t registered = 0;  // its place among the tree's directories (under the tree's lock)
};

// What a file node stands for, and what its reads are checked against.
struct FileVersion {
  std::uint64_t size = 0;
  // The first range answer's validators; none until one came.
  std::shared_ptr<const client::VersionStamp> stamp;
  bool removed = false;
  bool superseded = false;
};

class Node {
 public:
  // A new node, with one reference, the caller's. A directory numbers its
  // nodes in `tree` (a file is numbered in its parent's).
  static SharedNode make(SharedNode parent, std::string name, NodeAttributes attr, bool is_directory,
                         std::shared_ptr<Tree> tree = nullptr);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  InodeNumber ino() const { return ino_; }
  bool is_directory() const { return directory_ != nullptr; }
  const std::string& name() const { return name_; }
  const Node* parent() const { return parent_.get(); }  // null for the root
  // The ancestor `levels` up; null past the root.
  SharedNode ancestor(std::uint16_t levels) const;
  // The tree the node is numbered in; null for nodes built on their own.
  Tree* tree() const;
  // "/" for the root, "/docs/a.txt" below it.
  std::string remote_path() const;
  // The memory the node itself holds (its name, a directory's state), as
  // the tree counts it.
  std::size_t bytes() const;

  NodeAttributes attributes() const;
  // What the file node stands for.
  FileVersion version() const;
  bool removed() const;
  // A file seen to have changed on the server: the name has (or gets, at
  // its next listing) a new node.
  bool superseded() const;
  // Removed, or below a directory that was: only the name that left is
  // marked, and a process may still stand in a directory deeper down.
  bool gone() const;

  // The kernel's hold. Each LOOKUP reply and READDIRPLUS entry is one
  // lookup the kernel counts until FORGET gives it back; an open handle
  // (a file's or a directory's) holds the node too. While either does, the
  // node keeps one reference for the kernel.
  //
  // One more lookup, with what its entry carries, in one lock hold.
  struct HandedOut {
    NodeAttributes attributes;
    bool superseded;
  };
  HandedOut hand_out();
  // FORGET of `count` lookups (at most as many as are counted). When that
  // ends the kernel's hold, its reference is handed back to the caller,
  // who lets go of the node; otherwise null.
  SharedNode forget(std::uint64_t count);
  std::uint64_t lookups() const;
  // Held by the kernel: lookups counted or handles open.
  bool held() const;
  // The session has ended: whatever the kernel held is given back, its
  // reference handed to the caller (null when it held nothing).
  SharedNode end_kernel_hold();

  // Directories only.
  DirectoryState& directory() const { return *directory_; }
  SharedListing listing() const;
  // A directory handle opened, or closed (the kernel's hold as forget's).
  void opened_directory();
  SharedNode closed();
  bool open_handles() const;

  // What an open gets. The node's pages in the kernel's cache are all of
  // its version, so they are kept from one open to the next. An open of a
  // removed or superseded node is not counted.
  struct Opened {
    std::uint32_t open_flags;
    bool removed;
    bool superseded;
  };
  Opened open();
  // How a range answer compares with the node's version, in one lock
  // hold: the first data answer's validators become the version's
  // (`noted`, made by the caller outside the lock); a change supersedes
  // the node, and only the first to see it gets Changed.
  enum class Held { Same, Changed, Stale };
  struct Verdict {
    Held held;
    std::optional<VersionChange> change;  // Changed: what the answer shows
    std::shared_ptr<const client::VersionStamp> noted;  // Changed: what it was held to
  };
  Verdict hold(const client::RangeAnswer& answer, std::uint64_t offset, std::uint64_t size,
               std::shared_ptr<const client::VersionStamp> noted);
  // What a listing says of the node now: true when it still stands for
  // the listed file (a directory takes the new time); false for a file
  // whose size or time differ (time only when `times` count) or that a
  // read found changed, which is then superseded.
  bool relisted(std::uint64_t size, fuse::Timestamp mtime, bool times = true);
  void mark_removed();
  // Directories: the next lookup or OPENDIR lists it again, as after
  // metadata_ttl.
  void mark_stale() const;
  // Directories: how many levels up the ancestor is whose listing this
  // one repeats; 0 when it repeats none.
  std::uint16_t loop_up() const;

  // For the listing code of MemFS. A retired directory keeps no listing.
  // Returns the bytes the tree counts more (or less) for the directory.
  std::int64_t publish(SharedListing listing, std::chrono::steady_clock::time_point when, std::uint16_t loop_up = 0);
  // The budget's drop: the directory keeps `kept` (the names the kernel
  // holds) and is listed again at its next use. Returns the change in the
  // bytes the tree counts; none, and nothing dropped, while a request uses
  // it (DirectoryUse).
  std::optional<std::int64_t> drop_listing(SharedListing kept);
  // A directory nothing reaches gives its listing up (null when the kernel
  // holds it after all, or it has none); it keeps none from here on,
  // unless the kernel takes it again (a lookup found in a listing held
  // elsewhere). Returns the listing and counts its bytes in `freed`.
  SharedListing retire(std::int64_t& freed);
  runtime::SpinLock& lock() const { return lock_; }

 private:
  friend class SharedNode;
  friend class Tree;
  friend class InodeTable;
  Node(SharedNode parent, std::string name, NodeAttributes attr, std::unique_ptr<DirectoryState> directory);

  std::shared_ptr<Tree> shared_tree() const;
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // A reference from a pointer found in a table, unless the node is
  // already being freed.
  bool try_retain() noexcept;
  static void release(Node* node) noexcept;
  // Under the lock: the kernel's hold begins, unless it held the node.
  void take_hold();
  // Under the lock, once a count went down: the kernel's reference, when
  // that ended its hold.
  SharedNode end_of_hold();

  std::atomic<std::uint32_t> refs_{1};
  std::uint32_t opens_ = 0;     // open handles (under the lock)
  std::uint64_t lookups_ = 0;   // lookups the kernel counts (under the lock)
  SharedNode parent_;
  std::string name_;
  InodeNumber ino_;
  std::uint64_t size_;
  std::int64_t mtime_seconds_;
  std::uint32_t mtime_nanoseconds_;
  mutable runtime::SpinLock lock_;
  bool removed_ = false;
  bool superseded_ = false;
  bool placed_ = false;  // numbered in its tree, and counted there (Tree::add)
  std::shared_ptr<const client::VersionStamp> stamp_;
  std::unique_ptr<DirectoryState> directory_;
};

// A request's use of a directory, from before it checks that the listing
// is fresh (and lists it) until it has read what it needs of it: a lookup
// its name, an OPENDIR its snapshot. A drop in between would leave it the
// names the kernel holds only, and a name missing that is listed.
class DirectoryUse {
 public:
  explicit DirectoryUse(const Node& directory) : state_(directory.directory()) {
    // Counted before the freshness check takes the node's lock, and read by
    // a drop under that lock: a drop either sees the use or comes before
    // the check, which then lists again.
    state_.users.fetch_add(1, std::memory_order_relaxed);
  }
  ~DirectoryUse() { state_.users.fetch_sub(1, std::memory_order_relaxed); }
  DirectoryUse(const DirectoryUse&) = delete;
  DirectoryUse& operator=(const DirectoryUse&) = delete;

 private:
  DirectoryState& state_;
};

inline SharedNode::SharedNode(const SharedNode& other) noexcept : node_(other.node_) {
  if (node_) node_->retain();
}

inline SharedNode::~SharedNode() {
  if (node_) Node::release(node_);
}

}  // namespace dravik::filesystem
