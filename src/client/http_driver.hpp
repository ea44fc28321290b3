// The request driver of one lane: one libcurl multi handle and its
// connection pool, driven from Asio through libcurl's multi-socket API.
// HTTP keeps one driver per lane (lane_drivers.hpp), so a request's
// transfer, its socket waits and its completion all stay on the lane the
// request came from.
//
// A request's coroutine adds its transfer to the multi handle itself, and
// libcurl sends the request right there; libcurl then names the sockets and
// the timeout it waits for, and the driver waits for them on the awaiting
// coroutine's io_context (a descriptor wait per socket, one steady timer).
// The thread that sees a socket ready runs libcurl on it and resumes the
// coroutines whose transfers finished. One mutex serialises every call into
// libcurl; within a lane it is never contended.
//
// A driver serves one io_context, the one its lane runs (lane_drivers.hpp
// gives each io_context a driver of its own). The Asio objects (timer,
// socket waits) exist only while transfers are in flight; a driver that
// falls idle lets go of them, so its io_context can run out of work and
// end, and an io_context that ends while transfers remain takes nothing of
// ours with it (a service of its own tells the driver first).
//
// Option set-up and the body callbacks are transfer_policy.hpp's (which
// bytes of a range response to keep is range_response.hpp's), the idle easy
// handles easy_pool.hpp's. Bodies are written by libcurl's write callback
// straight into the buffer the result is returned in: the whole body for
// listings, or only the requested window for ranges. A range transfer that
// has its window stops there, so a server that ignores Range never sends a
// whole file for one read.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/easy_pool.hpp"
#include "client/http.hpp"
#include "client/transfer.hpp"

namespace dravik::client {

class HTTP::Driver : public std::enable_shared_from_this<HTTP::Driver> {
 public:
  // Runs once the transfer is done. `may_resume_inline` is true when the
  // caller holds no lock and runs on an io thread, so that the awaiting
  // coroutine may continue right there.
  using Completion = std::move_only_function<void(std::unique_ptr<Transfer>, bool may_resume_inline)>;

  // Ends the program when libcurl cannot be set up.
  explicit Driver(ClientSettings settings);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Transfers still in flight complete with shut_down set, and so does
  // every later one. Idempotent.
  void shutdown();

  // Starts the transfer. `executor` is the requester's: when the driver is
  // idle, its io_context is the one that waits for the transfers' sockets.
  void submit(std::unique_ptr<Transfer> transfer, boost::asio::any_io_executor executor, Completion completion);

  // Ends the transfer of that id at once if it is still in flight: its
  // easy handle leaves the multi handle (closing its connection) and it
  // completes with `cancelled` set. Callable from any thread.
  void cancel(std::uint64_t id);

  // Range buffers of earlier reads, reused so that a body is written into
  // memory that is already resident instead of fresh pages. give_back
  // keeps a few (a bounded number of bytes) and frees the rest.
  Bytes take_buffer();
  void give_back(Bytes buffer);

  // Submits the transfer and suspends the coroutine until it is done; the
  // coroutine resumes on its own executor, which counts as busy meanwhile
  // so that its io_context does not run out of work. A terminal
  // cancellation of the coroutine cancels the transfer, and the co_await
  // then ends with boost::system::system_error (operation_aborted).
  boost::asio::awaitable<std::unique_ptr<Transfer>> perform(std::unique_ptr<Transfer>&& transfer);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending;
  class ContextWatch;
  using Finished = std::vector<std::unique_ptr<Pending>>;

  // What libcurl waits for on one socket, and the waits we have out for it.
  // The descriptor only watches readiness: curl owns and closes the socket.
  struct SocketWatch {
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    std::uint64_t id = 0;  // tells a current wait from one left over
    bool read_armed = false;
    bool write_armed = false;
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
    SocketWatch() = default;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch() { drop(); }
    void drop();
  };

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void* socket_user);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);

  // All below run with mutex_ held.
  void start(std::unique_ptr<Pending> pending, const boost::asio::any_io_executor& executor);
  void act(curl_socket_t socket, int events);
  void collect_finished();
  void finish(Pending* pending, CURLcode result);
  void bind(const boost::asio::any_io_executor& executor);
  void unbind();
  void drop_waits();
  void arm(curl_socket_t socket, SocketWatch& watch);
  void sync_timer();
  bool timeout_due() const;

  // What a finished wait reports: a socket ready (event CURL_CSELECT_IN or
  // OUT, for the watch `id`) or the timer (socket CURL_SOCKET_TIMEOUT, `id`
  // its generation).
  struct Readiness {
    curl_socket_t socket;
    std::uint64_t id;
    int event;
  };

  // The io_context `context` is going away: nothing of ours may stay in it.
  void context_ending(ContextWatch* watch);

  // Run without the lock. A finished wait queues its readiness; the first
  // thread to find nobody driving libcurl takes the queue and drives it
  // until it is empty, so the others go back to their own work instead of
  // waiting on the lock.
  void on_ready(Readiness readiness, const boost::system::error_code& error);
  void drain();
  void handle(const Readiness& readiness);  // with mutex_ held
  static void complete(Finished& finished, bool may_resume_inline);

  ClientSettings settings_;
  std::atomic<std::uint64_t> last_id_{0};
  CURLM* multi_ = nullptr;

  std::mutex buffers_mutex_;  // guards the next two
  std::vector<Bytes> buffers_;
  std::size_t buffered_bytes_ = 0;
  CURLSH* share_ = nullptr;

  std::mutex ready_mutex_;  // guards the next two
  std::vector<Readiness> ready_;
  bool draining_ = false;

  // Guards every member below and every call into libcurl.
  std::mutex mutex_;
  bool stopping_ = false;
  EasyPool easy_pool_;
  std::unordered_set<Pending*> active_;  // owned
  Finished finished_;  // done, to be completed once the lock is released

  // Set while transfers are in flight and their io_context lives.
  std::optional<boost::asio::any_io_executor> executor_;
  ContextWatch* context_watch_ = nullptr;  // of executor_'s io_context
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<Clock::time_point> deadline_;  // libcurl's timeout, one-shot
  std::optional<Clock::time_point> armed_;     // what timer_ waits for
  std::uint64_t timer_generation_ = 0;
  std::unordered_map<curl_socket_t, SocketWatch> watches_;
  std::uint64_t next_watch_id_ = 0;
};

inline boost::asio::awaitable<std::unique_ptr<Transfer>> HTTP::Driver::perform(std::unique_ptr<Transfer>&& transfer) {
  namespace asio = boost::asio;
  // The initiation holds the driver alive until the transfer is submitted;
  // after that the driver keeps the completion until it has run.
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, std::unique_ptr<Transfer>)>(
      [driver = shared_from_this()](auto handler, std::unique_ptr<Transfer> request) {
        // The guard keeps the coroutine's io_context running while the
        // transfer is away, and is released on that io_context after the
        // coroutine has run.
        auto executor = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(executor);
        // The slot is only used on the coroutine's executor: here, and in
        // `resume`. A cancellation that finds the transfer done does nothing.
        auto slot = asio::get_associated_cancellation_slot(handler);
        request->id = ++driver->last_id_;
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Driver>(driver), id = request->id](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
            if (auto alive = weak.lock()) alive->cancel(id);
          });
        }
        driver->submit(std::move(request), executor,
                       [handler = std::move(handler), work = std::move(work), slot](std::unique_ptr<Transfer> done,
                                                                                    bool may_resume_inline) mutable {
                         auto target = work.get_executor();
                         auto resume = [handler = std::move(handler), done = std::move(done), work = std::move(work),
                                        slot]() mutable {
                           slot.clear();
                           const boost::system::error_code error =
                               done->cancelled ? asio::error::operation_aborted : boost::system::error_code();
                           std::move(handler)(error, std::move(done));
                         };
                         if (may_resume_inline) {
                           asio::dispatch(target, std::move(resume));
                         } else {
                           asio::post(target, std::move(resume));
                         }
                       });
      },
      asio::use_awaitable, std::move(transfer));
}

}  // namespace dravik::client
