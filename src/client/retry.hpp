// Trying a request again when its connection fails before the answer is
// complete: a refused or reset connection, a body cut short, a timeout or
// a stall. Up to kMaxRetries more attempts, each after a longer pause, so
// that a server that drops one connection now and then costs a read a
// moment instead of an EIO, and one that is down is left alone soon. An
// answer the server completed is never tried again, but for a 503 or 429
// whose Retry-After asks to come back soon (within kMaxRetryAfter): it is
// waited for, and counts as a retry. Nor is a request its requester or the
// client ended: an INTERRUPT's cancellation ends the pause as it ends a
// transfer. A timed-out attempt is tried again only while the server is
// taken as answering (server_watch.hpp).
//
// What an attempt asks for is its requester's business: a listing starts
// over, a range read asks only for the bytes it does not have yet
// (http.cpp).
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client/transfer.hpp"
#include "statistics/statistics.hpp"

namespace dravik::client {

inline constexpr int kMaxRetries = 3;
// The longest Retry-After that is waited for; a longer one is the answer.
inline constexpr std::chrono::seconds kMaxRetryAfter{10};

// The pause before retry number `retry` (1 to kMaxRetries): 0.1, 0.4 and
// 1.6 s.
std::chrono::milliseconds retry_pause(int retry);

// Whether the finished transfer failed on the way, where another attempt
// may get through: connecting failed or timed out, the connection broke or
// went quiet before the answer was complete. Not a refused URL, scheme or
// redirect chain, a TLS failure, a proxy's refusal of a tunnel, a body past
// its limit, a failed write into memory, nor a transfer that was cancelled
// or shut down.
bool connection_failed(const Transfer& transfer);

// Whether the transfer failed because the server did not answer in time:
// connecting timed out, or nothing arrived for stall_timeout (which a
// trickling answer never is).
bool timed_out(const Transfer& transfer);

// What a transfer was for, and how it ended, as the statistics count it.
statistics::RequestKind kind_of(const Transfer& transfer);
statistics::Outcome outcome_of(const Transfer& transfer);

// How long a finished 503 or 429 answer asks to wait before trying again
// (its Retry-After, in seconds or as a date), when that is at most
// kMaxRetryAfter; nothing for any other answer.
std::optional<std::chrono::milliseconds> retry_after(const Transfer& transfer);

// Waits for the pause before retry number `retry` on the coroutine's
// executor, with `wait` when one is given. A cancellation of the coroutine
// before or during the pause ends it as it ends a transfer
// (HttpDriver::perform): with boost::system::system_error
// (operation_aborted), so that a request whose requester gave up ends as
// cancelled, not as a failure of the server's.
boost::asio::awaitable<void> pause_before_retry(int retry, const RetryWait& wait = nullptr);
// The same, for a pause of the given length.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds pause, const RetryWait& wait = nullptr);

}  // namespace dravik::client
