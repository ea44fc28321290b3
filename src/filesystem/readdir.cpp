// Directory handles: OPENDIR lists a directory that is stale or was never
// listed, then shares its current listing with the new handle (whatever
// the directory's size, the handle costs a reference); READDIR and
// READDIRPLUS encode a slice of that listing, with each name's type, and
// for READDIRPLUS each name's entry; RELEASEDIR drops the share, and the
// last share frees the listing.
#include <cerrno>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

using log::kFilesystem;

asio::awaitable<FsResult<fuse::OpenReply>> MemFS::do_opendir(runtime::Lane& lane, const fuse::Opendir& request) {
  log::debug(kFilesystem, "do_opendir: {}", fuse::debug_view(request));
  auto node = inodes_.get(request.ino);
  if (!node) co_return std::unexpected(node.error());
  if (!(*node)->is_directory()) co_return std::unexpected(FsError::from_errno(ENOTDIR));
  if ((*node)->gone()) co_return std::unexpected(FsError::from_errno(ENOENT));
  // A directory that cannot be listed again opens on what it holds; one
  // that never could be listed has nothing to open on.
  if (auto fresh = co_await enter(lane, *node); !fresh) co_return std::unexpected(FsError::from_errno(ENODATA));
  const Node& directory = **node;
  auto handle = std::make_shared<const DirHandle>(DirHandle{
      .self = directory.ino(),
      .parent = directory.parent() ? directory.parent()->ino() : directory.ino(),
      .listing = directory.listing(),
  });
  std::uint64_t fh = dir_handles_.insert(std::move(handle));
  co_return fuse::OpenReply{.fh = fh, .open_flags = 0};
}

asio::awaitable<FsResult<fuse::DirectoryReply>> MemFS::do_readdir(const fuse::Readdir& request) {
  log::debug(kFilesystem, "do_readdir: op: {}", fuse::debug_view(request));
  SharedDirHandle handle = dir_handles_.get(request.fh);
  if (!handle) co_return std::unexpected(FsError::from_errno(EIO));

  // The offset is the number of records the kernel has consumed; records are
  // taken while the reply stays below the requested size.
  fuse::DirectoryReply reply(request.size, request.is_plus);
  for (std::uint64_t position = request.offset; position < handle->records(); ++position) {
    const std::uint64_t offset = position + 1;
    bool taken;
    if (position < 2) {
      // "." and "..": the kernel takes no entry for them.
      taken = reply.add(position == 0 ? handle->self : handle->parent, offset, fuse::kTypeDirectory,
                        position == 0 ? "." : "..");
    } else {
      const Node& child = *handle->listing->children[position - 2];
      const std::uint32_t type = child.is_directory() ? fuse::kTypeDirectory : fuse::kTypeRegular;
      if (request.is_plus) {
        const fuse::EntryReply entry = entry_of(child);
        taken = reply.add(child.ino(), offset, type, child.name(), &entry);
      } else {
        taken = reply.add(child.ino(), offset, type, child.name());
      }
    }
    if (!taken) break;
  }
  co_return reply;
}

asio::awaitable<FsResult<void>> MemFS::releasedir(const fuse::Releasedir& request) {
  // A handle that is not in use changes nothing and still succeeds.
  dir_handles_.remove(request.fh);
  co_return FsResult<void>{};
}

}  // namespace dravik::filesystem
