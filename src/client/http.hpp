// HTTP: the system's one link to the server. Built once from the settings;
// immutable afterwards and shared by every request task. Its two requests
// suspend the awaiting coroutine while libcurl works on them; no thread is
// blocked per request, and the result is delivered on the coroutine's own
// executor. That executor's io_context must outlive the requests it awaits;
// dropping the HTTP record ends the requests still in flight with an error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/http_error.hpp"
#include "client/listing.hpp"

namespace dravik::client {

using Bytes = std::vector<char>;

class HTTP {
 public:
  // Default headers: Accept "*/*", User-Agent "dravik/1.0.0", and
  // Authorization "Basic ..." when both credentials are present (which is
  // logged once at INFO). A client that cannot be built ends the program.
  HTTP(std::string server, std::optional<std::string> username, std::optional<std::string> password);
  ~HTTP();
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  const std::string& server() const { return server_; }

  // GET the listing of the directory at the tree path ("/" for the root).
  boost::asio::awaitable<std::expected<std::vector<RemoteEntry>, HttpError>> list(std::string path) const;

  // GET bytes [offset, offset + size) of the file at the tree path. Never
  // more than size bytes; never an error page's body. A 206 answer is cut
  // to size; a 200 answer (Range ignored) yields the window and is stopped
  // once the window has arrived; 416 is the end of the file (empty); any
  // other status is a Status error. A size of 0 sends nothing.
  boost::asio::awaitable<std::expected<Bytes, HttpError>> read_range(std::string path, std::uint64_t offset,
                                                                     std::uint64_t size) const;

  // The request URL for a tree path: the server text, "/", then the path
  // with each component percent-encoded.
  std::string url_for(std::string_view path) const;

 private:
  class Driver;
  std::string server_;
  std::string server_shown_;  // as log lines show it: a password in it as ***
  std::shared_ptr<Driver> driver_;
};

}  // namespace dravik::client
