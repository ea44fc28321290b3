#include "fuse_session/router.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fuse_session/protocol.hpp"
#include "log/log.hpp"

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";

template <typename T>
std::span<const std::byte> bytes_of(const T& value) {
  return {reinterpret_cast<const std::byte*>(&value), sizeof(T)};
}

// The answer to a dispatched request the filesystem left unanswered.
void send_default(RequestContext& context, const OpcodeInfo& info) {
  if (info.action != Action::Dispatch) return;
  RequestContext::Result result;
  switch (info.default_answer) {
    case DefaultAnswer::Statfs: {
      const auto statfs = default_statfs();
      const std::span<const std::byte> pieces[] = {bytes_of(statfs)};
      result = context.reply_data(pieces);
      break;
    }
    case DefaultAnswer::NotImplemented:
      result = context.reply_error(ENOSYS);
      break;
  }
  if (!result) {
    log::trace(kTarget, "serve: default reply to request {} failed: {}", context.unique(), result.error().message());
  }
}

// A request in the statistics of the lane it runs on: its opcode, and in
// flight from its first step to its last.
class InFlight {
 public:
  InFlight(statistics::Shard& shard, std::uint32_t opcode) : shard_(shard) {
    shard_.count_fuse_request(opcode);
    shard_.fuse_started.add();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { shard_.fuse_ended.add(); }

 private:
  statistics::Shard& shard_;
};

asio::awaitable<void> run_request(std::shared_ptr<Filesystem> filesystem, std::shared_ptr<runtime::PermitQueue> limit,
                                  std::shared_ptr<ReplySink> sink, runtime::Lane& lane,
                                  std::shared_ptr<statistics::Statistics> statistics,
                                  std::optional<Router::Permit> permit, Request request,
                                  std::shared_ptr<TrackedRequest> tracked) {
  // Counted on the lane it runs on, from its first step to its last: the
  // lane's source does not sleep in the kernel while it runs.
  const runtime::Lane::Task counted(lane);
  const InFlight in_flight(*statistics->on(lane), request.header.opcode);
  const OpcodeInfo& info = opcode_info(request.header.opcode);
  RequestContext context(std::move(sink), request.header.unique, &lane);
  // From here until the task ends, an INTERRUPT may answer and cancel it.
  const auto attached = tracked ? tracked->attach(context) : TrackedRequest::Attachment();
  bool failed = false;
  try {
    if (!permit) permit = limit->try_acquire();
    if (!permit) permit = co_await limit->acquire();
    if (permit) {
      auto result = co_await filesystem->call(context, std::move(request.operation));
      if (!result) {
        log::trace(kTarget, "serve: reply to request {} failed: {}", context.unique(), result.error().message());
      }
    } else {
      failed = true;  // cancelled while it waited for its turn
    }
  } catch (const std::exception& error) {
    log::trace(kTarget, "serve: request {} failed: {}", context.unique(), error.what());
    failed = true;
  } catch (...) {
    log::trace(kTarget, "serve: request {} failed", context.unique());
    failed = true;
  }
  if (context.replied()) co_return;
  if (failed && info.action == Action::Dispatch) {
    (void)context.reply_error(EIO);
  } else {
    send_default(context, info);
  }
}

// Whether work given to the executor runs right here, at once: a task
// spawned on the calling thread's own lane starts inside co_spawn.
bool runs_here(const asio::any_io_executor& executor) {
  const auto* lane = executor.target<asio::io_context::executor_type>();
  return lane != nullptr && lane->running_in_this_thread();
}

}  // namespace

Router::Router(std::shared_ptr<Filesystem> filesystem, std::shared_ptr<statistics::Statistics> statistics)
    : filesystem_(std::move(filesystem)),
      in_flight_(runtime::PermitQueue::make(kMaxInFlight)),
      statistics_(statistics ? std::move(statistics) : std::make_shared<statistics::Statistics>(std::string())) {}

void Router::count_on(runtime::Lane& lane, std::uint32_t opcode) const {
  // The lane's counters are written on its own thread only.
  if (runs_here(lane.executor())) {
    statistics_->on(lane)->count_fuse_request(opcode);
    return;
  }
  asio::post(lane.executor(), [statistics = statistics_, &lane, opcode] { statistics->on(lane)->count_fuse_request(opcode); });
}

void Router::route(std::span<const std::byte> bytes, const std::shared_ptr<ReplySink>& sink, runtime::Lane& lane,
                   std::optional<Permit> permit) {
  fuse_in_header header;
  const bool intact = bytes.size() >= sizeof header;
  if (intact) std::memcpy(&header, bytes.data(), sizeof header);
  dispatch(decode_request(bytes), intact ? &header : nullptr, bytes, sink, lane, std::move(permit));
}

void Router::route(const fuse_in_header& header, std::span<const std::byte> arguments,
                   const std::shared_ptr<ReplySink>& sink, runtime::Lane& lane, std::optional<Permit> permit) {
  dispatch(decode_request(header, arguments), &header, {}, sink, lane, std::move(permit));
}

void Router::dispatch(std::expected<Request, DecodeError> request, const fuse_in_header* intact,
                      std::span<const std::byte> whole, const std::shared_ptr<ReplySink>& sink, runtime::Lane& lane,
                      std::optional<Permit> permit) {
  if (destroyed()) {
    log::trace(kTarget, "serve: dropping a request after DESTROY");
    return;
  }
  if (!request) {
    log::trace(kTarget, "serve: malformed request: {}", request.error().message);
    if (intact != nullptr) count_on(lane, intact->opcode);
    // With an intact header the kernel is waiting for an answer: EIO.
    if (intact != nullptr && expects_reply(intact->opcode)) {
      (void)RequestContext(sink, intact->unique).reply_error(EIO);
    }
    return;
  }
  const RequestHeader& header = request->header;
  const OpcodeInfo& info = opcode_info(header.opcode);
  // A dispatched request is counted by its task; those answered here are
  // few (INTERRUPT, DESTROY, a second INIT).
  if (info.action != Action::Dispatch && info.action != Action::NoReply) count_on(lane, header.opcode);
  switch (info.action) {
    case Action::Refuse:
      // INIT belongs to mount: a second one never reaches the filesystem.
      (void)RequestContext(sink, header.unique).reply_error(EIO);
      return;
    case Action::Destroy:
      destroyed_.store(true, std::memory_order_release);
      (void)RequestContext(sink, header.unique).reply_empty();
      return;
    case Action::Interrupt:
      // Only the device carries them, whole.
      if (!whole.empty()) interrupts_->interrupt(whole);
      return;
    case Action::Dispatch:
    case Action::NoReply:
      break;
  }
  // No strand: each lane's io_context runs on one thread, so the task and
  // every step an INTERRUPT takes on it run one at a time there. Only a
  // request that owes a reply can be interrupted.
  std::shared_ptr<TrackedRequest> tracked;
  if (header.unique != 0 && info.action == Action::Dispatch) {
    tracked = interrupts_->track(header.unique, header.pid, lane.executor());
  }
  const bool here = runs_here(lane.executor());
  // A task that starts elsewhere makes itself known to INTERRUPTs as it
  // starts; one that starts here, inside co_spawn, only once it has had
  // to wait (most are answered at once from memory, and an INTERRUPT for
  // a request already answered has nothing to end).
  if (tracked && !here) tracked->publish_on_attach();
  auto task = run_request(filesystem_, in_flight_, sink, lane, statistics_, std::move(permit), std::move(*request),
                          tracked);
  if (tracked) {
    asio::co_spawn(lane.executor(), std::move(task), tracked->completion());
  } else {
    asio::co_spawn(lane.executor(), std::move(task), asio::detached);
  }
  if (tracked && here) tracked->publish();
}

}  // namespace dravik::fuse
