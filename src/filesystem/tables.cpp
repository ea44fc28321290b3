// The tables of the tree: inodes, file records, directory handles, and the
// directory-entry snapshot of a directory.
#include <cerrno>

#include <fmt/format.h>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

FsError FsError::from_errno(int value) { return FsError{value, std::error_code(value, std::generic_category()).message()}; }

FsError FsError::from_http(const client::HttpError& error) {
  return from_message(fmt::format("HTTP {}: {}", log::optional_text(error.status), error.display()));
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

FsResult<SharedNode> InodeTable::get(InodeNumber ino) const {
  if (ino == 0 || ino > nodes_.size() || !nodes_[ino - 1]) return std::unexpected(FsError::from_errno(ENOENT));
  return nodes_[ino - 1];
}

void VacantEntry::insert(Inode inode) {
  auto& nodes = table_.nodes_;
  if (ino_ > nodes.size()) nodes.resize(ino_);
  nodes[ino_ - 1] = std::make_shared<Node>(std::move(inode));  // replaces (and releases) any node stored there
  ++table_.next_ino_;
}

void Files::append(RemoteFile file) {
  // Every file has exactly one record, so the first record for a number is
  // the only one; the index keeps it.
  if (file.ino >= position_by_ino_.size()) position_by_ino_.resize(file.ino + 1, 0);
  if (position_by_ino_[file.ino] == 0) position_by_ino_[file.ino] = static_cast<std::uint32_t>(records_.size() + 1);
  records_.push_back(std::move(file));
}

const RemoteFile* Files::find(InodeNumber ino) const {
  if (ino >= position_by_ino_.size() || position_by_ino_[ino] == 0) return nullptr;
  return &records_[position_by_ino_[ino] - 1];
}

std::uint64_t DirHandleTable::insert(SharedDirHandle handle) {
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
  if (fh >= slots_.size()) return nullptr;
  return slots_[fh];
}

bool DirHandleTable::remove(std::uint64_t fh) {
  if (fh >= slots_.size() || !slots_[fh]) return false;
  slots_[fh].reset();
  free_.push_back(fh);
  return true;
}

std::vector<fuse::SharedDirectoryEntry> Directory::collect_entries(const NodeAttributes& attr) const {
  std::vector<fuse::SharedDirectoryEntry> entries;
  entries.reserve(children.size() + 2);
  entries.push_back(std::make_shared<const fuse::DirectoryEntry>(attr.ino, 1, fuse::kTypeDirectory, "."));
  entries.push_back(std::make_shared<const fuse::DirectoryEntry>(parent.value_or(attr.ino), 2, fuse::kTypeDirectory, ".."));
  std::uint64_t offset = 3;
  for (const auto& [name, ino] : children) {
    entries.push_back(std::make_shared<const fuse::DirectoryEntry>(ino, offset++, fuse::kTypeUnknown, name));
  }
  return entries;
}

// Sized exactly: every known file keeps its path for the mount's life, and
// appending (or reserving, which libstdc++ rounds up to twice the old room)
// would leave up to twice the room.
std::string join_path(std::string_view directory, std::string_view name) {
  const bool slash = directory.empty() || directory.back() != '/';
  std::string path(directory.size() + (slash ? 1 : 0) + name.size(), '/');
  directory.copy(path.data(), directory.size());
  name.copy(path.data() + path.size() - name.size(), name.size());
  return path;
}

}  // namespace dravik::filesystem
