#include "fuse_session/device_read.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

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

// How long a reader that has just answered a request keeps looking at the
// device for the next one before it sleeps in its read(). A process that
// works through a tree (ls -l, find, a copy) asks again within a few
// microseconds of each answer; a reader that is awake then takes the
// request at once, where the kernel would wake a sleeping one on a CPU that
// has gone idle, which costs tens of microseconds, far more on a virtual
// machine whose idle CPUs halt. The price is CPU time: at most this long
// after each answer, and nothing once requests stop coming.
constexpr std::chrono::microseconds kAwakeAfterAnswer{50};
// Between two looks while awake: each look is a read() that takes the
// connection's lock the requesting process also takes to queue its
// request, so they are spaced rather than made back to back.
constexpr std::chrono::microseconds kBetweenLooks{5};

// Reads `fd` (non-blocking) until a request comes or the awake time is
// over: the size read, or 0 when it is over or the read failed otherwise
// (the sleep's read then meets the failure, if it lasts).
std::size_t take_while_awake(int fd, std::byte* buffer, std::size_t size) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kAwakeAfterAnswer;
  for (auto now = Clock::now(); now < until;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOENT)) return 0;
    const auto next = Clock::now() + kBetweenLooks;
    do now = Clock::now();
    while (now < next);
  }
  return 0;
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
      if (std::exchange(watching.answered, false)) {
        // Read through the lane's other clone, which does not block; the
        // reply goes back there.
        if (const std::size_t n = take_while_awake(fd, buffer, size); n > 0) {
          co_return DeviceRead{DeviceRead::Kind::Request, n, 0, false, true};
        }
      }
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
