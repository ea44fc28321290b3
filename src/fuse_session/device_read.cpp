#include "fuse_session/device_read.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

// The signal that interrupts a sleeping read. Its handler does nothing and
// is installed without SA_RESTART, so that the read returns EINTR.
int wake_signal() { return SIGRTMIN + 1; }

void install_wake_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(wake_signal(), &action, nullptr);
  });
}

}  // namespace

SleepingReader::SleepingReader(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {
  install_wake_handler();
}

ssize_t SleepingReader::read(std::byte* buffer, std::size_t size) {
  thread_.store(::pthread_self(), std::memory_order_relaxed);
  sleeping_.store(true);
  const ssize_t n = ::read(channel_->fd(), buffer, size);
  const int error = errno;
  sleeping_.store(false, std::memory_order_relaxed);
  errno = error;
  return n;
}

void SleepingReader::wake() {
  if (sleeping_.load()) ::pthread_kill(thread_.load(std::memory_order_relaxed), wake_signal());
}

asio::awaitable<DeviceRead> read_device(const asio::any_io_executor& executor, int fd, std::byte* buffer,
                                        std::size_t size, runtime::PermitQueue* watch_turn, Watching& watching,
                                        SleepingReader* sleeper) {
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return DeviceRead{DeviceRead::Kind::Cancelled};
    if (sleeper != nullptr && (watch_turn == nullptr || watching.turn)) {
      // Straight into the sleep, without an empty read first: while
      // requests keep coming, each costs this read and its reply's writev.
      // The other clone stays in the reactor (nobody waits there now), so
      // that a lane that sleeps and works by turns does not register it
      // again each time.
      const ssize_t n = sleeper->read(buffer, size);
      if (n > 0) co_return DeviceRead{DeviceRead::Kind::Request, static_cast<std::size_t>(n), 0, true};
      if (n == 0) co_return DeviceRead{DeviceRead::Kind::EndOfFile};
      const int error = errno;
      if (error == EINTR) {
        // Woken (or a signal came): let what was queued for this lane run,
        // a cancellation among it.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      if (error == ENOENT) continue;
      co_return DeviceRead{DeviceRead::Kind::ReadFailed, 0, error};
    }
    if (watching.descriptor) {
      // The reactor's read tries at once and, on an empty device, waits on
      // the registration it keeps: no call to re-arm it per request.
      auto [read_error, got] = co_await watching.descriptor->get().async_read_some(
          asio::buffer(buffer, size), asio::as_tuple(asio::use_awaitable));
      if (!read_error && got > 0) co_return DeviceRead{DeviceRead::Kind::Request, got};
      if (read_error == asio::error::operation_aborted) co_return DeviceRead{DeviceRead::Kind::Cancelled};
      if (read_error == asio::error::eof || !read_error) co_return DeviceRead{DeviceRead::Kind::EndOfFile};
      // ENOENT: the request was interrupted before we could read it.
      if (read_error == asio::error::interrupted || read_error.value() == ENOENT) continue;
      co_return DeviceRead{DeviceRead::Kind::ReadFailed, 0, read_error.value()};
    }
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) co_return DeviceRead{DeviceRead::Kind::Request, static_cast<std::size_t>(n)};
    if (n == 0) co_return DeviceRead{DeviceRead::Kind::EndOfFile};
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (watch_turn != nullptr && !watching.turn) {
        watching.turn = co_await watch_turn->acquire(watching.place);
        if (!watching.turn) co_return DeviceRead{DeviceRead::Kind::Cancelled};
        continue;  // a request may have come while this reader waited for its turn
      }
      // Registered with the reactor after a read found the device empty:
      // a request that came in between is reported at once.
      watching.descriptor.emplace(executor, fd);
      continue;
    }
    // ENOENT: the request was interrupted before we could read it.
    if (error == EINTR || error == ENOENT) continue;
    co_return DeviceRead{DeviceRead::Kind::ReadFailed, 0, error};
  }
}

}  // namespace dravik::fuse
