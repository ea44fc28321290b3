// MemFS construction, the remote path of a directory, and the dispatcher.
#include <cerrno>
#include <type_traits>
#include <variant>

#include "filesystem/memfs.hpp"

namespace dravik::filesystem {

namespace {

client::RequestLimits request_limits(const config::Settings& settings) {
  // The configuration keeps max_listing_mb small enough for its bytes to fit.
  return client::RequestLimits{.max_listing_bytes = settings.max_listing_mb << 20,
                               .connect_timeout = settings.connect_timeout,
                               .stall_timeout = settings.stall_timeout};
}

}  // namespace

MemFS::MemFS(const config::Settings& settings)
    : http_(settings.server, settings.username, settings.password, request_limits(settings)),
      access_(NodeAccess::from(settings)) {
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

using Result = fuse::RequestContext::Result;

// A handler's success as its reply.
template <typename Reply>
Result send(fuse::RequestContext& context, const Reply& reply) {
  return context.reply(reply);
}

Result send(fuse::RequestContext& context, const std::vector<fuse::SharedDirectoryEntry>& records) {
  // The records are shared with the snapshot; the reply only points at them.
  std::vector<std::span<const std::byte>> pieces;
  pieces.reserve(records.size());
  for (const auto& record : records) pieces.push_back(record->bytes());
  return context.reply_data(pieces);
}

Result send(fuse::RequestContext& context, const client::Bytes& bytes) {
  std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  return context.reply_data(std::span<const std::span<const std::byte>>(&piece, 1));
}

// Runs a handler and answers with its reply, or with its errno (EIO when
// the error carries none).
template <typename Reply>
asio::awaitable<Result> respond(fuse::RequestContext& context, asio::awaitable<FsResult<Reply>> handler) {
  auto result = co_await std::move(handler);
  if (!result) co_return context.reply_error(result.error().reply_errno());
  if constexpr (std::is_void_v<Reply>) {
    co_return context.reply_empty();
  } else {
    co_return send(context, *result);
  }
}

// A read's reply; its buffer then serves the lane's next read.
asio::awaitable<Result> respond_to_read(MemFS& memfs, fuse::RequestContext& context, fuse::Read request) {
  auto bytes = co_await memfs.read(request);
  if (!bytes) co_return context.reply_error(bytes.error().reply_errno());
  Result sent = send(context, *bytes);
  memfs.recycle(co_await asio::this_coro::executor, std::move(*bytes));
  co_return sent;
}

asio::awaitable<Result> leave_unanswered() { co_return Result{}; }

// The handler of each operation kind. Unhandled requests get no reply here:
// the session answers them with its default.
struct Dispatch {
  using Answer = asio::awaitable<Result>;
  MemFS& memfs;
  fuse::RequestContext& context;

  Answer operator()(const fuse::Lookup& request) const { return respond(context, memfs.do_lookup(request)); }
  Answer operator()(const fuse::Getattr& request) const { return respond(context, memfs.getattr(request)); }
  Answer operator()(const fuse::Opendir& request) const { return respond(context, memfs.do_opendir(request)); }
  Answer operator()(const fuse::Readdir& request) const { return respond(context, memfs.do_readdir(request)); }
  Answer operator()(const fuse::Releasedir& request) const { return respond(context, memfs.releasedir(request)); }
  Answer operator()(const fuse::Read& request) const { return respond_to_read(memfs, context, request); }
  Answer operator()(const fuse::Unhandled&) const { return leave_unanswered(); }
};

}  // namespace

asio::awaitable<fuse::RequestContext::Result> MemFS::call(fuse::RequestContext& context, fuse::Operation operation) {
  co_return co_await std::visit(Dispatch{*this, context}, operation);
}

}  // namespace dravik::filesystem
