// The one place that decides what a request is owed, for every request
// source (serving.hpp): a request is decoded once, where it lies, and its
// row in the opcode table (protocol.hpp) says what happens to it.
// Dispatched requests run as tasks on the lane given, counted there while
// they run, hold a permit of the session's one limit of requests in flight,
// and get the row's default answer when the filesystem leaves them
// unanswered (EIO when their handler throws); a request that cannot be
// decoded but owes an answer gets EIO. INTERRUPTs are acted on at once
// (interrupts.hpp), a second INIT is refused, DESTROY is answered and ends
// the taking of requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "fuse_session/interrupts.hpp"
#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"
#include "fuse_session/types.hpp"
#include "runtime/permit_queue.hpp"
#include "runtime/lane.hpp"
#include "statistics/statistics.hpp"

namespace dravik::fuse {

// Requests in flight at once over every lane and transport.
inline constexpr std::size_t kMaxInFlight = 1024;

class Router {
 public:
  using Permit = runtime::PermitQueue::Permit;

  // Every request is counted in `statistics` (the mount's; one of the
  // router's own when none is given), on the lane it runs on.
  explicit Router(std::shared_ptr<Filesystem> filesystem, std::shared_ptr<statistics::Statistics> statistics = nullptr);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The session's limit of requests in flight. A device reader takes a
  // permit before it reads, so that it only takes a request from the
  // kernel when a task can run it at once.
  runtime::PermitQueue& in_flight() { return *in_flight_; }

  // Routes one request: its whole bytes (header and arguments, as the
  // device gives them), answered through `sink`, run on `lane`. Without a
  // permit, a dispatched request waits for one in its task. Call it on the
  // thread that read the request; the bytes need not outlive the call.
  void route(std::span<const std::byte> request, const std::shared_ptr<ReplySink>& sink, runtime::Lane& lane,
             std::optional<Permit> permit);
  // The same for a request whose header lies apart from its arguments (a
  // ring entry's buffers): decoded where it lies.
  void route(const fuse_in_header& header, std::span<const std::byte> arguments,
             const std::shared_ptr<ReplySink>& sink, runtime::Lane& lane, std::optional<Permit> permit);

  // Whether DESTROY has come: the kernel sends nothing more worth serving.
  bool destroyed() const { return destroyed_.load(std::memory_order_acquire); }

 private:
  void dispatch(std::expected<Request, DecodeError> request, const fuse_in_header* intact,
                std::span<const std::byte> whole, const std::shared_ptr<ReplySink>& sink, runtime::Lane& lane,
                std::optional<Permit> permit);

  // Counts a request that runs no task, on its lane's thread.
  void count_on(runtime::Lane& lane, std::uint32_t opcode) const;

  const std::shared_ptr<Filesystem> filesystem_;
  const std::shared_ptr<runtime::PermitQueue> in_flight_;
  const std::shared_ptr<statistics::Statistics> statistics_;
  // Requests in flight on every lane: an INTERRUPT may come in on another
  // lane, or another transport, than the request it names.
  const std::shared_ptr<InterruptRegistry> interrupts_ = std::make_shared<InterruptRegistry>();
  std::atomic<bool> destroyed_ = false;
};

}  // namespace dravik::fuse
