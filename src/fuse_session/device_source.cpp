#include "fuse_session/device_source.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/fuse.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fuse_session/protocol.hpp"
#include "fuse_session/router.hpp"
#include "fuse_session/unique_fd.hpp"
#include "log/log.hpp"

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";

// At most this many requests answered from the tree in a row before a lane
// that sleeps lets the rest of its event loop run.
constexpr std::size_t kRequestsBetweenYields = 16;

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

// A new descriptor for the session's connection, or the errno when the
// kernel cannot clone it (an old kernel, or a stand-in that is no FUSE
// device).
std::expected<int, int> clone_device(int session_fd, bool nonblocking) {
  UniqueFd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)));
  if (fd.get() < 0) return std::unexpected(errno);
  auto source = static_cast<std::uint32_t>(session_fd);
  if (::ioctl(fd.get(), FUSE_DEV_IOC_CLONE, &source) != 0) return std::unexpected(errno);
  return fd.release();
}

// Reads `fd` (non-blocking) until a request comes or `awake` is over: the
// size read, or 0 when it is over or the read failed otherwise (the sleep's
// read then meets the failure, if it lasts). Each look takes the
// connection's lock the requesting process also takes to queue its
// request, so the looks are spaced.
std::size_t look_while_awake(int fd, std::byte* buffer, std::size_t size, const runtime::IdlePolicy& idle) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + idle.look_after_answer();
  for (auto now = Clock::now(); now < until;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOENT)) return 0;
    const auto next = Clock::now() + idle.between_looks();
    do now = Clock::now();
    while (now < next);
  }
  return 0;
}

// What a read through the reactor came back with; none: read again (the
// request was interrupted before it could be read, ENOENT).
std::optional<DeviceRead> reactor_outcome(const boost::system::error_code& error, std::size_t got) {
  if (!error && got > 0) return DeviceRead{DeviceRead::Kind::Request, got};
  if (error == asio::error::operation_aborted) return DeviceRead{DeviceRead::Kind::Cancelled};
  if (error == asio::error::eof || !error) return DeviceRead{DeviceRead::Kind::EndOfFile};
  if (error == asio::error::interrupted || error.value() == ENOENT) return std::nullopt;
  return DeviceRead{DeviceRead::Kind::ReadFailed, 0, error.value()};
}

}  // namespace

asio::awaitable<DeviceRead> read_one(const asio::any_io_executor& executor, int fd, std::byte* buffer,
                                     std::size_t size) {
  std::optional<BorrowedDescriptor> registered;
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return DeviceRead{DeviceRead::Kind::Cancelled};
    if (registered) {
      // The reactor's read tries at once and, on an empty device, waits.
      auto [read_error, got] = co_await registered->get().async_read_some(asio::buffer(buffer, size),
                                                                          asio::as_tuple(asio::use_awaitable));
      if (auto outcome = reactor_outcome(read_error, got)) co_return *outcome;
      continue;
    }
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) co_return DeviceRead{DeviceRead::Kind::Request, static_cast<std::size_t>(n)};
    if (n == 0) co_return DeviceRead{DeviceRead::Kind::EndOfFile};
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      registered.emplace(executor, fd);
      continue;
    }
    if (error == EINTR || error == ENOENT) continue;
    co_return DeviceRead{DeviceRead::Kind::ReadFailed, 0, error};
  }
}

std::vector<std::unique_ptr<RequestSource>> DeviceSource::for_lanes(runtime::Lane& here,
                                                                    const std::shared_ptr<ReplyChannel>& session,
                                                                    std::vector<std::shared_ptr<ReplyChannel>>& clones) {
  using Place = runtime::PermitQueue::Place;
  const std::vector<runtime::Lane*>& lanes = here.lanes();
  std::vector<std::unique_ptr<RequestSource>> sources;
  if (lanes.size() == 1) {
    sources.push_back(std::make_unique<DeviceSource>(here, session, nullptr, nullptr, Place::InOrder, lanes));
    return sources;
  }
  // The turn goes to the reader that asked last: its thread's caches are
  // the warmest.
  auto watch_turn = runtime::PermitQueue::make(1, runtime::PermitQueue::Order::Lifo);
  // Serve's own lane is served only when no lane that can sleep waits for
  // the turn.
  sources.push_back(std::make_unique<DeviceSource>(here, session, nullptr, watch_turn, Place::Last,
                                                   std::vector<runtime::Lane*>{&here}));
  const int session_fd = session->fd();
  for (runtime::Lane* lane : lanes) {
    if (lane == &here) continue;
    auto fd = clone_device(session_fd, true);
    if (!fd) {
      log::debug(kTarget, "serve: cannot clone the FUSE device ({}); one lane reads the requests of all",
                 std::error_code(fd.error(), std::system_category()).message());
      for (auto& clone : clones) clone->close();
      clones.clear();
      sources.clear();
      sources.push_back(std::make_unique<DeviceSource>(here, session, nullptr, nullptr, Place::InOrder, lanes));
      return sources;
    }
    auto channel = std::make_shared<ReplyChannel>(*fd);
    clones.push_back(channel);
    // Without its sleeping clone a lane waits through its reactor.
    std::shared_ptr<ReplyChannel> sleeping;
    if (auto blocking = clone_device(session_fd, false)) {
      sleeping = std::make_shared<ReplyChannel>(*blocking);
      clones.push_back(sleeping);
    }
    sources.push_back(std::make_unique<DeviceSource>(*lane, std::move(channel), std::move(sleeping), watch_turn,
                                                     Place::InOrder, std::vector<runtime::Lane*>{lane}));
  }
  return sources;
}

std::unique_ptr<RequestSource> DeviceSource::beside_ring(runtime::Lane& here, std::shared_ptr<ReplyChannel> session) {
  return std::make_unique<DeviceSource>(here, std::move(session), nullptr, nullptr, runtime::PermitQueue::Place::InOrder,
                                        std::vector<runtime::Lane*>{&here});
}

DeviceSource::DeviceSource(runtime::Lane& lane, std::shared_ptr<ReplyChannel> channel,
                           std::shared_ptr<ReplyChannel> sleeping, std::shared_ptr<runtime::PermitQueue> watch_turn,
                           runtime::PermitQueue::Place place, std::vector<runtime::Lane*> task_lanes)
    : lane_(lane),
      channel_(std::move(channel)),
      sleeping_(std::move(sleeping)),
      watch_turn_(std::move(watch_turn)),
      place_(place),
      task_lanes_(std::move(task_lanes)) {
  if (sleeping_) install_wake_handler();
}

DeviceSource::~DeviceSource() = default;

void DeviceSource::wake() {
  if (asleep_.load()) ::pthread_kill(thread_.load(std::memory_order_relaxed), wake_signal());
}

void DeviceSource::pass_turn() {
  registered_.reset();
  turn_.reset();
}

ssize_t DeviceSource::sleep_in_read(std::byte* buffer, std::size_t size) {
  thread_.store(::pthread_self(), std::memory_order_relaxed);
  asleep_.store(true);
  const ssize_t n = ::read(sleeping_->fd(), buffer, size);
  const int error = errno;
  asleep_.store(false, std::memory_order_relaxed);
  errno = error;
  return n;
}

asio::awaitable<DeviceRead> DeviceSource::take(std::byte* buffer, std::size_t size) {
  const int fd = channel_->fd();
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return DeviceRead{DeviceRead::Kind::Cancelled};
    // Asleep in the kernel only with no task of its own, and with the turn
    // when the connection has other readers.
    if (sleeping_ && lane_.tasks() == 0 && (!watch_turn_ || turn_)) {
      if (std::exchange(answered_, false) && lane_.idle().look_after_answer().count() > 0) {
        // Taken from the clone that does not block; the reply goes there.
        if (const std::size_t n = look_while_awake(fd, buffer, size, lane_.idle()); n > 0) {
          co_return DeviceRead{DeviceRead::Kind::Request, n, 0, false, true};
        }
      }
      // Straight into the sleep, without an empty read first: while
      // requests keep coming, each costs this read and its reply's writev.
      // The other clone stays in the reactor (nobody waits there now), so
      // that a lane that sleeps and works by turns does not register it
      // again each time.
      const ssize_t n = sleep_in_read(buffer, size);
      if (n > 0) co_return DeviceRead{DeviceRead::Kind::Request, static_cast<std::size_t>(n), 0, true};
      if (n == 0) co_return DeviceRead{DeviceRead::Kind::EndOfFile};
      const int error = errno;
      if (error == EINTR) {
        // Woken (or a signal came): let what was queued for this lane run,
        // a cancellation among it.
        co_await asio::post(lane_.executor(), asio::use_awaitable);
        continue;
      }
      if (error == ENOENT) continue;
      co_return DeviceRead{DeviceRead::Kind::ReadFailed, 0, error};
    }
    if (registered_) {
      // The reactor's read tries at once and, on an empty device, waits on
      // the registration it keeps: no call to re-arm it per request.
      auto [read_error, got] = co_await registered_->get().async_read_some(asio::buffer(buffer, size),
                                                                           asio::as_tuple(asio::use_awaitable));
      if (auto outcome = reactor_outcome(read_error, got)) co_return *outcome;
      continue;
    }
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) co_return DeviceRead{DeviceRead::Kind::Request, static_cast<std::size_t>(n)};
    if (n == 0) co_return DeviceRead{DeviceRead::Kind::EndOfFile};
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (watch_turn_ && !turn_) {
        turn_ = co_await watch_turn_->acquire(place_);
        if (!turn_) co_return DeviceRead{DeviceRead::Kind::Cancelled};
        continue;  // a request may have come while this reader waited for its turn
      }
      // Registered with the reactor after a read found the device empty:
      // a request that came in between is reported at once.
      registered_.emplace(lane_.executor(), fd);
      continue;
    }
    if (error == EINTR || error == ENOENT) continue;
    co_return DeviceRead{DeviceRead::Kind::ReadFailed, 0, error};
  }
}

asio::awaitable<std::expected<void, SessionError>> DeviceSource::serve(std::shared_ptr<Router> router) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    if (channel_->fd() < 0) {
      co_return std::unexpected(SessionError{SessionError::Kind::Io, "the FUSE device is closed", {}});
    }
    // Untouched pages cost nothing: only the bytes of the largest request
    // read so far become resident, and they are reused for every request.
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(kRequestBufferSize);
    std::size_t unyielded = 0;
    for (;;) {
      // Taken before reading, so that a request is only ever taken from the
      // kernel when a task can run it at once.
      auto permit = co_await router->in_flight().acquire();
      if (!permit) co_return std::expected<void, SessionError>{};

      const DeviceRead got = co_await take(buffer.get(), kRequestBufferSize);
      switch (got.kind) {
        case DeviceRead::Kind::Request:
          break;
        case DeviceRead::Kind::Cancelled:
          co_return std::expected<void, SessionError>{};
        case DeviceRead::Kind::EndOfFile:
          log::trace(kTarget, "serve: the device reached its end");
          co_return std::expected<void, SessionError>{};
        case DeviceRead::Kind::ReadFailed:
          if (got.error == ENODEV) {
            log::trace(kTarget, "serve: the kernel ended the session");
            co_return std::expected<void, SessionError>{};
          }
          co_return std::unexpected(io_error("reading a request", got.error));
      }

      // A lane with tasks of its own in flight passes the turn to an idle
      // one; one that cannot sleep keeps it only while nobody else wants it.
      if (watch_turn_ && turn_ && (lane_.tasks() > 0 || (!sleeping_ && watch_turn_->waiting()))) pass_turn();
      runtime::Lane& target = *task_lanes_[next_lane_];
      next_lane_ = (next_lane_ + 1) % task_lanes_.size();
      router->route(std::span<const std::byte>(buffer.get(), got.size), got.slept ? sleeping_ : channel_, target,
                    std::move(*permit));
      // The request's task runs first: one answered from the tree is
      // answered before this lane reads again. A task starts at once inside
      // route, so one that has already ended needs no turn of the lane's
      // event loop (and of its reactor) before the next sleep; the lane
      // still yields every few requests so that what others queued for it
      // runs.
      if (&target == &lane_) {
        answered_ = lane_.tasks() == 0;
        if ((got.slept || got.awake) && answered_ && ++unyielded < kRequestsBetweenYields) continue;
        unyielded = 0;
        co_await asio::post(lane_.executor(), asio::use_awaitable);
      }
    }
  } catch (const std::exception& error) {
    co_return std::unexpected(
        SessionError{SessionError::Kind::Io, fmt::format("serving requests: {}", error.what()), {}});
  }
}

}  // namespace dravik::fuse
