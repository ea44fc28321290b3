#include "client/http_driver.hpp"

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>
#include <string_view>

#include "log/log.hpp"
#include "runtime/exit_status.hpp"

namespace dravik::client {
namespace {

// Idle easy handles kept for reuse; beyond that they are freed.
constexpr std::size_t kIdleEasyHandles = 256;
// The connection pool is not bounded by libcurl's default (four per handle
// added); idle connections leave it only by age.
constexpr long kMaxConnections = 1L << 16;
// Idle connections are closed after this many seconds.
constexpr long kIdleConnectionSeconds = 90;
// libcurl cannot switch its connect timeout off (0 means its 300 s
// default); this is the largest it takes, about 24 days.
constexpr long kConnectTimeoutMs = INT_MAX;
// libcurl's receive buffer: larger reads mean fewer write callbacks for the
// 128 KiB reads the kernel asks for.
constexpr long kReceiveBuffer = 256 * 1024;
// What a range buffer reserves at most before the body's length is known.
constexpr std::uint64_t kMaxReserve = 16u << 20;

[[noreturn]] void cannot_build(std::string_view what) {
  log::error(log::kClient, "The HTTP client cannot be built: {}", what);
  exit_now(ExitStatus::Failure);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) cannot_build(curl_easy_strerror(code));
  });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Tracks which response the transfer is on. With redirects and proxy
// tunnels several heads arrive; only the last one that is neither followed
// nor a tunnel's answer is the response the caller gets, and only once its
// head is complete does a failure count as a body error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->head_complete = false;
    transfer->location_seen = false;
  } else if (starts_with_nocase(line, "location:")) {
    transfer->location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // A proxy's answer to CONNECT leaves the response code at 0.
    if (status != 0 && !(is_followed_redirect(status) && transfer->location_seen)) {
      transfer->status = status;
      transfer->head_complete = true;
      transfer->seen = 0;
      transfer->text.clear();
      transfer->bytes.clear();
    }
  }
  return size * count;
}

bool more_expected(const Transfer& transfer) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return true;
  return length < 0 || transfer.seen < static_cast<std::uint64_t>(length);
}

void reserve_window(Transfer& transfer) {
  if (transfer.bytes.capacity() != 0) return;
  std::uint64_t want = std::min(transfer.size, kMaxReserve);
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    want = std::min<std::uint64_t>(want, static_cast<std::uint64_t>(length));
  }
  transfer.bytes.reserve(want);
}

// Returning fewer bytes than offered stops the transfer (CURLE_WRITE_ERROR);
// window_complete marks that stop as the success it is.
size_t write_body(Transfer* transfer, char* data, size_t n) {
  if (transfer->mode == Transfer::Mode::Whole) {
    transfer->text.append(data, n);
    return n;
  }
  const std::uint64_t chunk_start = transfer->seen;
  transfer->seen += n;
  if (transfer->status == 206) {
    // The body is the range itself; anything past `size` is not ours.
    reserve_window(*transfer);
    std::uint64_t room = transfer->size - transfer->bytes.size();
    std::uint64_t take = std::min<std::uint64_t>(room, n);
    transfer->bytes.insert(transfer->bytes.end(), data, data + take);
    if (take < n) {
      transfer->window_complete = true;
      return 0;
    }
    return n;
  }
  if (transfer->status == 200) {
    // The whole resource: keep the window, stop once it is complete.
    const std::uint64_t begin = transfer->offset;
    const std::uint64_t end = transfer->size > UINT64_MAX - begin ? UINT64_MAX : begin + transfer->size;
    const std::uint64_t chunk_end = transfer->seen;
    const std::uint64_t from = std::max(begin, chunk_start);
    const std::uint64_t to = std::min(end, chunk_end);
    if (from < to) {
      reserve_window(*transfer);
      transfer->bytes.insert(transfer->bytes.end(), data + (from - chunk_start), data + (to - chunk_start));
    }
    if (chunk_end >= end && more_expected(*transfer)) {
      transfer->window_complete = true;
      return 0;
    }
    return n;
  }
  // Any other answer to a range request is an error; its body is read to
  // keep the connection but not kept.
  return n;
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

HTTP::Driver::Driver(ClientSettings settings) : settings_(std::move(settings)) {
  global_init();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) cannot_build("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  share_ = curl_share_init();
  if (share_ == nullptr) cannot_build("curl_share_init failed");
  // TLS sessions are resumed across handles; only the driver thread uses
  // the share, so it needs no locks.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  thread_ = std::thread([this] { run(); });
}

HTTP::Driver::~Driver() {
  shutdown();
  for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void HTTP::Driver::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  // Concurrent callers all wait for the one join.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

void HTTP::Driver::submit(std::unique_ptr<Transfer> transfer, Completion completion) {
  auto pending = std::make_unique<Pending>();
  pending->transfer = std::move(transfer);
  pending->completion = std::move(completion);
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(pending));
      curl_multi_wakeup(multi_);
      return;
    }
  }
  pending->transfer->shut_down = true;
  pending->completion(std::move(pending->transfer));
}

void HTTP::Driver::run() {
  std::deque<std::unique_ptr<Pending>> incoming;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        incoming.swap(queue_);
        break;
      }
      incoming.swap(queue_);
    }
    while (!incoming.empty()) {
      auto pending = std::move(incoming.front());
      incoming.pop_front();
      start(std::move(pending));
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_finished();
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  // Shutting down: whatever is queued or in flight completes as shut down.
  for (auto& pending : incoming) {
    pending->transfer->shut_down = true;
    pending->completion(std::move(pending->transfer));
  }
  while (!active_.empty()) {
    Pending* pending = *active_.begin();
    pending->transfer->shut_down = true;
    finish(pending, CURLE_ABORTED_BY_CALLBACK);
  }
}

void HTTP::Driver::start(std::unique_ptr<Pending> pending) {
  CURL* easy = nullptr;
  if (!idle_easy_.empty()) {
    easy = idle_easy_.back();
    idle_easy_.pop_back();
  } else {
    easy = curl_easy_init();
  }
  Transfer& transfer = *pending->transfer;
  if (easy == nullptr) {
    transfer.result = CURLE_OUT_OF_MEMORY;
    transfer.error_text = "cannot create a transfer";
    pending->completion(std::move(pending->transfer));
    return;
  }
  transfer.easy = easy;
  if (!configure(easy, *pending) || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    transfer.result = CURLE_FAILED_INIT;
    if (transfer.error_text.empty()) transfer.error_text = "cannot start the transfer";
    transfer.easy = nullptr;
    curl_slist_free_all(pending->headers);
    curl_easy_cleanup(easy);
    pending->completion(std::move(pending->transfer));
    return;
  }
  active_.insert(pending.release());
}

bool HTTP::Driver::configure(CURL* easy, Pending& pending) {
  Transfer& transfer = *pending.transfer;
  // The Authorization line is a custom header rather than libcurl's own
  // basic auth so that the value is exactly the one built at start-up;
  // libcurl still leaves it out once a redirect leads to another host, port
  // or scheme (CURLOPT_UNRESTRICTED_AUTH stays 0).
  if (settings_.authorization) pending.headers = curl_slist_append(pending.headers, settings_.authorization->c_str());
  if (!transfer.range.empty()) {
    std::string line = "Range: " + transfer.range;
    pending.headers = curl_slist_append(pending.headers, line.c_str());
  }
  const std::string& proxy = transfer.https ? settings_.https_proxy : settings_.http_proxy;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&pending));
  set(CURLOPT_URL, transfer.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  set(CURLOPT_USERAGENT, settings_.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, pending.headers);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 9L);
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Our own proxy choice on every handle, and an empty exclusion list, so
  // that libcurl's reading of the environment (http_proxy, ALL_PROXY,
  // NO_PROXY) never applies.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.ca_file) set(CURLOPT_CAINFO, settings_.ca_file->c_str());
  if (settings_.ca_path) set(CURLOPT_CAPATH, settings_.ca_path->c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT, 0L);
  set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (!ok) transfer.error_text = "libcurl refused an option";
  return ok;
}

void HTTP::Driver::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Pending* pending = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&pending));
    finish(pending, message->data.result);
  }
}

void HTTP::Driver::finish(Pending* raw, CURLcode result) {
  std::unique_ptr<Pending> pending(raw);
  active_.erase(raw);
  Transfer& transfer = *pending->transfer;
  CURL* easy = transfer.easy;
  transfer.result = result;
  if (transfer.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    transfer.effective_url = effective;
  }
  transfer.error_text = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer) : curl_easy_strerror(result);
  curl_multi_remove_handle(multi_, easy);
  transfer.easy = nullptr;
  curl_slist_free_all(pending->headers);
  pending->headers = nullptr;
  if (idle_easy_.size() < kIdleEasyHandles) {
    curl_easy_reset(easy);
    idle_easy_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
  pending->completion(std::move(pending->transfer));
}

}  // namespace dravik::client
