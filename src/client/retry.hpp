// Trying a request again when its connection fails before the answer is
// complete: a refused or reset connection, a body cut short, a timeout or
// a stall. Up to kMaxRetries more attempts, each after a longer pause, so
// that a server that drops one connection now and then costs a read a
// moment instead of an EIO, and one that is down is left alone soon. An
// answer the server completed (whatever its status) is never tried again,
// nor a request its requester or the client ended: an INTERRUPT's
// cancellation ends the pause as it ends a transfer.
//
// What an attempt asks for is its requester's business: a listing starts
// over, a range read asks only for the bytes it does not have yet
// (http.cpp).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "client/transfer.hpp"

namespace dravik::client {

inline constexpr int kMaxRetries = 3;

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

// Waits for the pause before retry number `retry` on the coroutine's
// executor, with `wait` when one is given. A cancellation of the coroutine
// before or during the pause ends it as it ends a transfer
// (HttpDriver::perform): with boost::system::system_error
// (operation_aborted), so that a request whose requester gave up ends as
// cancelled, not as a failure of the server's.
boost::asio::awaitable<void> pause_before_retry(int retry, const RetryWait& wait = nullptr);

}  // namespace dravik::client
