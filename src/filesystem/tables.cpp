// The tables of the tree: nodes and their versions, inodes, listings,
// directory handles.
#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "filesystem/memfs.hpp"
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

int FsError::reply_errno() const { return errno_value.value_or(EIO); }

NodeAccess NodeAccess::from(const config::Settings& settings) {
  return NodeAccess{settings.uid, settings.gid, settings.umask};
}

fuse::FileAttributes NodeAttributes::to_fuse(const NodeAccess& access) const {
  fuse::FileAttributes attributes;
  attributes.ino = ino;
  attributes.size = size;
  attributes.mtime = mtime;
  attributes.mode = mode & ~access.umask;
  attributes.nlink = nlink;
  attributes.uid = access.uid;
  attributes.gid = access.gid;
  return attributes;
}

Node::Node(const Node* parent, std::string name, NodeAttributes attr, bool is_directory)
    : parent_(parent), name_(std::move(name)), attr_(attr) {
  if (is_directory) directory_ = std::make_unique<DirectoryState>();
}

std::string Node::remote_path() const {
  if (!parent_) return "/";
  // Sized exactly once: the names from here up, then copied in from the end.
  std::size_t length = 0;
  for (const Node* node = this; node->parent_; node = node->parent_) length += node->name_.size() + 1;
  std::string path(length, '/');
  std::size_t end = length;
  for (const Node* node = this; node->parent_; node = node->parent_) {
    end -= node->name_.size();
    node->name_.copy(path.data() + end, node->name_.size());
    --end;  // the "/" before the name
  }
  return path;
}

NodeAttributes Node::attributes() const {
  Guard guard(lock_);
  return attr_;
}

FileVersion Node::version() const {
  Guard guard(lock_);
  return FileVersion{attr_.size, stamp_, removed_, superseded_};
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
  for (const Node* node = this; node; node = node->parent_) {
    if (node->removed()) return true;
  }
  return false;
}

Node::Opened Node::open() const {
  Guard guard(lock_);
  return Opened{fuse::kKeepCache, removed_, superseded_};
}

Node::Verdict Node::hold(const client::RangeAnswer& answer, std::uint64_t offset, std::uint64_t size,
                         std::shared_ptr<const client::VersionStamp> noted) {
  std::shared_ptr<const client::VersionStamp> unused;  // freed after the lock
  Guard guard(lock_);
  if (superseded_ || removed_) return Verdict{Held::Stale, std::nullopt, nullptr};
  auto change = version_change(OpenedVersion{attr_.size, stamp_.get()}, answer, offset, size);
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
    attr_.mtime = mtime;
    return true;
  }
  if (superseded_) return false;
  if (attr_.size == size && (!times || attr_.mtime == mtime)) return true;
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

void Node::publish(SharedListing listing, std::chrono::steady_clock::time_point when) {
  SharedListing old;
  {
    Guard guard(lock_);
    if (listing != directory_->listing) ++directory_->listing_number;
    old = std::exchange(directory_->listing, std::move(listing));
    directory_->fetched = when;
    ++directory_->attempts;
    directory_->warned = false;
  }
  // The old snapshot (and any node only it held) is freed here, outside
  // the lock, unless a handle still shares it.
}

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

FsResult<SharedNode> InodeTable::get(InodeNumber ino) const {
  std::shared_lock lock(mutex_);
  if (ino == 0 || ino > nodes_.size() || !nodes_[ino - 1]) return std::unexpected(FsError::from_errno(ENOENT));
  return nodes_[ino - 1];
}

InodeNumber InodeTable::next_ino() const {
  std::shared_lock lock(mutex_);
  return next_ino_;
}

InodeNumber InodeTable::reserve(std::size_t count) {
  std::unique_lock lock(mutex_);
  const InodeNumber first = next_ino_;
  next_ino_ += count;
  nodes_.resize(next_ino_ - 1);
  return first;
}

void InodeTable::place(std::span<const SharedNode> nodes) {
  std::unique_lock lock(mutex_);
  for (const SharedNode& node : nodes) nodes_[node->ino() - 1] = node;
}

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

bool DirHandleTable::remove(std::uint64_t fh) {
  SharedDirHandle released;
  std::lock_guard lock(mutex_);
  if (fh >= slots_.size() || !slots_[fh]) return false;
  released = std::move(slots_[fh]);  // freed after the lock, with the last share of its listing
  free_.push_back(fh);
  return true;
}

// Sized exactly: paths are built for every request, and appending would
// reallocate on the way.
std::string join_path(std::string_view directory, std::string_view name) {
  const bool slash = directory.empty() || directory.back() != '/';
  std::string path(directory.size() + (slash ? 1 : 0) + name.size(), '/');
  directory.copy(path.data(), directory.size());
  name.copy(path.data() + path.size() - name.size(), name.size());
  return path;
}

namespace {

// A shared_ptr made by make_shared: its control block beside the object.
constexpr std::size_t kControlBlock = 16;

// A string's heap, when it is too long to be kept inside the string.
std::size_t heap_of(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; }

}  // namespace

std::size_t footprint(const Listing& listing) {
  return kControlBlock + sizeof(Listing) + listing.children.capacity() * sizeof(SharedNode) +
         listing.subdirectories.capacity() * sizeof(std::uint32_t);
}

std::size_t footprint(const Node& node) {
  // The node, its place in the inode table, its name; a directory's state
  // and the empty listing it starts with.
  std::size_t bytes = kControlBlock + sizeof(Node) + sizeof(SharedNode) + heap_of(node.name());
  if (node.is_directory()) bytes += sizeof(DirectoryState) + kControlBlock + sizeof(Listing);
  return bytes;
}

}  // namespace dravik::filesystem
