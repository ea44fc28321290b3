// One HTTP request as the driver carries it, and the settings every
// request is made with.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/body_buffer.hpp"
#include "client/http.hpp"
#include "client/proxy.hpp"

namespace dravik::statistics {
class Statistics;
}

namespace dravik::client {

class StuckRequests;

// Everything the client is set up with, from the settings and the
// environment; fixed when HTTP is built.
struct ClientSettings {
  std::string user_agent;
  std::optional<std::string> authorization;  // the whole header line; a secret
  // Credentials go with a request to the server: the Authorization line,
  // or a user name in the server URL, which libcurl sends itself.
  bool credentials = false;
  ProxyEnvironment proxies;
  std::string no_proxy;  // libcurl's list (ProxyEnvironment::curl_no_proxy)
  // Requests to the server's host go through the proxy of their scheme
  // (its host is not one that bypasses it).
  bool server_proxied = false;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;
  std::optional<std::chrono::seconds> connect_timeout;  // none: no limit
  std::optional<std::chrono::seconds> stall_timeout;    // none: no limit
  // The mount's counters, and its watch for requests that wait long; one
  // each for every lane's driver. Never null.
  std::shared_ptr<statistics::Statistics> statistics;
  std::shared_ptr<StuckRequests> stuck;
};

// The bytes the bodies of the listings in flight may hold together
// (max_listing_mb); one for all lanes.
class ListingBudget {
 public:
  explicit ListingBudget(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t limit() const { return limit_; }
  // Takes `bytes` of the budget, or nothing and false when they would pass
  // the limit.
  bool take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// A listing body's share of the budget, given back when the body goes.
class BudgetShare {
 public:
  BudgetShare() = default;
  ~BudgetShare() { release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Draws on `budget` from now on (before the transfer starts).
  void bind(std::shared_ptr<ListingBudget> budget) { budget_ = std::move(budget); }
  bool bounded() const { return budget_ != nullptr; }
  bool take(std::uint64_t bytes);
  void release();

 private:
  std::shared_ptr<ListingBudget> budget_;
  std::uint64_t held_ = 0;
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
  // Mode::Range: where the window's bytes are written, as they arrive: the
  // caller's memory (the reply's own, so that they are never copied again).
  // Bytes of earlier attempts are at its front; this attempt's follow them.
  std::span<char> into;
  std::size_t kept_before = 0;
  std::uint64_t max_body = UINT64_MAX;  // Mode::Whole: a longer body fails
  // Mode::Whole: what the bodies in flight may hold together, if bounded.
  BudgetShare budget;
  bool head_only = false;  // HEAD instead of GET
  // A condition on the resource's version, as a whole header line, or
  // none; it lives in the requester's frame, which outlives the transfer.
  const std::string* condition = nullptr;
  // Which attempt of its request it is, from 1 (a retry is the next); 0
  // for a transfer that is no request's attempt (a probe), which the
  // watch for requests that wait long leaves alone.
  int attempt = 0;
  // The transfer must be complete by then; none: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::seconds deadline_after{0};  // the limit it stands for, for the error text

  // Filled in by the driver.
  std::uint64_t id = 0;  // what cancel() names it by
  CURL* easy = nullptr;  // while in flight
  CURLcode result = CURLE_OK;
  bool shut_down = false;         // the client went away before it finished
  bool cancelled = false;         // its requester cancelled it
  long status = 0;                // of the final response
  bool head_complete = false;     // the final response's head has arrived
  bool window_complete = false;   // stopped on purpose once the range was in
  bool location_seen = false;     // the current response carries Location
  bool too_large = false;         // stopped because the body passed max_body
  bool over_budget = false;       // stopped because the listings in flight passed the budget
  bool tunnel_refused = false;    // a proxy answered CONNECT with an error
  // What it was sent with, for the line that explains a failure: the
  // proxy (owned by the driver's settings, which outlive every transfer
  // their requester looks at; none: direct), and whether credentials went
  // with the first request.
  const Proxy* proxy = nullptr;
  bool credentials = false;
  std::optional<std::string> content_range;  // of the current response
  std::optional<std::string> content_length;  // of the current response
  std::optional<std::string> last_modified;   // of the current response
  std::optional<std::string> etag;            // of the current response
  std::optional<std::string> retry_after;     // of the current response
  std::optional<std::string> content_type;   // of the current response
  // When the transfer began; with a stall timeout also when a byte last
  // arrived (or the transfer began), the body bytes counted then, and
  // whether the timeout stopped it, and why.
  enum class Stall {
    None,
    Silence,  // nothing received for the timeout
    Head,     // the head not complete within the timeout
    Deadline, // not complete by the deadline
  };
  std::optional<std::chrono::seconds> stall_timeout;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_received;
  curl_off_t received = 0;
  Stall stalled = Stall::None;
  StuckRequests* stuck = nullptr;  // the settings', which outlive it
  bool stuck_told = false;         // a WARN said it waits long
  std::uint64_t seen = 0;         // body bytes of the final response so far
  std::string effective_url;
  std::string error_text;
  BodyBuffer body;   // Mode::Whole
  std::size_t filled = 0;  // Mode::Range: bytes at the front of `into`

  // Bytes of the window this attempt has kept.
  std::uint64_t kept() const { return filled - kept_before; }
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The transfer ended well: either libcurl finished it, or the write
  // callback stopped it because the requested window was complete.
  bool succeeded() const { return result == CURLE_OK || (result == CURLE_WRITE_ERROR && window_complete); }
};

}  // namespace dravik::client
