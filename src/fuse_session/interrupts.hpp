// Interrupted requests: ending the wait of a process that is being killed.
//
// When a process waiting for an answer gets a signal, the kernel sends one
// INTERRUPT naming the request, and then goes on waiting: killably for an
// ordinary signal, and uninterruptibly, until the answer comes, once the
// process is being killed. A request that waits on a server that never
// answers would so keep a killed process in D state for as long as the
// mount lives. The registry below ends such a wait: an INTERRUPT for a
// request whose process has SIGKILL pending (the kernel's own test of a
// fatal signal) is answered EINTR, and the request's task is cancelled
// (terminal cancellation through its cancellation slot), which aborts the
// HTTP transfer it waits on. Interrupts of a process that is not being
// killed leave the request alone, so no program ever sees EINTR from a
// read; the kernel sends no second INTERRUPT when such a process is killed
// later, so the request looks again from time to time while it waits.
//
// The router makes a TrackedRequest for each request before spawning its
// task, runs the task on the request's executor (its lane) with its
// completion token, and the task attaches its RequestContext for as long as
// it runs. INTERRUPTs find the request once it is published: as the task
// attaches when it starts on another thread, or, for one that starts at
// once on the router's own thread, as soon as it first waits (most are
// answered from memory before that, and need no INTERRUPT). Every step on a request (answering it, cancelling it, looking
// again) runs on that executor, so the answer EINTR goes out on the
// descriptor the request came from, it and the task's own answer are never
// sent at once, the task's later answer is refused, and the cancelled
// transfer is the one of that lane's HTTP driver. The registry itself is
// shared by every lane: an INTERRUPT may be read on another lane than its
// request, and even before the request's task has started.
// An INTERRUPT naming no request in flight is remembered in a small ring
// for its request's start; since the kernel never reuses a unique, an entry
// left there by a request that was already answered only takes a slot until
// newer ones push it out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fuse_session/types.hpp"

namespace dravik::fuse {

// Whether the text of a /proc/<pid>/status file shows SIGKILL pending,
// for the thread itself (SigPnd, where the kernel puts it for every thread
// of a process that is being killed) or for its whole thread group (ShdPnd).
bool fatal_signal_pending(std::string_view status);

// Whether the thread with this id (as a request header gives it) is being
// killed. False for 0 (a process the connection's pid namespace cannot
// name) and for a thread whose status cannot be read.
bool process_dying(std::uint32_t pid);

class InterruptRegistry;

// One request that owes a reply, from the device read to the end of its
// task.
class TrackedRequest : public std::enable_shared_from_this<TrackedRequest> {
 public:
  // Keeps the request (and so its cancellation signal) alive until its task
  // has ended; the task's outcome is the task's own business.
  struct Keeper {
    std::shared_ptr<TrackedRequest> request;
    void operator()(std::exception_ptr) const {}
  };

  // While it lives, INTERRUPTs find the request and may answer it. A task
  // whose request is not tracked holds an empty one.
  class Attachment {
   public:
    explicit Attachment(std::shared_ptr<TrackedRequest> request = nullptr) : request_(std::move(request)) {}
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment();

   private:
    std::shared_ptr<TrackedRequest> request_;
  };

  TrackedRequest(std::shared_ptr<InterruptRegistry> registry, std::uint64_t unique, std::uint32_t pid,
                 boost::asio::any_io_executor executor);
  TrackedRequest(const TrackedRequest&) = delete;
  TrackedRequest& operator=(const TrackedRequest&) = delete;

  // Where the request's task runs, and every step taken on it.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The completion token for spawning the task: binds the task to the
  // request's cancellation signal.
  boost::asio::cancellation_slot_binder<Keeper, boost::asio::cancellation_slot> completion();
  // Called by the task, on the executor, once its context exists.
  [[nodiscard]] Attachment attach(RequestContext& context);
  // The task publishes the request as it attaches (before it is spawned).
  void publish_on_attach() { publish_on_attach_ = true; }
  // On the executor: lets INTERRUPTs find the request, if its task has not
  // ended; one that came for it before is acted on now.
  void publish();

 private:
  friend class InterruptRegistry;
  // On the executor: answers EINTR if the task still waits and its
  // process is being killed, or looks again later.
  void consider();
  void look_again_later();
  void detach();

  const std::shared_ptr<InterruptRegistry> registry_;
  const std::uint64_t unique_;
  const std::uint32_t pid_;
  const boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;

  // Touched on the executor only.
  RequestContext* context_ = nullptr;
  bool publish_on_attach_ = false;
  bool published_ = false;
  std::optional<boost::asio::steady_timer> look_again_;
  std::chrono::milliseconds look_again_after_{};
};

class InterruptRegistry : public std::enable_shared_from_this<InterruptRegistry> {
 public:
  using DyingCheck = std::function<bool(std::uint32_t pid)>;

  // `dying` tells whether a request's process is being killed.
  explicit InterruptRegistry(DyingCheck dying = process_dying);
  InterruptRegistry(const InterruptRegistry&) = delete;
  InterruptRegistry& operator=(const InterruptRegistry&) = delete;

  // A request just read from the device that owes a reply (an INTERRUPT
  // can only end those), with its header's unique and pid, to run on
  // `executor`, which must run it and its steps one at a time (a strand,
  // or an io_context run by one thread).
  std::shared_ptr<TrackedRequest> track(std::uint64_t unique, std::uint32_t pid,
                                        boost::asio::any_io_executor executor);

  // Acts on an INTERRUPT request (its whole bytes). Never answers it: the
  // protocol gives INTERRUPT no answer.
  void interrupt(std::span<const std::byte> request);

 private:
  friend class TrackedRequest;
  // Uniques of INTERRUPTs that named no request in flight, kept per shard.
  static constexpr std::size_t kEarlyPerShard = 4;
  static constexpr std::size_t kShards = 16;

  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<TrackedRequest>> requests;
    std::array<std::uint64_t, kEarlyPerShard> early{};  // 0: empty
    std::size_t next_early = 0;
  };

  Shard& shard_of(std::uint64_t unique);
  // Publishes the request; true when an INTERRUPT for it came first.
  bool add(const std::shared_ptr<TrackedRequest>& request);
  void remove(const TrackedRequest& request);

  DyingCheck dying_;
  std::array<Shard, kShards> shards_;
};

}  // namespace dravik::fuse
