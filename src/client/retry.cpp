#include "client/retry.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace dravik::client {

namespace asio = boost::asio;

std::chrono::milliseconds retry_pause(int retry) {
  // Four times longer each time.
  std::chrono::milliseconds pause(100);
  for (int i = 1; i < retry; ++i) pause *= 4;
  return pause;
}

bool connection_failed(const Transfer& transfer) {
  if (transfer.shut_down || transfer.cancelled || transfer.too_large || transfer.tunnel_refused ||
      transfer.succeeded()) {
    return false;
  }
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

asio::awaitable<void> pause_before_retry(int retry, const RetryWait& wait) {
  // A cancellation that came while the last attempt was finishing reaches
  // no timer: it ends the read here.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (wait) {
    co_await wait(retry_pause(retry));
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, retry_pause(retry));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace dravik::client
