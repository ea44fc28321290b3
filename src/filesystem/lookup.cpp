// Name resolution and attributes. Looking up a name that denotes a directory
// lists that directory on the server first, so that the names inside it can
// be found by the lookups that follow.
#include <cerrno>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

using log::kFilesystem;

asio::awaitable<FsResult<fuse::EntryReply>> MemFS::do_lookup(const fuse::Lookup& request) {
  log::debug(kFilesystem, "do_lookup: {}", fuse::debug_view(request));
  const InodeNumber parent = request.parent;
  const std::string& name = request.name;

  if (auto child = co_await name_to_inode(parent, name)) {
    bool is_directory = false;
    {
      auto inodes_guard = co_await inodes_.mutex.lock();
      auto node = inodes_.value.get(*child);
      if (!node) co_return std::unexpected(node.error());
      auto node_guard = co_await (*node)->mutex.lock();
      is_directory = (*node)->inode.kind() == InodeKind::Directory;
    }
    if (is_directory) {
      // No lock is held while the listing is fetched.
      std::string path = join_path(co_await full_path(parent), name);
      auto fetched = co_await fetch_remote(std::move(path), *child);
      if (!fetched) co_return std::unexpected(FsError::from_errno(ENODATA));
    }
  } else {
    log::warn(kFilesystem, "do_lookup: Cant find inode for {}", log::quoted(name));
  }
  co_return co_await lookup_inode(parent, name);
}

asio::awaitable<std::optional<InodeNumber>> MemFS::name_to_inode(InodeNumber parent, const std::string& name) {
  auto inodes_guard = co_await inodes_.mutex.lock();
  auto node = inodes_.value.get(parent);
  if (!node) co_return std::nullopt;
  auto node_guard = co_await (*node)->mutex.lock();
  log::debug(kFilesystem, "name_to_inode: p_inode - '{}' name - '{}'", parent, log::lazily_quoted(name));
  const Directory* directory = (*node)->inode.directory.get();
  if (directory == nullptr) co_return std::nullopt;
  auto found = directory->children.find(name);
  if (found == directory->children.end()) co_return std::nullopt;
  co_return found->second;
}

asio::awaitable<FsResult<fuse::EntryReply>> MemFS::lookup_inode(InodeNumber parent, const std::string& name) {
  log::debug(kFilesystem, "==> lookup_inode: parent: {}, name: {}", parent, log::lazily_quoted(name));
  auto inodes_guard = co_await inodes_.mutex.lock();
  auto parent_node = inodes_.value.get(parent);
  if (!parent_node) co_return std::unexpected(parent_node.error());
  auto parent_guard = co_await (*parent_node)->mutex.lock();
  const Directory* directory = (*parent_node)->inode.directory.get();
  if (directory == nullptr) co_return std::unexpected(FsError::from_errno(ENOTDIR));
  auto found = directory->children.find(name);
  if (found == directory->children.end()) co_return std::unexpected(FsError::from_errno(ENOENT));
  auto child = inodes_.value.get(found->second);
  if (!child) co_return std::unexpected(child.error());
  auto child_guard = co_await (*child)->mutex.lock();
  // The name stays valid for a day, the attributes not at all: the kernel
  // asks getattr when it needs them, and caches that answer.
  co_return fuse::EntryReply{
      .node_id = found->second,
      .generation = 0,
      .entry_valid = ttl_,
      .attr_valid = fuse::Validity{0, 0},
      .attr = (*child)->inode.attr.to_fuse(access_),
  };
}

asio::awaitable<FsResult<fuse::AttrReply>> MemFS::getattr(const fuse::Getattr& request) {
  auto inodes_guard = co_await inodes_.mutex.lock();
  auto node = inodes_.value.get(request.ino);
  if (!node) co_return std::unexpected(node.error());
  auto node_guard = co_await (*node)->mutex.lock();
  co_return fuse::AttrReply{.attr_valid = ttl_, .attr = (*node)->inode.attr.to_fuse(access_)};
}

}  // namespace dravik::filesystem
