// Directory handles: OPENDIR takes a snapshot of the directory's entries,
// READDIR hands out slices of it, RELEASEDIR drops it. Nothing here contacts
// the server or changes the tree.
#include <cerrno>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

using log::kFilesystem;

asio::awaitable<FsResult<fuse::OpenReply>> MemFS::do_opendir(const fuse::Opendir& request) {
  log::debug(kFilesystem, "do_opendir: {}", fuse::debug_view(request));
  auto handles_guard = co_await dir_handles_.mutex.lock();
  auto inodes_guard = co_await inodes_.mutex.lock();
  auto node = inodes_.value.get(request.ino);
  if (!node) co_return std::unexpected(node.error());
  auto node_guard = co_await (*node)->mutex.lock();
  const Inode& inode = (*node)->inode;
  if (inode.attr.nlink == 0) co_return std::unexpected(FsError::from_errno(ENOENT));
  if (inode.directory == nullptr) co_return std::unexpected(FsError::from_errno(ENOTDIR));
  auto handle = std::make_shared<DirHandle>(inode.directory->collect_entries(inode.attr));
  std::uint64_t fh = dir_handles_.value.insert(std::move(handle));
  co_return fuse::OpenReply{.fh = fh, .open_flags = 0};
}

asio::awaitable<FsResult<std::vector<fuse::SharedDirectoryEntry>>> MemFS::do_readdir(const fuse::Readdir& request) {
  log::debug(kFilesystem, "do_readdir: op: {}", fuse::debug_view(request));
  auto handles_guard = co_await dir_handles_.mutex.lock();
  SharedDirHandle handle = dir_handles_.value.get(request.fh);
  if (!handle) co_return std::unexpected(FsError::from_errno(EIO));
  auto handle_guard = co_await handle->mutex.lock();

  // The offset is the number of records the kernel has consumed; records are
  // taken while the running total stays below the requested size.
  std::vector<fuse::SharedDirectoryEntry> selected;
  const auto& entries = handle->entries;
  std::uint32_t total = 0;
  for (std::uint64_t i = request.offset; i < entries.size(); ++i) {
    total += static_cast<std::uint32_t>(entries[i]->size());
    if (total >= request.size) break;
    selected.push_back(entries[i]);
  }
  co_return selected;
}

asio::awaitable<FsResult<void>> MemFS::releasedir(const fuse::Releasedir& request) {
  auto handles_guard = co_await dir_handles_.mutex.lock();
  // A handle that is not in use changes nothing and still succeeds.
  dir_handles_.value.remove(request.fh);
  co_return FsResult<void>{};
}

}  // namespace dravik::filesystem
