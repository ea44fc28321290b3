// The nodes of the tree and their versions, listings, directory handles.
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "filesystem/memfs.hpp"
#include "filesystem/tree.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

using Guard = runtime::SpinLock::Guard;

FsError FsError::from_errno(int value) { return FsError{value, std::error_code(value, std::generic_category()).message()}; }

FsError FsError::from_http(const client::HttpError& error) {
  FsError failed = from_message(fmt::format("HTTP {}: {}", log::optional_text(error.status), error.display()));
  failed.explanation = error.explanation();
  failed.unusable_url = error.kind == client::HttpError::Kind::Builder;
  return failed;
}

// An error that carries no errno value reaches the kernel as EIO.
int FsError::reply_errno() const { return errno_value.value_or(EIO); }

NodeAccess NodeAccess::from(const config::Settings& settings) {
  return NodeAccess{settings.uid, settings.gid, settings.umask};
}

fuse::FileAttributes NodeAttributes::to_fuse(const NodeAccess& access) const {
  fuse::FileAttributes attributes;
  attributes.ino = ino;
  attributes.size = size;
  attributes.mtime = mtime;
  // The umask only clears bits and the stored mode stays unmasked: 0777 with umask 022 is shown as
  // 0755.
  attributes.mode = mode & ~access.umask;
  attributes.nlink = nlink;
  attributes.uid = access.uid;
  attributes.gid = access.gid;
  return attributes;
}

namespace {

// What an allocation of `size` bytes takes from the allocator: glibc's
// chunks carry an 8-byte header and come in multiples of 16, 32 at least.
constexpr std::size_t allocated(std::size_t size) { return std::max<std::size_t>(32, (size + 8 + 15) & ~std::size_t{15}); }

// A place in the inode table.
constexpr std::size_t kTablePlace = sizeof(Node*);

}  // namespace

DirectoryState::DirectoryState(std::shared_ptr<Tree> owner)
    : tree(std::move(owner)), listing(tree ? tree->empty_listing() : std::make_shared<const Listing>()) {}

Node::Node(SharedNode parent, std::string name, NodeAttributes attr, std::unique_ptr<DirectoryState> directory)
    : parent_(std::move(parent)),
      name_(std::move(name)),
      ino_(attr.ino),
      size_(attr.size),
      mtime_seconds_(attr.mtime.seconds),
      mtime_nanoseconds_(attr.mtime.nanoseconds),
      directory_(std::move(directory)) {}

SharedNode Node::make(SharedNode parent, std::string name, NodeAttributes attr, bool is_directory,
                      std::shared_ptr<Tree> tree) {
  std::unique_ptr<DirectoryState> directory;
  if (is_directory) {
    if (!tree && parent) tree = parent->shared_tree();
    directory = std::make_unique<DirectoryState>(std::move(tree));
  }
  return SharedNode::adopt(new Node(std::move(parent), std::move(name), attr, std::move(directory)));
}

Tree* Node::tree() const {
  if (directory_) return directory_->tree.get();
  return parent_ ? parent_->directory_->tree.get() : nullptr;
}

std::shared_ptr<Tree> Node::shared_tree() const {
  if (directory_) return directory_->tree;
  return parent_ ? parent_->directory_->tree : nullptr;
}

SharedNode Node::ancestor(std::uint16_t levels) const {
  // Held by the chain of parents from this node up.
  SharedNode node = parent_;
  for (std::uint16_t level = 1; node && level < levels; ++level) node = node->parent_;
  return node;
}

std::size_t Node::bytes() const {
  std::size_t bytes = allocated(sizeof(Node)) + kTablePlace;
  // A short name lives in the string itself.
  if (name_.capacity() > std::string().capacity()) bytes += allocated(name_.capacity() + 1);
  if (directory_) bytes += allocated(sizeof(DirectoryState));
  return bytes;
}

std::size_t Listing::bytes() const {
  // The listing and its control block are one allocation (make_shared).
  std::size_t bytes = allocated(sizeof(Listing) + 16);
  if (children.capacity() > 0) bytes += allocated(children.capacity() * sizeof(SharedNode));
  if (subdirectories.capacity() > 0) bytes += allocated(subdirectories.capacity() * sizeof(std::uint32_t));
  return bytes;
}

std::string Node::remote_path() const {
  if (!parent_) return "/";
  // Sized exactly once: the names from here up, then copied in from the end.
  std::size_t length = 0;
  for (const Node* node = this; node->parent_; node = node->parent()) length += node->name_.size() + 1;
  std::string path(length, '/');
  std::size_t end = length;
  for (const Node* node = this; node->parent_; node = node->parent()) {
    end -= node->name_.size();
    node->name_.copy(path.data() + end, node->name_.size());
    --end;  // the "/" before the name
  }
  return path;
}

NodeAttributes Node::attributes() const {
  NodeAttributes attr;
  attr.mode = directory_ ? kDirectoryMode : kFileMode;
  attr.nlink = parent_ || !directory_ ? 1 : 2;  // the root has 2
  Guard guard(lock_);
  attr.ino = ino_;
  attr.size = size_;
  attr.mtime = fuse::Timestamp{mtime_seconds_, mtime_nanoseconds_};
  return attr;
}

FileVersion Node::version() const {
  Guard guard(lock_);
  return FileVersion{size_, stamp_, removed_, superseded_};
}

bool Node::removed() const {
  Guard guard(lock_);
  return removed_;
}

bool Node::superseded() const {
  Guard guard(lock_);
  return superseded_;
}

SharedListing Node::listing() const {
  Guard guard(lock_);
  return directory_->listing;
}

bool Node::gone() const {
  for (const Node* node = this; node; node = node->parent()) {
    if (node->removed()) return true;
  }
  return false;
}

void Node::take_hold() {
  if (lookups_ != 0 || opens_ != 0) return;
  // The kernel's reference. A directory it reaches again (through a
  // listing a handle or a lookup held) lists again.
  retain();
  if (directory_) directory_->retired = false;
  if (Tree* owner = tree()) owner->count_held(1);
}

SharedNode Node::end_of_hold() {
  if (lookups_ != 0 || opens_ != 0) return nullptr;
  if (Tree* owner = tree()) owner->count_held(-1);
  return SharedNode::adopt(this);
}

Node::HandedOut Node::hand_out() {
  HandedOut handed;
  handed.attributes.mode = directory_ ? kDirectoryMode : kFileMode;
  handed.attributes.nlink = parent_ || !directory_ ? 1 : 2;
  Guard guard(lock_);
  take_hold();
  ++lookups_;
  handed.attributes.ino = ino_;
  handed.attributes.size = size_;
  handed.attributes.mtime = fuse::Timestamp{mtime_seconds_, mtime_nanoseconds_};
  handed.superseded = superseded_;
  return handed;
}

SharedNode Node::forget(std::uint64_t count) {
  Guard guard(lock_);
  if (lookups_ == 0) return nullptr;
  lookups_ -= std::min(count, lookups_);
  return end_of_hold();
}

SharedNode Node::end_kernel_hold() {
  Guard guard(lock_);
  if (lookups_ == 0 && opens_ == 0) return nullptr;
  lookups_ = 0;
  opens_ = 0;
  return end_of_hold();
}

std::uint64_t Node::lookups() const {
  Guard guard(lock_);
  return lookups_;
}

bool Node::held() const {
  Guard guard(lock_);
  return lookups_ != 0 || opens_ != 0;
}

void Node::opened_directory() {
  Guard guard(lock_);
  take_hold();
  ++opens_;
}

SharedNode Node::closed() {
  Guard guard(lock_);
  if (opens_ == 0) return nullptr;
  --opens_;
  return end_of_hold();
}

bool Node::open_handles() const {
  Guard guard(lock_);
  return opens_ != 0;
}

Node::Opened Node::open() {
  Guard guard(lock_);
  if (removed_ || superseded_) return Opened{fuse::kKeepCache, removed_, superseded_};
  take_hold();
  ++opens_;
  return Opened{fuse::kKeepCache, false, false};
}

Node::Verdict Node::hold(const client::RangeAnswer& answer, std::uint64_t offset, std::uint64_t size,
                         std::shared_ptr<const client::VersionStamp> noted) {
  std::shared_ptr<const client::VersionStamp> unused;  // freed after the lock
  Guard guard(lock_);
  if (superseded_ || removed_) return Verdict{Held::Stale, std::nullopt, nullptr};
  auto change = version_change(OpenedVersion{size_, stamp_.get()}, answer, offset, size);
  if (change) {
    superseded_ = true;
    return Verdict{Held::Changed, std::move(change), stamp_};
  }
  // The first data answer, whatever it arrived with, is the version's:
  // every later one, concurrent ones included, is held to it.
  if (!stamp_ && noted && !answer.past_end && size > 0) {
    stamp_ = std::move(noted);
  } else {
    unused = std::move(noted);
  }
  return Verdict{Held::Same, std::nullopt, nullptr};
}

bool Node::relisted(std::uint64_t size, fuse::Timestamp mtime, bool times) {
  Guard guard(lock_);
  if (directory_) {
    mtime_seconds_ = mtime.seconds;
    mtime_nanoseconds_ = mtime.nanoseconds;
    return true;
  }
  if (superseded_) return false;
  if (size_ == size && (!times || fuse::Timestamp{mtime_seconds_, mtime_nanoseconds_} == mtime)) return true;
  superseded_ = true;
  return false;
}

void Node::mark_stale() const {
  Guard guard(lock_);
  // Listed once, so a failure to list it again keeps what it has.
  if (directory_ && directory_->fetched) directory_->fetched = std::chrono::steady_clock::time_point{};
}

void Node::mark_removed() {
  Guard guard(lock_);
  removed_ = true;
}

std::uint16_t Node::loop_up() const {
  Guard guard(lock_);
  return directory_->loop_up;
}

std::int64_t Node::publish(SharedListing listing, std::chrono::steady_clock::time_point when, std::uint16_t loop_up) {
  const auto bytes = static_cast<std::uint32_t>(listing->bytes());
  SharedListing old;
  std::int64_t delta = 0;
  {
    Guard guard(lock_);
    DirectoryState& state = *directory_;
    ++state.attempts;
    if (state.retired) {
      // Nothing reaches the directory: the listing would only keep its
      // nodes and it alive. It is freed here, after the lock.
      old = std::move(listing);
      return 0;
    }
    if (listing != state.listing) {
      ++state.listing_number;
      delta = std::int64_t{bytes} - state.listing_bytes;
      state.listing_bytes = bytes;
    }
    old = std::exchange(state.listing, std::move(listing));
    state.fetched = when;
    state.loop_up = loop_up;
    state.warned = false;
  }
  directory_->used.store(when.time_since_epoch().count(), std::memory_order_relaxed);
  // The old snapshot (and any node only it held) is freed here, outside
  // the lock, unless a handle still shares it.
  return delta;
}

std::optional<std::int64_t> Node::drop_listing(SharedListing kept) {
  const auto bytes = static_cast<std::uint32_t>(kept->bytes());
  SharedListing old;
  std::int64_t delta = 0;
  {
    Guard guard(lock_);
    DirectoryState& state = *directory_;
    // A use is counted before it looks at the listing under this lock: one
    // that has looked already, and not finished with it, is seen here.
    if (state.users.load(std::memory_order_relaxed) != 0) return std::nullopt;
    ++state.listing_number;
    delta = std::int64_t{bytes} - state.listing_bytes;
    state.listing_bytes = bytes;
    old = std::exchange(state.listing, std::move(kept));
    state.fetched.reset();
  }
  return delta;
}

SharedListing Node::retire(std::int64_t& freed) {
  SharedListing empty = directory_->tree ? directory_->tree->empty_listing() : std::make_shared<const Listing>();
  Guard guard(lock_);
  DirectoryState& state = *directory_;
  if (lookups_ != 0 || opens_ != 0 || state.retired) return nullptr;
  state.retired = true;
  state.fetched.reset();
  ++state.listing_number;
  freed += state.listing_bytes;
  state.listing_bytes = 0;
  return std::exchange(state.listing, std::move(empty));
}

// Needs children sorted by name, as apply_listing() builds them. The pointer leads into children,
// so it is valid only while the listing is held, and its distance from the start is the child's
// index.
const SharedNode* Listing::find(std::string_view name) const {
  auto found = std::lower_bound(children.begin(), children.end(), name,
                                [](const SharedNode& child, std::string_view key) { return child->name() < key; });
  if (found == children.end() || (*found)->name() != name) return nullptr;
  return &*found;
}

std::optional<std::uint32_t> Listing::rank_of(const Node& child) const {
  const SharedNode* found = find(child.name());
  if (!found || found->get() != &child) return std::nullopt;
  const auto position = static_cast<std::uint32_t>(found - children.data());
  auto rank = std::lower_bound(subdirectories.begin(), subdirectories.end(), position);
  if (rank == subdirectories.end() || *rank != position) return std::nullopt;
  return static_cast<std::uint32_t>(rank - subdirectories.begin());
}

// The handle is the slot's index, so a released number can be given out again for another
// directory.
std::uint64_t DirHandleTable::insert(SharedDirHandle handle) {
  std::lock_guard lock(mutex_);
  if (!free_.empty()) {
    std::size_t slot = free_.back();
    free_.pop_back();
    slots_[slot] = std::move(handle);
    return slot;
  }
  slots_.push_back(std::move(handle));
  return slots_.size() - 1;
}

SharedDirHandle DirHandleTable::get(std::uint64_t fh) const {
  std::lock_guard lock(mutex_);
  if (fh >= slots_.size()) return nullptr;
  return slots_[fh];
}

SharedDirHandle DirHandleTable::take(std::uint64_t fh) {
  std::lock_guard lock(mutex_);
  if (fh >= slots_.size() || !slots_[fh]) return nullptr;
  free_.push_back(fh);
  // Freed by the caller, after the lock, with the last share of its listing.
  return std::exchange(slots_[fh], nullptr);
}

// Sized exactly: paths are built for every request, and appending would
// reallocate on the way.
std::string join_path(std::string_view directory, std::string_view name) {
  // "/" and "a" give "/a"; "/docs" and "a" need a separator, which the fill character below
  // already supplies.
  const bool slash = directory.empty() || directory.back() != '/';
  std::string path(directory.size() + (slash ? 1 : 0) + name.size(), '/');
  directory.copy(path.data(), directory.size());
  name.copy(path.data() + path.size() - name.size(), name.size());
  return path;
}

}  // namespace dravik::filesystem
