#include "fuse_session/device_read.hpp"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::fuse {

namespace asio = boost::asio;

asio::awaitable<DeviceRead> read_device(const asio::any_io_executor& executor, int fd, std::byte* buffer,
                                        std::size_t size, runtime::PermitQueue* watch_turn, Watching& watching) {
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return DeviceRead{DeviceRead::Kind::Cancelled};
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) co_return DeviceRead{DeviceRead::Kind::Request, static_cast<std::size_t>(n)};
    if (n == 0) co_return DeviceRead{DeviceRead::Kind::EndOfFile};
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (watch_turn != nullptr && !watching.turn) {
        watching.turn = co_await watch_turn->acquire();
        if (!watching.turn) co_return DeviceRead{DeviceRead::Kind::Cancelled};
        continue;  // a request may have come while this reader waited for its turn
      }
      // Registered after a read found the device empty: a request that
      // came in between is reported at once.
      if (!watching.descriptor) watching.descriptor.emplace(executor, fd);
      auto [wait_error] = co_await watching.descriptor->get().async_wait(asio::posix::stream_descriptor::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
      if (wait_error == asio::error::operation_aborted) co_return DeviceRead{DeviceRead::Kind::Cancelled};
      if (wait_error) co_return DeviceRead{DeviceRead::Kind::WaitFailed, 0, wait_error.value()};
      continue;
    }
    // ENOENT: the request was interrupted before we could read it.
    if (error == EINTR || error == ENOENT) continue;
    co_return DeviceRead{DeviceRead::Kind::ReadFailed, 0, error};
  }
}

}  // namespace dravik::fuse
