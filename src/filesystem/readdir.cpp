// Directory handles: OPENDIR lists a stale directory again, then shares its
// current listing with the new handle (whatever the directory's size, the
// handle costs a reference); READDIR encodes a slice of that listing;
// RELEASEDIR drops the share, and the last share frees the listing.
#include <cerrno>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

using log::kFilesystem;

asio::awaitable<FsResult<fuse::OpenReply>> MemFS::do_opendir(const fuse::Opendir& request) {
  log::debug(kFilesystem, "do_opendir: {}", fuse::debug_view(request));
  auto node = inodes_.get(request.ino);
  if (!node) co_return std::unexpected(node.error());
  if (!(*node)->is_directory()) co_return std::unexpected(FsError::from_errno(ENOTDIR));
  if ((*node)->gone()) co_return std::unexpected(FsError::from_errno(ENOENT));
  // A directory that cannot be listed again opens on what it holds.
  (void)co_await keep_fresh(*node);
  const Node& directory = **node;
  auto handle = std::make_shared<const DirHandle>(DirHandle{
      .self = directory.ino(),
      .parent = directory.parent() ? directory.parent()->ino() : directory.ino(),
      .listing = directory.listing(),
  });
  std::uint64_t fh = dir_handles_.insert(std::move(handle));
  co_return fuse::OpenReply{.fh = fh, .open_flags = 0};
}

asio::awaitable<FsResult<std::vector<fuse::SharedDirectoryEntry>>> MemFS::do_readdir(const fuse::Readdir& request) {
  log::debug(kFilesystem, "do_readdir: op: {}", fuse::debug_view(request));
  SharedDirHandle handle = dir_handles_.get(request.fh);
  if (!handle) co_return std::unexpected(FsError::from_errno(EIO));

  // The offset is the number of records the kernel has consumed; records are
  // taken while the running total stays below the requested size.
  std::vector<fuse::SharedDirectoryEntry> selected;
  std::uint32_t total = 0;
  for (std::uint64_t i = request.offset; i < handle->records(); ++i) {
    auto record = handle->record(i);
    total += static_cast<std::uint32_t>(record->size());
    if (total >= request.size) break;
    selected.push_back(std::move(record));
  }
  co_return selected;
}

asio::awaitable<FsResult<void>> MemFS::releasedir(const fuse::Releasedir& request) {
  // A handle that is not in use changes nothing and still succeeds.
  dir_handles_.remove(request.fh);
  co_return FsResult<void>{};
}

}  // namespace dravik::filesystem
