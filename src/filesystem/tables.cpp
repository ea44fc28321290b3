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
  FileVersion version{version_, attr_.size, attr_.mtime, std::nullopt, removed_};
  if (last_modified_) version.last_modified = *last_modified_;
  return version;
}

Node::Shown Node::shown_to(std::optional<std::uint64_t> fh) const {
  Guard guard(lock_);
  Shown shown{attr_, older_opens_ > 0};
  if (shown.older_open && fh && *fh != version_) shown.attr.size = std::max(attr_.size, older_size_);
  return shown;
}

std::uint32_t Node::version_number() const {
  Guard guard(lock_);
  return version_;
}

bool Node::removed() const {
  Guard guard(lock_);
  return removed_;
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

Node::Opened Node::open() {
  Guard guard(lock_);
  if (removed_) return Opened{version_, 0, true};
  ++opens_;
  if (older_opens_ > 0) return Opened{version_, fuse::kDirectIo, false};
  if (cached_version_ == version_) return Opened{version_, fuse::kKeepCache, removed_};
  // Pages cached before this version are not its bytes: the kernel drops
  // them at this open, and later opens of the same version keep the cache.
  cached_version_ = version_;
  return Opened{version_, 0, false};
}

void Node::release(std::uint64_t version) {
  Guard guard(lock_);
  if (version == version_ && opens_ > 0) {
    --opens_;
  } else if (older_opens_ > 0) {
    --older_opens_;
  }
  if (older_opens_ == 0) older_size_ = 0;
}

void Node::note_last_modified(std::uint32_t number, const std::string& last_modified) {
  Guard guard(lock_);
  if (number == version_ && !last_modified_) last_modified_ = std::make_unique<std::string>(last_modified);
}

bool Node::change_version(std::uint32_t number, std::uint64_t size, fuse::Timestamp mtime,
                          std::optional<std::string> last_modified) {
  Guard guard(lock_);
  if (number != version_) return false;
  ++version_;
  if (opens_ > 0) older_size_ = std::max(older_size_, attr_.size);
  older_opens_ += std::exchange(opens_, 0);
  attr_.size = size;
  attr_.mtime = mtime;
  last_modified_ = last_modified ? std::make_unique<std::string>(std::move(*last_modified)) : nullptr;
  return true;
}

bool Node::relisted(std::uint64_t size, fuse::Timestamp mtime) {
  Guard guard(lock_);
  if (directory_) {
    attr_.mtime = mtime;
    return false;
  }
  if (attr_.size == size && attr_.mtime == mtime) return false;
  ++version_;
  if (opens_ > 0) older_size_ = std::max(older_size_, attr_.size);
  older_opens_ += std::exchange(opens_, 0);
  attr_.size = size;
  attr_.mtime = mtime;
  last_modified_.reset();
  return true;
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

}  // namespace dravik::filesystem
