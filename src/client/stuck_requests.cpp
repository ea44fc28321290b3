/*
 * Turns progress callbacks from any lane into rate-limited warnings: a transfer past the wait
 * limit must first claim the shared time of the last line, and only then is its state read from
 * libcurl and logged.
 */
#include "client/stuck_requests.hpp"

#include <string_view>

#include "client/http_url.hpp"
#include "client/retry.hpp"
#include "log/log.hpp"

namespace dravik::client {

namespace {

// What a transfer still waits for. Before the connection (or, for https,
// its TLS handshake) is made, libcurl reports its time as 0.
std::string_view waiting_for(const Transfer& transfer) {
  if (transfer.head_complete) return "the body";
  curl_off_t connected = 0;
  curl_off_t secured = 0;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK || connected == 0) {
    return "the connection";
  }
  if (transfer.https &&
      (curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &secured) != CURLE_OK || secured == 0)) {
    return "the connection";
  }
  return "the head";
}

}  // namespace

void StuckRequests::look(Transfer& transfer, std::chrono::steady_clock::time_point now) {
  if (transfer.attempt == 0 || transfer.stuck_told || now - transfer.started < kAfter) return;
  const std::int64_t ticks = now.time_since_epoch().count();
  // In the clock's own ticks, to compare with the stored count: 10 s is 10,000,000,000 if it ticks
  // in nanoseconds.
  const std::int64_t gap = std::chrono::steady_clock::duration(kAfter).count();
  std::int64_t last = last_line_.load(std::memory_order_relaxed);
  do {
    // INT64_MIN is ruled out first, since subtracting it from a non-negative count would overflow.
    if (last != INT64_MIN && ticks - last < gap) return;
  } while (!last_line_.compare_exchange_weak(last, ticks, std::memory_order_relaxed));
  // Set only after the claim, so a transfer turned away by the gap can still be told at a later
  // look.
  transfer.stuck_told = true;
  const std::string range = transfer.range.empty() ? std::string() : " (" + transfer.range + ")";
  log::warn(log::kClient, "A request has waited {} s without an answer: {}{}, waiting for {} (attempt {} of {})",
            kAfter.count(), detail::redact_url(transfer.url), range, waiting_for(transfer), transfer.attempt,
            kMaxRetries + 1);
}

}  // namespace dravik::client
