// The request driver behind HTTP: one libcurl multi handle, its connection
// pool, and the one thread that owns both.
//
// Any thread submits a Transfer; the driver thread adds it to the multi
// handle, runs every transfer in flight with curl_multi_poll (woken by
// curl_multi_wakeup when new work arrives) and hands each finished Transfer
// back through its completion. `perform` wraps that as an awaitable: the
// coroutine suspends, and resumes on its own executor once the transfer is
// done, so no thread ever waits for a response.
//
// Bodies are written by libcurl's write callback straight into the buffer
// the result is returned in: the whole body for listings, or only the
// requested window for ranges. A range transfer that has its window stops
// there, so a server that ignores Range never sends a whole file for one
// read.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/http.hpp"

namespace dravik::client {

// Everything the client is set up with; fixed when HTTP is built.
struct ClientSettings {
  std::string user_agent;
  std::optional<std::string> authorization;  // the whole header line; a secret
  std::string http_proxy;   // "" for none
  std::string https_proxy;  // "" for none
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;
};

// One request and, once done, its outcome.
struct Transfer {
  enum class Mode {
    Whole,  // collect the whole body (listings)
    Range,  // keep only [offset, offset + size) of the resource
  };

  // Filled in by the requester.
  std::string url;
  bool https = false;
  Mode mode = Mode::Whole;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string range;  // the Range header value, or empty for none

  // Filled in by the driver.
  CURL* easy = nullptr;  // while in flight
  CURLcode result = CURLE_OK;
  bool shut_down = false;         // the client went away before it finished
  long status = 0;                // of the final response
  bool head_complete = false;     // the final response's head has arrived
  bool window_complete = false;   // stopped on purpose once the range was in
  bool location_seen = false;     // the current response carries Location
  std::uint64_t seen = 0;         // body bytes of the final response so far
  std::string effective_url;
  std::string error_text;
  std::string text;  // Mode::Whole
  Bytes bytes;       // Mode::Range
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The transfer ended well: either libcurl finished it, or the write
  // callback stopped it because the requested window was complete.
  bool succeeded() const { return result == CURLE_OK || (result == CURLE_WRITE_ERROR && window_complete); }
};

class HTTP::Driver : public std::enable_shared_from_this<HTTP::Driver> {
 public:
  using Completion = std::move_only_function<void(std::unique_ptr<Transfer>)>;

  // Ends the program when libcurl cannot be set up.
  explicit Driver(ClientSettings settings);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Stops the thread. Transfers still in flight or queued complete with
  // shut_down set. Idempotent.
  void shutdown();

  // Queues the transfer; the completion runs on the driver thread.
  void submit(std::unique_ptr<Transfer> transfer, Completion completion);

  // Submits the transfer and suspends the coroutine until it is done; the
  // coroutine resumes on its own executor, which counts as busy meanwhile
  // so that its io_context does not run out of work.
  boost::asio::awaitable<std::unique_ptr<Transfer>> perform(std::unique_ptr<Transfer>&& transfer);

 private:
  struct Pending {
    std::unique_ptr<Transfer> transfer;
    Completion completion;
    curl_slist* headers = nullptr;
  };

  void run();
  void start(std::unique_ptr<Pending> pending);
  void collect_finished();
  void finish(Pending* pending, CURLcode result);
  bool configure(CURL* easy, Pending& pending);

  ClientSettings settings_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::vector<CURL*> idle_easy_;           // driver thread only
  std::unordered_set<Pending*> active_;    // driver thread only; owned

  std::mutex mutex_;
  std::deque<std::unique_ptr<Pending>> queue_;
  bool stopping_ = false;
  std::once_flag joined_;
  std::thread thread_;
};

inline boost::asio::awaitable<std::unique_ptr<Transfer>> HTTP::Driver::perform(std::unique_ptr<Transfer>&& transfer) {
  namespace asio = boost::asio;
  // The initiation holds the driver alive until the transfer is submitted;
  // after that the driver keeps the completion until it has run.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::unique_ptr<Transfer>)>(
      [driver = shared_from_this()](auto handler, std::unique_ptr<Transfer> request) {
        // The guard keeps the coroutine's io_context running while the
        // transfer is away. It travels with the resumption and is released
        // on the io_context's own thread after the coroutine has run: once
        // the handler is posted, nothing on the driver thread may touch the
        // io_context again, since it may be gone as soon as the coroutine
        // finishes.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        driver->submit(std::move(request), [handler = std::move(handler), work = std::move(work)](
                                               std::unique_ptr<Transfer> done) mutable {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), done = std::move(done), work = std::move(work)]() mutable {
            std::move(handler)(std::move(done));
          });
        });
      },
      asio::use_awaitable, std::move(transfer));
}

}  // namespace dravik::client
