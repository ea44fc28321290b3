// Directory handles: OPENDIR lists a directory that is stale or was never
// listed, then shares its current listing with the new handle (whatever
// the directory's size, the handle costs a reference); READDIR and
// READDIRPLUS encode a slice of that listing, with each name's type, and
// for READDIRPLUS each name's entry, which the kernel counts as a lookup;
// RELEASEDIR drops the share, and the last share frees the listing. An
// open directory is the kernel's: its listing is never dropped.
#include <cerrno>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

using log::kFilesystem;

asio::awaitable<FsResult<fuse::OpenReply>> MemFS::do_opendir(runtime::Lane& lane, const fuse::Opendir& request) {
  log::debug(kFilesystem, "do_opendir: {}", fuse::debug_view(request));
  auto node = tree_->inodes().get(request.ino);
  if (!node) co_return std::unexpected(node.error());
  if (!(*node)->is_directory()) co_return std::unexpected(FsError::from_errno(ENOTDIR));
  if ((*node)->gone()) co_return std::unexpected(FsError::from_errno(ENOENT));
  // Used until the handle holds its snapshot (and the directory is open).
  const DirectoryUse use(**node);
  // A directory that cannot be listed again opens on what it holds; one
  // that never could be listed has nothing to open on (ENODATA), nor one
  // that loops back to an ancestor (ELOOP).
  if (auto fresh = co_await enter(lane, *node); !fresh) co_return std::unexpected(std::move(fresh.error()));
  Node& directory = **node;
  // Open, it is the kernel's until RELEASEDIR: never dropped by the budget.
  directory.opened_directory();
  auto handle = std::make_shared<const DirHandle>(DirHandle{
      .self = directory.ino(),
      .parent = directory.parent() ? directory.parent()->ino() : directory.ino(),
      .listing = directory.listing(),
      .directory = std::move(*node),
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
  // Every entry handed out is a node the kernel holds until it forgets it,
  // which the budget cannot drop. Beyond the budget, names go without
  // entries, and the kernel looks up those it needs.
  const bool hand_out = request.is_plus && !beyond_budget();
  for (std::uint64_t position = request.offset; position < handle->records(); ++position) {
    const std::uint64_t offset = position + 1;
    bool taken;
    if (position < 2) {
      // "." and "..": the kernel takes no entry for them.
      taken = reply.add(position == 0 ? handle->self : handle->parent, offset, fuse::kTypeDirectory,
                        position == 0 ? "." : "..");
    } else {
      Node& child = *handle->listing->children[position - 2];
      const std::uint32_t type = child.is_directory() ? fuse::kTypeDirectory : fuse::kTypeRegular;
      if (hand_out && reply.fits(child.name()) && !(child.is_directory() && child.loop_up() != 0)) {
        // Counted once it is sure to be taken. A directory that loops back
        // is left for a lookup of its own, which the kernel refuses.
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
  const SharedDirHandle handle = dir_handles_.take(request.fh);
  if (handle) {
    if (SharedNode hold = handle->directory->closed()) let_go(handle->directory);
  }
  co_return FsResult<void>{};
}

}  // namespace dravik::filesystem
