#include "client/transfer_policy.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "client/range_response.hpp"
#include "client/stuck_requests.hpp"
#include "log/text.hpp"

namespace dravik::client {
namespace {

// Idle connections are closed after this many seconds.
constexpr long kIdleConnectionSeconds = 90;
// libcurl cannot switch its connect timeout off (0 means its 300 s
// default); this is the largest it takes, about 24 days.
constexpr long kConnectTimeoutMs = INT_MAX;
// The low-speed period set only to have libcurl look at a transfer every
// second (a year: the low-speed check itself never trips).
constexpr long kLowSpeedTickSeconds = 365L * 24 * 3600;
// libcurl's receive buffer: larger reads mean fewer write callbacks for the
// 128 KiB reads the kernel asks for.
constexpr long kReceiveBuffer = 256 * 1024;

long connect_timeout_ms(const ClientSettings& settings) {
  if (!settings.connect_timeout) return kConnectTimeoutMs;
  const auto seconds = settings.connect_timeout->count();
  return seconds >= kConnectTimeoutMs / 1000 ? kConnectTimeoutMs : static_cast<long>(seconds) * 1000;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of a header line named `name` (lower case, with its colon),
// without its line end and the spaces around it.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (!log::starts_with_ignoring_case(line, name)) return std::nullopt;
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}

// Tracks which response the transfer is on. With redirects and proxy
// tunnels several heads arrive; only the last one that is neither followed
// nor a tunnel's answer is the response the caller gets, and only once its
// head is complete does a failure count as a body error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A head arriving line by line is not a stall.
  if (transfer->stall_timeout) transfer->last_received = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    transfer->head_complete = false;
    transfer->location_seen = false;
    transfer->content_range.reset();
    transfer->content_length.reset();
    transfer->last_modified.reset();
    transfer->etag.reset();
    transfer->retry_after.reset();
    transfer->content_type.reset();
  } else if (log::starts_with_ignoring_case(line, "location:")) {
    transfer->location_seen = true;
  } else if (auto value = header_value(line, "content-range:")) {
    transfer->content_range.emplace(*value);
  } else if (auto value = header_value(line, "content-length:")) {
    transfer->content_length.emplace(*value);
  } else if (auto value = header_value(line, "last-modified:")) {
    transfer->last_modified.emplace(*value);
  } else if (auto value = header_value(line, "etag:")) {
    transfer->etag.emplace(*value);
  } else if (auto value = header_value(line, "retry-after:")) {
    transfer->retry_after.emplace(*value);
  } else if (auto value = header_value(line, "content-type:")) {
    transfer->content_type.emplace(*value);
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // A proxy's answer to CONNECT leaves the response code at 0; one that
    // refuses the tunnel is an answer too, not a failed connection.
    if (status == 0) {
      long tunnel = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
      if (tunnel >= 300) transfer->tunnel_refused = true;
    }
    if (status != 0 && !(is_followed_redirect(status) && transfer->location_seen)) {
      transfer->status = status;
      transfer->head_complete = true;
      transfer->seen = 0;
      transfer->body.clear();
      transfer->budget.release();
      transfer->filled = transfer->kept_before;
    }
  }
  return size * count;
}

// The body length the answer's head declared, if it did.
std::optional<std::uint64_t> declared_length(const Transfer& transfer) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

bool more_expected(const Transfer& transfer) {
  const auto length = declared_length(transfer);
  return !length || transfer.seen < *length;
}

// A whole body, up to max_body: one that would pass it stops the transfer
// at once, as does a declared length above it.
size_t collect_body(Transfer& transfer, char* data, size_t n) {
  if (transfer.body.size() == 0) {
    if (const auto length = declared_length(transfer)) {
      if (*length > transfer.max_body) {
        transfer.too_large = true;
        return 0;
      }
      // Known in advance: one block of the right size.
      (void)transfer.body.reserve(static_cast<std::size_t>(*length));
    }
  }
  if (n > transfer.max_body - transfer.body.size()) {
    transfer.too_large = true;
    return 0;
  }
  if (transfer.budget.bounded() && !transfer.budget.take(n)) {
    transfer.over_budget = true;
    return 0;
  }
  // Out of memory: the transfer fails as a body error.
  return transfer.body.append(data, n) ? n : 0;
}

// Returning fewer bytes than offered stops the transfer (CURLE_WRITE_ERROR);
// window_complete marks that stop as the success it is.
size_t write_body(Transfer* transfer, char* data, size_t n) {
  if (transfer->mode == Transfer::Mode::Whole) return collect_body(*transfer, data, n);
  const std::uint64_t chunk_start = transfer->seen;
  transfer->seen += n;
  const ChunkTake take = take_range_chunk(transfer->status, {transfer->offset, transfer->size}, chunk_start, n,
                                          transfer->kept(), more_expected(*transfer));
  if (take.from < take.to) {
    // The window's bytes only ever fill `into`: what is taken never passes
    // the window's end.
    const std::size_t length = std::min<std::size_t>(take.to - take.from, transfer->into.size() - transfer->filled);
    std::memcpy(transfer->into.data() + transfer->filled, data + take.from, length);
    transfer->filled += length;
  }
  if (take.stop) {
    transfer->window_complete = true;
    return 0;
  }
  return n;
}

// Stops a transfer that has received nothing for its stall timeout, or
// whose response head is not complete that long after the request began (a
// head dripped a line at a time would otherwise hold it for ever). libcurl
// passes the total it expects to download before the count so far.
int on_progress(void* user, curl_off_t, curl_off_t download_now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (transfer->stuck) transfer->stuck->look(*transfer, now);
  if (transfer->deadline && now >= *transfer->deadline) {
    transfer->stalled = Transfer::Stall::Deadline;
    return 1;  // CURLE_ABORTED_BY_CALLBACK
  }
  if (!transfer->stall_timeout) return 0;
  if (!transfer->head_complete && now - transfer->started >= *transfer->stall_timeout) {
    transfer->stalled = Transfer::Stall::Head;
    return 1;
  }
  if (download_now != transfer->received) {
    transfer->received = download_now;
    transfer->last_received = now;
    return 0;
  }
  if (now - transfer->last_received < *transfer->stall_timeout) return 0;
  transfer->stalled = Transfer::Stall::Silence;
  return 1;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    return write_body(transfer, data, size * count);
  } catch (const std::bad_alloc&) {
    // No exception may cross libcurl; the transfer fails as a body error.
    transfer->window_complete = false;
    return 0;
  }
}

}  // namespace

bool ListingBudget::take(std::uint64_t bytes) {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool BudgetShare::take(std::uint64_t bytes) {
  if (!budget_->take(bytes)) return false;
  held_ += bytes;
  return true;
}

void BudgetShare::release() {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

bool configure_transfer(CURL* easy, Transfer& transfer, const ClientSettings& settings, CURLSH* share,
                        void* private_data, curl_slist*& headers) {
  // The Authorization line is a custom header rather than libcurl's own
  // basic auth so that the value is exactly the one built at start-up;
  // libcurl still leaves it out once a redirect leads to another host, port
  // or scheme (CURLOPT_UNRESTRICTED_AUTH stays 0).
  if (settings.authorization) headers = curl_slist_append(headers, settings.authorization->c_str());
  if (!transfer.range.empty()) {
    std::string line = "Range: " + transfer.range;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (transfer.condition && !transfer.condition->empty()) {
    headers = curl_slist_append(headers, transfer.condition->c_str());
  }
  const std::optional<Proxy>& proxy = transfer.https ? settings.proxies.https : settings.proxies.http;
  transfer.proxy = proxy && settings.server_proxied ? &*proxy : nullptr;
  transfer.credentials = settings.credentials;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_PRIVATE, private_data);
  set(CURLOPT_URL, transfer.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 9L);
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Our own choice of proxy and exclusion list on every handle, so that
  // libcurl's own reading of the environment (http_proxy, ALL_PROXY) never
  // applies; libcurl matches each connection's host against the list,
  // redirects included.
  set(CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
  set(CURLOPT_NOPROXY, settings.no_proxy.c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) set(CURLOPT_CAINFO, settings.ca_file->c_str());
  if (settings.ca_path) set(CURLOPT_CAPATH, settings.ca_path->c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms(settings));
  set(CURLOPT_TIMEOUT, 0L);
  // From the request on, through the head and the body, the progress
  // callback stops a transfer that has gone too long without a byte, or
  // without a complete head, or is not done by its deadline, and says so
  // of one that waits long (stuck_requests.hpp). libcurl calls it on every
  // event, and once a second while nothing happens only when a low-speed
  // limit is set: the limit is that second's tick, with a period too long
  // to trip by itself.
  transfer.stall_timeout = settings.stall_timeout;
  transfer.started = std::chrono::steady_clock::now();
  transfer.last_received = transfer.started;
  transfer.stuck = settings.stuck.get();
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, kLowSpeedTickSeconds);
  if (transfer.head_only) set(CURLOPT_NOBODY, 1L);
  set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (!ok) transfer.error_text = "libcurl refused an option";
  return ok;
}

}  // namespace dravik::client
