// MemFS construction, the remote path of a directory, and the dispatcher.
#include <cerrno>
#include <span>
#include <type_traits>
#include <variant>

#include "filesystem/memfs.hpp"

namespace dravik::filesystem {

MemFS::MemFS(const config::Settings& settings, std::shared_ptr<Remote> remote,
             std::shared_ptr<statistics::Statistics> statistics)
    : remote_(std::move(remote)),
      statistics_(statistics ? std::move(statistics) : std::make_shared<statistics::Statistics>(settings.mountpoint)),
      access_(NodeAccess::from(settings)),
      ttl_(std::chrono::seconds(static_cast<std::int64_t>(settings.metadata_ttl))),
      readahead_window_(static_cast<std::uint32_t>(settings.listing_readahead)),
      times_tell_versions_(settings.version_check == config::Settings::VersionCheck::All) {
  NodeAttributes attr;
  attr.ino = inodes_.reserve(1);
  attr.nlink = 2;
  attr.mode = kDirectoryMode;
  root_ = std::make_shared<Node>(nullptr, std::string(), attr, true);
  inodes_.place(std::span(&root_, 1));
  tree_bytes_ = static_cast<std::int64_t>(footprint(*root_));
}

statistics::TreeFigures MemFS::tree_figures() const {
  const std::int64_t bytes = tree_bytes_.load(std::memory_order_relaxed);
  return statistics::TreeFigures{inodes_.next_ino() - 1, bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0};
}

void MemFS::attach(std::shared_ptr<fuse::Notifier> notifier) {
  std::lock_guard lock(notifier_mutex_);
  notifier_ = std::move(notifier);
}

void MemFS::invalidate(InodeNumber ino) const {
  std::shared_ptr<fuse::Notifier> notifier;
  {
    std::lock_guard lock(notifier_mutex_);
    notifier = notifier_;
  }
  if (notifier) notifier->invalidate_inode(ino);
}

asio::awaitable<std::string> MemFS::full_path(InodeNumber ino) {
  auto node = inodes_.get(ino);
  co_return node ? (*node)->remote_path() : std::string("/");
}

std::vector<std::string> MemFS::children_of(InodeNumber ino) const {
  std::vector<std::string> names;
  auto node = inodes_.get(ino);
  if (!node || !(*node)->is_directory()) return names;
  for (const auto& child : (*node)->listing()->children) names.push_back(child->name());
  return names;
}

namespace {

using Result = fuse::RequestContext::Result;

// A handler's success as its reply.
template <typename Reply>
Result send(fuse::RequestContext& context, const Reply& reply) {
  return context.reply(reply);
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

// A read's bytes go straight into its reply's memory (a ring entry's
// payload, or a buffer the lane keeps for replies): they are received once
// and never copied again.
asio::awaitable<Result> respond_to_read(MemFS& memfs, fuse::RequestContext& context, fuse::Read request) {
  const std::span<std::byte> reply = context.reply_buffer(request.size);
  auto size = co_await memfs.read(context.lane(), request,
                                  std::span<char>(reinterpret_cast<char*>(reply.data()), reply.size()));
  if (!size) co_return context.reply_error(size.error().reply_errno());
  co_return context.reply_in_place(*size);
}

asio::awaitable<Result> leave_unanswered() { co_return Result{}; }

// The handler of each operation kind. Unhandled requests get no reply here:
// the session answers them with its default.
struct Dispatch {
  using Answer = asio::awaitable<Result>;
  MemFS& memfs;
  fuse::RequestContext& context;

  Answer operator()(const fuse::Lookup& request) const {
    return respond(context, memfs.do_lookup(context.lane(), request));
  }
  Answer operator()(const fuse::Getattr& request) const { return respond(context, memfs.getattr(request)); }
  Answer operator()(const fuse::Opendir& request) const {
    return respond(context, memfs.do_opendir(context.lane(), request));
  }
  Answer operator()(const fuse::Readdir& request) const { return respond(context, memfs.do_readdir(request)); }
  Answer operator()(const fuse::Releasedir& request) const { return respond(context, memfs.releasedir(request)); }
  Answer operator()(const fuse::Open& request) const { return respond(context, memfs.open(request)); }
  Answer operator()(const fuse::Release& request) const { return respond(context, memfs.release(request)); }
  Answer operator()(const fuse::Read& request) const { return respond_to_read(memfs, context, request); }
  Answer operator()(const fuse::Unhandled&) const { return leave_unanswered(); }
};

}  // namespace

asio::awaitable<fuse::RequestContext::Result> MemFS::call(fuse::RequestContext& context, fuse::Operation operation) {
  co_return co_await std::visit(Dispatch{*this, context}, operation);
}

}  // namespace dravik::filesystem
