// MemFS construction, the remote path of a directory, and the dispatcher.
#include <cerrno>

#include "filesystem/memfs.hpp"

namespace dravik::filesystem {

MemFS::MemFS(const config::Settings& settings) : http_(settings.server, settings.username, settings.password) {
  // Runs before anything is mounted, so no lock is needed yet.
  Inode root;
  root.attr.ino = kRootInode;
  root.attr.nlink = 2;
  root.attr.mode = kDirectoryMode;
  root.directory = std::make_unique<Directory>();
  inodes_.value.vacant_entry().insert(std::move(root));
}

asio::awaitable<std::string> MemFS::full_path(InodeNumber ino) {
  if (ino == kRootInode) co_return "/";
  std::vector<std::string> names;
  InodeNumber current = ino;
  for (;;) {
    std::optional<std::pair<std::string, InodeNumber>> step;
    {
      auto inodes_guard = co_await inodes_.mutex.lock();
      auto node = inodes_.value.get(current);
      if (!node) break;
      auto node_guard = co_await (*node)->mutex.lock();
      const Inode& inode = (*node)->inode;
      if (inode.directory && inode.directory->parent) {
        InodeNumber parent_ino = *inode.directory->parent;
        auto parent = inodes_.value.get(parent_ino);
        if (parent) {
          auto parent_guard = co_await (*parent)->mutex.lock();
          if (const auto* listing = (*parent)->inode.directory.get()) {
            for (const auto& [name, child] : listing->children) {
              if (child == current) {
                step.emplace(name, parent_ino);
                break;
              }
            }
          }
        }
      }
    }
    if (!step) break;
    names.push_back(std::move(step->first));
    current = step->second;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    path += '/';
    path += *name;
  }
  co_return path.empty() ? std::string("/") : path;
}

namespace {

template <typename Reply>
fuse::RequestContext::Result answer(fuse::RequestContext& context, const FsResult<Reply>& result) {
  if (!result) return context.reply_error(result.error().reply_errno());
  return context.reply(*result);
}

}  // namespace

asio::awaitable<fuse::RequestContext::Result> MemFS::call(fuse::RequestContext& context, fuse::Operation operation) {
  if (const auto* request = std::get_if<fuse::Lookup>(&operation)) {
    co_return answer(context, co_await do_lookup(*request));
  }
  if (const auto* request = std::get_if<fuse::Getattr>(&operation)) {
    co_return answer(context, co_await getattr(*request));
  }
  if (const auto* request = std::get_if<fuse::Opendir>(&operation)) {
    co_return answer(context, co_await do_opendir(*request));
  }
  if (const auto* request = std::get_if<fuse::Readdir>(&operation)) {
    auto records = co_await do_readdir(*request);
    if (!records) co_return context.reply_error(records.error().reply_errno());
    // The records are shared with the snapshot; the reply only points at them.
    std::vector<std::span<const std::byte>> pieces;
    pieces.reserve(records->size());
    for (const auto& record : *records) pieces.push_back(record->bytes());
    co_return context.reply_data(pieces);
  }
  if (const auto* request = std::get_if<fuse::Releasedir>(&operation)) {
    auto released = co_await releasedir(*request);
    if (!released) co_return context.reply_error(released.error().reply_errno());
    co_return context.reply_empty();
  }
  if (const auto* request = std::get_if<fuse::Read>(&operation)) {
    auto bytes = co_await read(*request);
    if (!bytes) co_return context.reply_error(bytes.error().reply_errno());
    std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(bytes->data()), bytes->size());
    co_return context.reply_data(std::span<const std::span<const std::byte>>(&piece, 1));
  }
  // No handler: the session answers with its default.
  co_return fuse::RequestContext::Result{};
}

}  // namespace dravik::filesystem
