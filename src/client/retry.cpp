/*
 * Sorts finished transfers by how they ended and waits out the pauses between attempts; no
 * function here starts a transfer. Where libcurl's result is read, the transfer's own flags come
 * first, so one that was cancelled or shut down is not judged by its error code. connection_failed
 * and timed_out overlap: a connect timeout or a silent server can satisfy both. Both pause
 * functions end in pause_for, where cancellation is handled.
 */
#include "client/retry.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "client/listing.hpp"
#include "log/text.hpp"

namespace dravik::client {

namespace asio = boost::asio;

std::chrono::milliseconds retry_pause(int retry) {
  // Four times longer each time.
  std::chrono::milliseconds pause(100);
  // Retry 1 skips the loop; retry 3 runs it twice, 100 to 400 to 1600 ms.
  for (int i = 1; i < retry; ++i) pause *= 4;
  return pause;
}

bool connection_failed(const Transfer& transfer) {
  if (transfer.shut_down || transfer.cancelled || transfer.too_large || transfer.over_budget ||
      transfer.tunnel_refused || transfer.succeeded()) {
    return false;
  }
  // Has to precede the next test, which takes every other stall as a failed connection whatever
  // libcurl's result says.
  if (transfer.stalled == Transfer::Stall::Deadline) return false;
  if (transfer.stalled != Transfer::Stall::None) return true;
  switch (transfer.result) {
    case CURLE_COULDNT_CONNECT:    // refused, or no route
    case CURLE_OPERATION_TIMEDOUT: // connect_timeout
    case CURLE_SEND_ERROR:         // reset while sending
    case CURLE_RECV_ERROR:         // reset while receiving
    case CURLE_GOT_NOTHING:        // closed before a head
    case CURLE_PARTIAL_FILE:       // closed before the declared end of the body
      return true;
    default:
      return false;
  }
}

bool timed_out(const Transfer& transfer) {
  if (transfer.shut_down || transfer.cancelled) return false;
  return transfer.stalled == Transfer::Stall::Silence || transfer.stalled == Transfer::Stall::Head ||
         transfer.result == CURLE_OPERATION_TIMEDOUT;
}

statistics::RequestKind kind_of(const Transfer& transfer) {
  // Tested before the mode, so a head-only transfer counts as a probe even in Range mode.
  if (transfer.head_only) return statistics::RequestKind::Probe;
  return transfer.mode == Transfer::Mode::Range ? statistics::RequestKind::Range : statistics::RequestKind::Listing;
}

statistics::Outcome outcome_of(const Transfer& transfer) {
  using statistics::Outcome;
  if (transfer.shut_down || transfer.cancelled) return Outcome::Cancelled;
  if (timed_out(transfer) || transfer.stalled == Transfer::Stall::Deadline) return Outcome::TimedOut;
  // An answer: complete, or stopped on purpose (its window is in, or it
  // is longer than a listing may be).
  if (transfer.head_complete && (transfer.succeeded() || transfer.too_large || transfer.over_budget)) {
    return statistics::outcome_of_status(transfer.status);
  }
  // With a head received, the break is a Cut whatever the result code; the codes below sort only
  // transfers that have none.
  if (transfer.head_complete) return Outcome::Cut;
  if (transfer.tunnel_refused) return Outcome::ConnectFailed;
  switch (transfer.result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return Outcome::ConnectFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return Outcome::Status3xx;
    default:
      return Outcome::Cut;
  }
}

std::optional<std::chrono::milliseconds> retry_after(const Transfer& transfer) {
  if (!transfer.succeeded() || !transfer.head_complete || !transfer.retry_after) return std::nullopt;
  if (transfer.status != 503 && transfer.status != 429) return std::nullopt;
  const std::string_view value = *transfer.retry_after;  // without the spaces around it
  std::chrono::milliseconds pause{0};
  if (auto seconds = log::unsigned_number(value)) {
    // Compared before the conversion, as a huge count would not fit the signed seconds. "10" gives
    // 10000 ms, "11" nothing.
    if (*seconds > static_cast<std::uint64_t>(kMaxRetryAfter.count())) return std::nullopt;
    pause = std::chrono::seconds(*seconds);
  } else if (auto when = parse_rfc2822(value)) {
    const auto left = *when - std::chrono::system_clock::now();
    if (left > kMaxRetryAfter) return std::nullopt;
    // A date already past leaves the pause at zero: try again at once.
    if (left > std::chrono::system_clock::duration::zero()) {
      // Rounded up, so that the pause does not end before the date.
      pause = std::chrono::ceil<std::chrono::milliseconds>(left);
    }
  } else {
    return std::nullopt;
  }
  return pause;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds pause, const RetryWait& wait) {
  // A cancellation that came while the last attempt was finishing reaches
  // no timer: it ends the read here.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // A given `wait` replaces the timer, but not the cancellation check above.
  if (wait) {
    co_await wait(pause);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  // use_awaitable turns the timer's error into an exception, so a cancellation during the pause
  // leaves here as operation_aborted, like the one thrown above.
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> pause_before_retry(int retry, const RetryWait& wait) {
  co_await pause_for(retry_pause(retry), wait);
}

}  // namespace dravik::client
