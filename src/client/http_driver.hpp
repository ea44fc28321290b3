// The request driver of one lane: one libcurl multi handle and its
// connection pool, driven from Asio through libcurl's multi-socket API.
// HTTP keeps one driver per lane (lane_client.hpp), so a request's
// transfer, its socket waits and its completion all stay on the lane the
// request came from.
//
// A driver belongs to one io_context for its whole life, and that
// io_context is run by one thread (a lane): every member runs there, so
// the driver takes no lock. Only cancel and shutdown may be called from
// elsewhere; they post their work onto the driver's io_context.
//
// A request's coroutine adds its transfer to the multi handle itself, and
// libcurl sends the request right there; libcurl then names the sockets and
// the timeout it waits for, and the driver waits for them (a descriptor
// wait per socket, one steady timer). A socket that turns ready runs
// libcurl on it and resumes the coroutines whose transfers finished, right
// there. While a short range is in flight, and once the last one has been
// handed back, the lane polls its reactor for a while instead of sleeping
// in it, as long as the lane's idle policy says (runtime/lane.hpp), so that
// an answer, or the reader's next request, is taken up without waking a
// sleeping CPU.
// Waits exist only while transfers are in flight, and the timer only while
// it fires soon; a driver that falls idle lets go of them, so its
// io_context can run out of work and end. A connection's socket stays
// registered with the reactor (which is no work) for as long as the
// connection lives, so that a keep-alive connection is not added to the
// reactor and removed again for every request: libcurl opens and closes
// those sockets through the driver. When the io_context shuts down, the
// lane's registry tells its drivers first, while its reactor still runs,
// and they let go of everything tied to it.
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
#include <optional>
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
#include "runtime/lane.hpp"
#include "statistics/statistics.hpp"

namespace dravik::client {

class HttpDriver : public std::enable_shared_from_this<HttpDriver> {
 public:
  // Runs once the transfer is done, on the driver's io_context.
  // `may_resume_inline` is true when the driver is not inside a call of
  // its own that the awaiting coroutine may re-enter, so that the
  // coroutine may continue right there.
  using Completion = std::move_only_function<void(std::unique_ptr<Transfer>, bool may_resume_inline)>;

  // Serves the lane's event loop. When libcurl cannot be set up, broken()
  // says why, and every transfer fails with that text.
  HttpDriver(ClientSettings settings, runtime::Lane& lane);
  ~HttpDriver();
  HttpDriver(const HttpDriver&) = delete;
  HttpDriver& operator=(const HttpDriver&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  runtime::Lane& lane() const { return lane_; }
  // The lane's counters: each transfer's start, end, outcome and bytes
  // are counted here, and its requester counts what it makes of them.
  statistics::Shard& shard() const { return *shard_; }
  const std::optional<std::string>& broken() const { return broken_; }

  // From any thread: transfers still in flight complete with shut_down
  // set, and so does every later one. Idempotent. Not to be called while
  // the io_context is being shut down or destroyed on another thread.
  void shutdown();

  // From any thread: ends the transfer of that id at once if it is still
  // in flight: its easy handle leaves the multi handle (closing its
  // connection) and it completes with `cancelled` set.
  void cancel(std::uint64_t id);

  // The io_context is shutting down (called there, while its reactor still
  // runs): nothing of ours may stay in it. Transfers in flight end as at
  // shutdown, their completions queued to be dropped with the io_context's
  // other handlers, and the connections close.
  void context_ending();

  // Starts the transfer; `completion` runs once it is done.
  void submit(std::unique_ptr<Transfer> transfer, Completion completion);

  // Submits the transfer and suspends the coroutine until it is done; the
  // coroutine (which runs on the driver's io_context) resumes there, and
  // counts as busy meanwhile so that the io_context does not run out of
  // work. A terminal cancellation of the coroutine cancels the transfer,
  // and the co_await then ends with boost::system::system_error
  // (operation_aborted).
  boost::asio::awaitable<std::unique_ptr<Transfer>> perform(std::unique_ptr<Transfer>&& transfer);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending;
  using Finished = std::vector<std::unique_ptr<Pending>>;

  // What libcurl waits for on one socket, and the waits we have out for it.
  // The descriptor only watches readiness: curl owns the socket, and closes
  // it itself or, for a connection's socket, through on_close_socket.
  struct SocketWatch {
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    std::uint64_t id = 0;  // tells a current wait from one left over
    Pending* user = nullptr;  // the transfer libcurl last named it for, while in flight
    bool read_armed = false;
    bool write_armed = false;
    // A connection's socket, made by on_open_socket: libcurl tells us when
    // it closes it, so its descriptor stays registered with the reactor
    // from one transfer to the next instead of being added and removed for
    // each (see pause).
    bool lasting = false;
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
    SocketWatch() = default;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch() { drop(); }
    // Stops watching and lets go of the registration.
    void drop();
    // Stops watching but keeps the registration; `id` tells the waits
    // cancelled now from later ones.
    void pause(std::uint64_t new_id);
  };

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void* socket_user);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* user, curl_socket_t socket);

  // Every transfer in flight ends with shut_down set, as does every later
  // one; their completions wait in finished_.
  void end_transfers();
  // shutdown and cancel, on the io_context.
  void stop();
  void cancel_now(std::uint64_t id);
  void start(std::unique_ptr<Pending> pending);
  // Has libcurl open and close the handle's connections through the driver.
  bool watch_sockets(CURL* easy);
  void act(curl_socket_t socket, int events);
  void collect_finished();
  void finish(Pending* pending, CURLcode result);
  // A transfer that ended, in the lane's counters.
  void count(const Transfer& transfer);
  void drop_waits();
  void arm(curl_socket_t socket, SocketWatch& watch);
  void sync_timer();
  bool timeout_due() const;
  // A socket wait ended: `event` is CURL_CSELECT_IN or OUT, for the watch
  // `id`, or 0 when the wait was dropped.
  void on_socket_ready(curl_socket_t socket, std::uint64_t id, int event);
  // The timer of that generation fired (or was dropped: `fired` false).
  void on_timer_fired(std::uint64_t generation, bool fired);
  // Completes what finished_ holds.
  void complete_finished(bool may_resume_inline);
  // Keeps the lane awake for a while after a transfer moved on (the idle
  // policy's poll_after_event), and one turn of the loop that does it.
  void stay_awake();
  void awake_turn();
  // Whether anything asks the lane to keep polling: a short range in
  // flight, or one just finished (lingering_), and no stop.
  bool wants_awake() const { return !stopping_ && (awake_transfers_ > 0 || lingering_); }

  ClientSettings settings_;
  runtime::Lane& lane_;
  boost::asio::any_io_executor executor_;
  const std::shared_ptr<statistics::Shard> shard_;
  std::uint64_t last_id_ = 0;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  // No wait may be made any more: shut down, or the io_context is ending.
  bool stopping_ = false;
  // The io_context has shut down: nothing may be posted to it any more.
  // Written on the thread that shuts it down, read by shutdown and cancel.
  std::atomic<bool> context_gone_ = false;
  EasyPool easy_pool_;
  std::unordered_set<Pending*> active_;  // owned
  Finished finished_;  // done, to be completed once libcurl has returned
  std::optional<std::string> broken_;  // set once, by the constructor

  std::optional<boost::asio::steady_timer> timer_;
  std::optional<Clock::time_point> deadline_;  // libcurl's timeout, one-shot
  std::optional<Clock::time_point> armed_;     // what timer_ waits for
  std::uint64_t timer_generation_ = 0;
  std::unordered_map<curl_socket_t, SocketWatch> watches_;
  std::uint64_t next_watch_id_ = 0;
  std::size_t awake_transfers_ = 0;  // in flight, of those that keep the lane awake
  Clock::time_point awake_until_;
  bool awake_ = false;  // an awake_turn is queued
  // Idle since a short range finished, with the waits kept while the lane
  // stays awake for the next one.
  bool lingering_ = false;
};

inline boost::asio::awaitable<std::unique_ptr<Transfer>> HttpDriver::perform(std::unique_ptr<Transfer>&& transfer) {
  namespace asio = boost::asio;
  // The initiation holds the driver alive until the transfer is submitted;
  // after that the driver keeps the completion until it has run.
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, std::unique_ptr<Transfer>)>(
      [driver = shared_from_this()](auto handler, std::unique_ptr<Transfer> request) {
        // The guard keeps the coroutine's io_context running while the
        // transfer is away, and is released there after the coroutine has
        // run.
        auto executor = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(executor);
        // A cancellation that finds the transfer done does nothing.
        auto slot = asio::get_associated_cancellation_slot(handler);
        request->id = ++driver->last_id_;
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<HttpDriver>(driver), id = request->id](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
            if (auto alive = weak.lock()) alive->cancel(id);
          });
        }
        driver->submit(std::move(request), [handler = std::move(handler), work = std::move(work), slot](
                                               std::unique_ptr<Transfer> done, bool may_resume_inline) mutable {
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
