// One HTTP request as the driver carries it, and the settings every
// request is made with.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/body_buffer.hpp"
#include "client/http.hpp"
#include "client/proxy.hpp"

namespace dravik::client {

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
  // Mode::Range: bytes of earlier attempts at the front of `bytes`; this
  // attempt's window follows them.
  std::size_t kept_before = 0;
  std::uint64_t max_body = UINT64_MAX;  // Mode::Whole: a longer body fails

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
  std::optional<std::string> content_type;   // of the current response
  // With a stall timeout: when the transfer began, when a byte last
  // arrived (or the transfer began), the body bytes counted then, and
  // whether the timeout stopped it, and why.
  enum class Stall {
    None,
    Silence,  // nothing received for the timeout
    Head,     // the head not complete within the timeout
  };
  std::optional<std::chrono::seconds> stall_timeout;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_received;
  curl_off_t received = 0;
  Stall stalled = Stall::None;
  std::uint64_t seen = 0;         // body bytes of the final response so far
  std::string effective_url;
  std::string error_text;
  BodyBuffer body;   // Mode::Whole
  Bytes bytes;       // Mode::Range

  // Bytes of the window this attempt has kept.
  std::uint64_t kept() const { return bytes.size() - kept_before; }
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The transfer ended well: either libcurl finished it, or the write
  // callback stopped it because the requested window was complete.
  bool succeeded() const { return result == CURLE_OK || (result == CURLE_WRITE_ERROR && window_complete); }
};

}  // namespace dravik::client
