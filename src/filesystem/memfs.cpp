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
      times_tell_versions_(settings.version_check == config::Settings::VersionCheck::All),
      budget_(settings.max_metadata_mb << 20) {
  NodeAttributes attr;
  attr.ino = tree_->inodes().take(1).front();
  root_ = Node::make(nullptr, std::string(), attr, true, tree_);
  tree_->add(std::span(&root_, 1));
}

MemFS::~MemFS() {
  // The kernel's holds end with the session (it sends no FORGET for them
  // then), and every directory lets go of its listing, which would keep it
  // alive through its children: the tree is then freed with the last
  // reference to each node, the root's here.
  std::vector<SharedNode> holds;
  for (const SharedNode& node : tree_->inodes().nodes()) {
    if (SharedNode hold = node->end_kernel_hold()) holds.push_back(std::move(hold));
  }
  holds.clear();
  for (const SharedNode& directory : tree_->directories()) {
    SharedListing listing;  // freed after the lock
    runtime::SpinLock::Guard guard(directory->lock());
    DirectoryState& state = directory->directory();
    state.retired = true;
    tree_->count_bytes(-std::int64_t{state.listing_bytes});
    state.listing_bytes = 0;
    listing = std::exchange(state.listing, tree_->empty_listing());
  }
}

statistics::TreeFigures MemFS::tree_figures() const {
  const TreeFigures figures = tree_->figures();
  return statistics::TreeFigures{figures.nodes, figures.bytes};
}

void MemFS::attach(std::shared_ptr<fuse::Notifier> notifier) {
  std::lock_guard lock(notifier_mutex_);
  notifier_ = std::move(notifier);
}

void MemFS::invalidate(InodeNumber ino) const {
  std::shared_ptr<fuse::Notifier> notifier;
  {
    // The lock covers only the copy of the pointer. The call below runs without it, and the copy
    // keeps the notifier alive should attach replace it meanwhile.
    std::lock_guard lock(notifier_mutex_);
    notifier = notifier_;
  }
  // Before attach there is no notifier, and the invalidation is dropped.
  if (notifier) notifier->invalidate_inode(ino);
}

void MemFS::invalidate_entry(InodeNumber parent, const std::string& name) const {
  std::shared_ptr<fuse::Notifier> notifier;
  {
    std::lock_guard lock(notifier_mutex_);
    notifier = notifier_;
  }
  if (notifier) notifier->invalidate_entry(parent, name);
}

asio::awaitable<std::string> MemFS::full_path(InodeNumber ino) {
  auto node = tree_->inodes().get(ino);
  co_return node ? (*node)->remote_path() : std::string("/");
}

std::vector<std::string> MemFS::children_of(InodeNumber ino) const {
  std::vector<std::string> names;
  auto node = tree_->inodes().get(ino);
  if (!node || !(*node)->is_directory()) return names;
  for (const auto& child : (*node)->listing()->children) names.push_back(child->name());
  return names;
}

namespace {

using Result = fuse::RequestContext::Result;

// A handler's success as its reply.
template <typename Reply>
Result send(fuse::RequestContext& context, const Reply& reply) {
  // Directory records and read bytes do not come here: for them the non-template overloads below
  // are the better match.
  return context.reply(reply);
}

// Runs a handler and answers with its reply, or with its errno (EIO when
// the error carries none).
template <typename Reply>
asio::awaitable<Result> respond(fuse::RequestContext& context, asio::awaitable<FsResult<Reply>> handler) {
  // The handler's awaitable is lazy: its body starts to run here, not when Dispatch creates it.
  auto result = co_await std::move(handler);
  if (!result) co_return context.reply_error(result.error().reply_errno());
  // Release and Releasedir have no value to send; the branch must be constexpr because a void
  // result cannot be passed to send.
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

// A coroutine only so that its type matches the other handlers, as std::visit needs one return
// type for all.
asio::awaitable<Result> leave_unanswered() { co_return Result{}; }

// The replies that hand the kernel something it counts: a lookup, the
// entries of a READDIRPLUS, an open handle. One it could not take (the
// request was interrupted, the session is ending) is given back at once,
// or the node would be held for good.
asio::awaitable<Result> respond_to_lookup(MemFS& memfs, fuse::RequestContext& context, fuse::Lookup request) {
  auto entry = co_await memfs.do_lookup(context.lane(), request);
  if (!entry) co_return context.reply_error(entry.error().reply_errno());
  Result sent = context.reply(*entry);
  if (!sent) memfs.forget(entry->node_id, 1);
  co_return sent;
}

asio::awaitable<Result> respond_to_readdir(MemFS& memfs, fuse::RequestContext& context, fuse::Readdir request) {
  auto reply = co_await memfs.do_readdir(request);
  if (!reply) co_return context.reply_error(reply.error().reply_errno());
  Result sent = context.reply(*reply);
  if (!sent && reply->plus()) {
    for (const fuse::DirectoryRecord& record : fuse::read_directory_reply(reply->bytes(), true).value_or(
             std::vector<fuse::DirectoryRecord>{})) {
      if (record.entry && record.entry->nodeid != 0) memfs.forget(record.entry->nodeid, 1);
    }
  }
  co_return sent;
}

asio::awaitable<Result> respond_to_opendir(MemFS& memfs, fuse::RequestContext& context, fuse::Opendir request) {
  auto opened = co_await memfs.do_opendir(context.lane(), request);
  if (!opened) co_return context.reply_error(opened.error().reply_errno());
  Result sent = context.reply(*opened);
  if (!sent) (void)co_await memfs.releasedir(fuse::Releasedir{request.ino, opened->fh});
  co_return sent;
}

asio::awaitable<Result> respond_to_open(MemFS& memfs, fuse::RequestContext& context, fuse::Open request) {
  auto opened = co_await memfs.open(request);
  if (!opened) co_return context.reply_error(opened.error().reply_errno());
  Result sent = context.reply(*opened);
  if (!sent) (void)co_await memfs.release(fuse::Release{request.ino, opened->fh});
  co_return sent;
}

// The handler of each operation kind. Unhandled requests get no reply here:
// the session answers them with its default.
struct Dispatch {
  using Answer = asio::awaitable<Result>;
  MemFS& memfs;
  fuse::RequestContext& context;

  Answer operator()(const fuse::Lookup& request) const { return respond_to_lookup(memfs, context, request); }
  Answer operator()(const fuse::Getattr& request) const { return respond(context, memfs.getattr(request)); }
  Answer operator()(const fuse::Opendir& request) const { return respond_to_opendir(memfs, context, request); }
  Answer operator()(const fuse::Readdir& request) const { return respond_to_readdir(memfs, context, request); }
  Answer operator()(const fuse::Releasedir& request) const { return respond(context, memfs.releasedir(request)); }
  Answer operator()(const fuse::Open& request) const { return respond_to_open(memfs, context, request); }
  Answer operator()(const fuse::Release& request) const { return respond(context, memfs.release(request)); }
  Answer operator()(const fuse::Read& request) const { return respond_to_read(memfs, context, request); }
  Answer operator()(const fuse::Forget& request) const {
    memfs.forget(request.ino, request.nlookup);
    return leave_unanswered();
  }
  Answer operator()(const fuse::BatchForget& request) const {
    for (const auto& node : request.nodes) memfs.forget(node.ino, node.nlookup);
    return leave_unanswered();
  }
  Answer operator()(const fuse::Unhandled&) const { return leave_unanswered(); }
};

}  // namespace

asio::awaitable<fuse::RequestContext::Result> MemFS::call(fuse::RequestContext& context, fuse::Operation operation) {
  // The handlers take their requests by reference into `operation`. It is a by-value parameter, so
  // it lives in this coroutine's frame, and awaiting here keeps it there until the answer is
  // complete. The context is only referenced and must outlive the call.
  co_return co_await std::visit(Dispatch{*this, context}, operation);
}

}  // namespace dravik::filesystem
