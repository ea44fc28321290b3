// Name resolution and attributes. A lookup answers from the parent's
// listing, listing the parent first when it is older than metadata_ttl or
// was never listed: the listing holds every attribute the reply needs, so
// a name that denotes a directory is answered without listing that
// directory. It is listed when it is used (opened, or a name looked up
// inside it).
#include <cerrno>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

using log::kFilesystem;

asio::awaitable<FsResult<fuse::EntryReply>> MemFS::do_lookup(runtime::Lane& lane, const fuse::Lookup& request) {
  log::debug(kFilesystem, "do_lookup: {}", fuse::debug_view(request));
  const InodeNumber parent = request.parent;
  const std::string& name = request.name;
  // Names that do not exist are looked up all the time (.git, HEAD, tab
  // completion): nothing is wrong.
  auto missing = [&](int errno_value) {
    log::debug(kFilesystem, "do_lookup: Cant find inode for {}", log::lazily_quoted(name));
    return std::unexpected(FsError::from_errno(errno_value));
  };

  auto parent_node = tree_->inodes().get(parent);
  if (!parent_node) co_return missing(ENOENT);
  log::debug(kFilesystem, "name_to_inode: p_inode - '{}' name - '{}'", parent, log::lazily_quoted(name));
  if (!(*parent_node)->is_directory()) co_return missing(ENOTDIR);
  // Its listing is what the directory held before it left: no name in it
  // is on the server, and listing it again would only fail.
  if ((*parent_node)->gone()) co_return missing(ENOENT);
  // No lock is held while a listing is fetched. Used until the name is
  // found: the budget keeps the listing until then.
  const DirectoryUse use(**parent_node);
  if (auto entered = co_await enter(lane, *parent_node); !entered) co_return std::unexpected(std::move(entered.error()));

  SharedNode child;
  {
    const SharedListing listing = (*parent_node)->listing();
    if (const SharedNode* found = listing->find(name)) child = *found;
  }
  if (!child) co_return missing(ENOENT);
  log::debug(kFilesystem, "==> lookup_inode: parent: {}, name: {}", parent, log::lazily_quoted(name));
  auto answered = looked_up_as(child);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return entry_of(**answered);
}

FsResult<SharedNode> MemFS::looked_up_as(const SharedNode& child) const {
  if (!child->is_directory()) return child;
  const std::uint16_t up = child->loop_up();
  if (up == 0) return child;
  SharedNode ancestor = child->ancestor(up);
  log::debug(kFilesystem, "do_lookup: {} lists what {} lists: answered as that directory",
             log::lazily_quoted(child->remote_path()), log::lazily_quoted(ancestor ? ancestor->remote_path() : "/"));
  // The kernel answers a lookup that gives the root's number EIO, not
  // ELOOP.
  if (!ancestor || !ancestor->parent()) return std::unexpected(FsError::from_errno(ELOOP));
  return ancestor;
}

fuse::EntryReply MemFS::entry_of(Node& node) const {
  // Kept by the kernel for the validity, as getattr's answer is; but for
  // a changed file's old node, which a directory that could not be listed
  // again still names (see getattr).
  const Node::HandedOut handed = node.hand_out();
  return fuse::EntryReply{
      .node_id = handed.attributes.ino,
      .generation = 0,
      .entry_valid = validity(),
      .attr_valid = handed.superseded ? fuse::Validity{0, 0} : validity(),
      .attr = handed.attributes.to_fuse(access_),
  };
}

asio::awaitable<FsResult<fuse::AttrReply>> MemFS::getattr(const fuse::Getattr& request) {
  auto node = tree_->inodes().get(request.ino);
  if (!node) co_return std::unexpected(node.error());
  // A path the kernel still ties to a changed file's old inode: ESTALE
  // makes it look the name up again. Asked through an open file (a read
  // that needs the size), the old version's own attributes, but not to be
  // kept: kept, they would answer the next stat of the path.
  const bool superseded = (*node)->superseded();
  if (!request.fh && superseded) co_return std::unexpected(FsError::from_errno(ESTALE));
  co_return fuse::AttrReply{.attr_valid = superseded ? fuse::Validity{0, 0} : validity(),
                            .attr = (*node)->attributes().to_fuse(access_)};
}

}  // namespace dravik::filesystem
