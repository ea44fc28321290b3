// HTTP: the system's one link to the server. Built once from the settings;
// immutable afterwards and shared by every request task. Its two requests
// suspend the awaiting coroutine while libcurl works on them; no thread is
// blocked per request, and the result is delivered on the coroutine's own
// executor. That executor's io_context is run by one thread (a lane of the
// runtime) and must outlive the requests it awaits; dropping the HTTP record
// ends the requests still in flight with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/http_error.hpp"
#include "client/listing.hpp"
#include "client/version_stamp.hpp"
#include "config/settings.hpp"
#include "runtime/lane.hpp"
#include "statistics/statistics.hpp"

namespace dravik::client {

class LaneClients;
class ListingBudget;
class ServerWatch;

using Bytes = std::vector<char>;

// What a range request brought, and what its answer says of the whole
// file, so that a caller can tell whether the file is still the one it
// opened.
struct RangeAnswer {
  std::size_t size = 0;  // bytes of the window written at the start of the caller's memory
  // The complete length as the answer states it: a 206's or a 416's
  // Content-Range, a 200's Content-Length (or its whole body, when it
  // ended before the window did); and the answer's validators.
  VersionStamp stamp;
  bool past_end = false;  // nothing at the offset: the file ends before it
  // The server refused the validators sent: its file is another version.
  bool refused = false;
};

// The same with the bytes in memory of their own.
struct RangeAnswerWithBytes : RangeAnswer {
  Bytes bytes;
};

// Waits out the pause before a retry (retry.hpp), on the coroutine's
// executor.
using RetryWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

class HTTP {
 public:
  // The client of the settings' server, credentials and limits (a listing
  // longer than max_listing_mb fails as a decode error; connect_timeout
  // and stall_timeout bound each transfer, listing_timeout a listing), and
  // of what tells a file's versions apart (version_check), with the
  // proxies of the environment (proxy.hpp). Default headers: Accept "*/*", User-Agent
  // "dravik/1.0.0", and Authorization "Basic ..." when both credentials are
  // present (which is logged once at INFO).
  // retry_wait none: the pause before a retry is a timer on the lane's
  // steady clock; tests give a wait on a clock of their own, to see the
  // pauses without sleeping through them.
  // The requests are counted in `statistics` (the mount's), or in a
  // Statistics of the record's own when none is given.
  explicit HTTP(const config::Settings& settings, RetryWait retry_wait = nullptr,
                std::shared_ptr<statistics::Statistics> statistics = nullptr);
  // The same for a server and credentials alone, without time limits (for
  // tests and benchmarks).
  HTTP(std::string server, std::optional<std::string> username, std::optional<std::string> password,
       RetryWait retry_wait = nullptr);
  ~HTTP();
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  const std::string& server() const { return server_; }
  // The server as log lines show it: a password in it as ***.
  const std::string& server_shown() const { return server_shown_; }
  // Where its requests are counted.
  const statistics::Statistics& statistics() const { return *statistics_; }

  // Sets up the request machinery of the lane, which requests otherwise do
  // on their first use there; the error says why libcurl cannot be set up
  // (the requests of that lane would fail with it).
  std::expected<void, std::string> prepare(runtime::Lane& lane) const;

  // The requests of a coroutine running on `lane`, through that lane's
  // driver and connections.
  //
  // GET the listing of the directory at the tree path, at its URL with a
  // trailing "/" (the root, "/", is requested as "//"): the files and
  // directories it names, in document order. A failure is logged at DEBUG.
  // Both requests try again, up to three times, when the connection fails
  // before the answer is complete, or a 503 or 429 asks to come back within
  // 10 s (retry.hpp); a listing then starts over. The bodies of the listings
  // in flight hold at most max_listing_mb together.
  //
  // Once a request has timed out, the server is taken as not answering:
  // requests fail at once, without being sent, until a probe finds it
  // answering again (server_watch.hpp).
  boost::asio::awaitable<std::expected<std::vector<ListedEntry>, HttpError>> list(runtime::Lane& lane,
                                                                                  std::string path) const;

  // GET bytes [offset, offset + into.size()) of the file at the tree path,
  // written into `into` as they arrive (the caller's reply, so that they
  // are copied no more). Never more than that; never an error page's
  // body. A 206 answer is cut to size; a 200 answer (Range ignored) yields
  // the window and is stopped once the window has arrived; 416 is the end
  // of the file (no bytes); 412 a refused version; any other status is a
  // Status error. An empty window sends nothing and says nothing of the
  // file. `expected` is the version the bytes must be of: the request
  // carries If-Match with its strong ETag, or else If-Unmodified-Since with
  // its Last-Modified. A retry asks only for the bytes still missing, and
  // its answer is held to that, and to the first answer's validators, as
  // strictly as the first.
  boost::asio::awaitable<std::expected<RangeAnswer, HttpError>> read_answer(
      runtime::Lane& lane, std::string path, std::uint64_t offset, std::span<char> into,
      std::shared_ptr<const VersionStamp> expected = nullptr) const;

  // The same for a coroutine that has not its lane at hand (start-up,
  // tests, tools): on the lane of its executor, found first, and with the
  // bytes in memory of their own.
  boost::asio::awaitable<std::expected<std::vector<ListedEntry>, HttpError>> list(std::string path) const;
  boost::asio::awaitable<std::expected<Bytes, HttpError>> read_range(std::string path, std::uint64_t offset,
                                                                     std::uint64_t size) const;
  boost::asio::awaitable<std::expected<RangeAnswerWithBytes, HttpError>> read_answer(
      std::string path, std::uint64_t offset, std::uint64_t size,
      std::shared_ptr<const VersionStamp> expected = nullptr) const;

  // The request URL for a tree path: the server text, "/", then the path
  // with each component percent-encoded.
  std::string url_for(std::string_view path) const;
  // The URL a directory's listing is requested at: url_for, with a "/"
  // after the last name. A server answers a directory URL without it by a
  // redirect, which costs a request and, behind a port-mapping proxy,
  // names a port the client cannot reach.
  std::string listing_url_for(std::string_view path) const;

 private:
  std::string server_;
  std::string server_shown_;  // as log lines show it: a password in it as ***
  std::uint64_t max_listing_bytes_;
  RetryWait retry_wait_;
  std::optional<std::chrono::seconds> listing_timeout_;
  config::Settings::VersionCheck version_check_;
  std::shared_ptr<ListingBudget> listing_budget_;  // shared by the listings in flight
  std::shared_ptr<ServerWatch> watch_;
  std::shared_ptr<statistics::Statistics> statistics_;
  std::unique_ptr<LaneClients> lanes_;  // what it keeps on each lane
};

}  // namespace dravik::client
