#include "fuse_session/session.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <exception>
#include <fstream>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fuse_session/borrowed_descriptor.hpp"
#include "fuse_session/device_read.hpp"
#include "fuse_session/init.hpp"
#include "fuse_session/interrupts.hpp"
#include "fuse_session/mount.hpp"
#include "fuse_session/protocol.hpp"
#include "fuse_session/readahead.hpp"
#include "fuse_session/notifier.hpp"
#include "fuse_session/reply_channel.hpp"
#include "fuse_session/ring_transport.hpp"
#include "fuse_session/router.hpp"
#include "fuse_session/unique_fd.hpp"
#include "fuse_session/unmount_keeper.hpp"
#include "log/log.hpp"
#include "runtime/permit_queue.hpp"
#include "runtime/runtime.hpp"

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";
constexpr auto kUnmountTimeout = std::chrono::seconds(10);
// The watcher left by auto_unmount exits once our socket end closes; give
// it a moment to be reaped, but never hang on it.
constexpr auto kWatcherTimeout = std::chrono::seconds(1);
// How often a stopping session wakes its lanes that still sleep in read().
constexpr auto kWakeAgain = std::chrono::milliseconds(5);
// At most this many requests answered from the tree in a row before a lane
// that sleeps lets the rest of its queue run.
constexpr std::size_t kRequestsBetweenYields = 16;

// A new descriptor for the session's connection, or the errno when the
// kernel cannot clone it (an old kernel, or a stand-in that is no FUSE
// device).
std::expected<int, int> clone_device(int session_fd, bool nonblocking = true) {
  UniqueFd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)));
  if (fd.get() < 0) return std::unexpected(errno);
  auto source = static_cast<std::uint32_t>(session_fd);
  if (::ioctl(fd.get(), FUSE_DEV_IOC_CLONE, &source) != 0) return std::unexpected(errno);
  return fd.release();
}

}  // namespace

struct FuseSession::Impl {
  std::filesystem::path mountpoint;
  std::filesystem::path canonical_mountpoint;
  std::filesystem::path helper;
  std::shared_ptr<ReplyChannel> channel;
  int socket_fd = -1;
  pid_t helper_pid = -1;
  NegotiatedInit negotiated;
  // The descriptors cloned for the other lanes; closed with the session's.
  std::vector<std::shared_ptr<ReplyChannel>> clones;
  // Writes the filesystem's notifications to the session's descriptor.
  std::shared_ptr<DeviceNotifier> notifier;
  // The rings, from INIT (which took the ring) until serve registers them
  // or gives them up; and why requests come through the device otherwise.
  std::unique_ptr<RingTransport> ring;
  std::string device_reason;
  std::atomic<bool> serving_over_ring = false;  // read by tests from their own thread
  // Over the ring, holds the helper's socket past our death until the
  // connection has ended (unmount_keeper.hpp).
  UnmountKeeper keeper;
  bool unmounted = false;
};

FuseSession::FuseSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FuseSession::~FuseSession() {
  if (impl_) unmount();
}

const NegotiatedInit& FuseSession::negotiated() const { return impl_->negotiated; }

bool FuseSession::serves_over_ring() const { return impl_->serving_over_ring; }

namespace {

// Why the kernel did not offer the ring, as far as its module tells.
std::string ring_not_offered() {
  std::ifstream parameter("/sys/module/fuse/parameters/enable_uring");
  std::string value;
  if (!std::getline(parameter, value)) return "the kernel does not offer it (it has no enable_uring parameter)";
  if (value == "N") return "the kernel does not offer it (enable_uring is N)";
  return "the kernel does not offer it";
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<FuseSession>, SessionError>> FuseSession::mount(
    asio::any_io_executor executor, std::filesystem::path mountpoint, std::vector<std::string> options,
    TransportOptions transport) {
  const char* path_variable = std::getenv("PATH");
  auto helper = find_mount_helper(path_variable ? path_variable : "");
  if (!helper) {
    co_return std::unexpected(
        SessionError{SessionError::Kind::MountHelper, "fusermount3 (or fusermount) not found on PATH", {}});
  }

  // Resolved while the path is still the plain directory: once mounted,
  // looking at it would wait for an answer from this very process.
  std::error_code resolved;
  std::filesystem::path canonical = std::filesystem::canonical(mountpoint, resolved);
  if (resolved) canonical = std::filesystem::absolute(mountpoint, resolved);

  auto device = co_await run_mount_helper(executor, *helper, mountpoint, options);
  if (!device) co_return std::unexpected(device.error());

  auto impl = std::make_unique<Impl>();
  impl->mountpoint = std::move(mountpoint);
  impl->canonical_mountpoint = std::move(canonical);
  impl->helper = std::move(*helper);
  impl->channel = std::make_shared<ReplyChannel>(device->device_fd);
  impl->socket_fd = device->socket_fd;
  impl->helper_pid = device->helper_pid;
  std::unique_ptr<FuseSession> session(new FuseSession(std::move(impl)));

  // From here on the session owns the mount: a failed INIT unmounts it as
  // the session goes away.
  Impl& made = *session->impl_;
  const auto take_ring = [&](const InitRequest& init) {
    if (transport.transport == Transport::Device) {
      made.device_reason = "the transport key asks for it";
      return false;
    }
    if (!ring_offered(init)) {
      made.device_reason = ring_not_offered();
      return false;
    }
    if (made.ring) return true;
    // Made before INIT is answered: once the kernel has our answer it
    // holds every request until the rings are registered.
    auto rings = RingTransport::create(runtime::lanes_of(executor), made.channel->fd(), ring_queue_count(),
                                       transport.ring);
    if (!rings) {
      made.device_reason = rings.error();
      return false;
    }
    made.ring = std::move(*rings);
    return true;
  };
  auto initialised = co_await complete_init(executor, session->impl_->channel, take_ring);
  if (!initialised) {
    session->unmount();
    co_return std::unexpected(initialised.error());
  }
  session->impl_->negotiated = *initialised;
  if (!initialised->ring) session->impl_->ring.reset();
  co_return session;
}

std::unique_ptr<FuseSession> FuseSession::adopt(int device_fd) {
  const int status_flags = ::fcntl(device_fd, F_GETFL);
  if (status_flags >= 0) ::fcntl(device_fd, F_SETFL, status_flags | O_NONBLOCK);
  const int descriptor_flags = ::fcntl(device_fd, F_GETFD);
  if (descriptor_flags >= 0) ::fcntl(device_fd, F_SETFD, descriptor_flags | FD_CLOEXEC);
  auto impl = std::make_unique<Impl>();
  impl->channel = std::make_shared<ReplyChannel>(device_fd);
  return std::unique_ptr<FuseSession>(new FuseSession(std::move(impl)));
}

namespace {

// What one lane's serve loop reads from and where its requests run.
struct LaneDevice {
  std::shared_ptr<ReplyChannel> channel;  // read from, and replied to
  asio::any_io_executor executor;         // the lane's own
  // Where request tasks run: the lane itself, or, when this loop reads for
  // every lane, each lane in turn.
  std::vector<asio::any_io_executor> task_lanes;
  // Read while the lane has no task of its own; none on the lane that
  // serve runs on, which watches for the termination signals.
  std::shared_ptr<SleepingReader> sleeper = nullptr;
};

// One lane's loop: take a permit of the session's limit, read one request,
// route it. Every wait in it ends at once when it is cancelled.
asio::awaitable<std::expected<void, SessionError>> serve_lane(std::shared_ptr<Router> router,
                                                              std::shared_ptr<runtime::PermitQueue> watch_turn,
                                                              LaneDevice lane) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    const int fd = lane.channel->fd();
    if (fd < 0) co_return std::unexpected(SessionError{SessionError::Kind::Io, "the FUSE device is closed", {}});
    // Untouched pages cost nothing: only the bytes of the largest request
    // read so far become resident, and they are reused for every request.
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(kRequestBufferSize);
    std::size_t next_lane = 0;
    // An idle lane keeps the turn to watch the device, so that one reader
    // at a time costs no hand-over between threads; a lane with requests
    // of its own in flight passes it to an idle one.
    Watching watching;
    // Requests this loop has answered in a row without yielding its lane.
    std::size_t unyielded = 0;
    // Counted only where this loop's requests run on its own lane.
    runtime::LaneLoad* load = lane.task_lanes.size() == 1 ? &runtime::LaneLoad::of(lane.executor) : nullptr;
    const std::shared_ptr<ReplySink> sink = lane.channel;
    std::shared_ptr<ReplySink> sleeper_sink;
    if (lane.sleeper) {
      sleeper_sink = lane.sleeper->channel();
    } else if (watch_turn) {
      // Served only when no lane that can sleep waits for the turn.
      watching.place = runtime::PermitQueue::Place::Last;
    }

    for (;;) {
      // Taken before reading, so a request is only ever taken from the
      // kernel when a task can run it at once.
      auto permit = co_await router->in_flight().acquire();
      if (!permit) co_return std::expected<void, SessionError>{};

      SleepingReader* sleeper = load != nullptr && load->tasks == 0 ? lane.sleeper.get() : nullptr;
      const DeviceRead got = co_await read_device(lane.executor, fd, buffer.get(), kRequestBufferSize,
                                                  watch_turn.get(), watching, sleeper);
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

      // A lane that cannot sleep keeps the turn only while nobody else
      // wants it.
      if (watch_turn && watching.turn &&
          ((load != nullptr && load->tasks > 0) || (!lane.sleeper && watch_turn->waiting()))) {
        watching.pass();
      }
      const asio::any_io_executor& target = lane.task_lanes[next_lane];
      next_lane = (next_lane + 1) % lane.task_lanes.size();
      router->route(std::span<const std::byte>(buffer.get(), got.size), got.slept ? sleeper_sink : sink, target,
                    std::move(*permit), load);
      // The request's task runs first: a request answered from the tree is
      // answered before this lane reads again. A task starts at once inside
      // route, so one that has already ended needs no turn of the lane's
      // queue (and of its reactor) before the next sleep; the lane still
      // yields every few requests so that what others queued for it runs.
      if (target == lane.executor) {
        watching.answered = load != nullptr && load->tasks == 0;
        if ((got.slept || got.awake) && watching.answered && ++unyielded < kRequestsBetweenYields) continue;
        unyielded = 0;
        co_await asio::post(lane.executor, asio::use_awaitable);
      }
    }
  } catch (const std::exception& error) {
    co_return std::unexpected(
        SessionError{SessionError::Kind::Io, fmt::format("serving requests: {}", error.what()), {}});
  }
}

// The first lane reads the session's own descriptor; every other lane gets
// a clone of it. Clones made so far are kept in `clones`.
std::vector<LaneDevice> lane_devices(const asio::any_io_executor& executor,
                                     const std::shared_ptr<ReplyChannel>& session_channel,
                                     std::vector<std::shared_ptr<ReplyChannel>>& clones) {
  const std::vector<asio::any_io_executor> lanes = runtime::lanes_of(executor);
  std::vector<LaneDevice> devices;
  devices.push_back(LaneDevice{session_channel, executor, {executor}});
  const int session_fd = session_channel->fd();
  for (const auto& lane : lanes) {
    if (lane == executor) continue;
    auto fd = clone_device(session_fd);
    if (!fd) {
      // One descriptor for all: its loop reads for every lane, and the
      // requests still run on all of them.
      log::debug(kTarget, "serve: cannot clone the FUSE device ({}); one lane reads the requests of all",
                 std::error_code(fd.error(), std::system_category()).message());
      for (auto& clone : clones) clone->close();
      clones.clear();
      devices.resize(1);
      devices.front().task_lanes = lanes;
      return devices;
    }
    auto channel = std::make_shared<ReplyChannel>(*fd);
    clones.push_back(channel);
    devices.push_back(LaneDevice{std::move(channel), lane, {lane}});
    // Without its sleeping clone a lane waits through its reactor.
    auto sleeping = clone_device(session_fd, false);
    if (!sleeping) continue;
    auto sleeper_channel = std::make_shared<ReplyChannel>(*sleeping);
    clones.push_back(sleeper_channel);
    devices.back().sleeper = std::make_shared<SleepingReader>(std::move(sleeper_channel));
  }
  return devices;
}

}  // namespace

asio::awaitable<std::expected<void, SessionError>> FuseSession::serve(std::shared_ptr<Filesystem> filesystem) {
  // Cancellation is seen as an error code of the wait it interrupts, never
  // as an exception thrown out of this coroutine.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  if (!impl_->notifier) impl_->notifier = std::make_shared<DeviceNotifier>(impl_->channel);
  filesystem->attach(impl_->notifier);
  auto router = std::make_shared<Router>(std::move(filesystem));

  // Each loop and the lane it runs on.
  std::vector<asio::any_io_executor> lanes;
  std::vector<asio::awaitable<std::expected<void, SessionError>>> tasks;
  // The loops' readers that may sleep in the kernel, woken for the stop.
  std::vector<std::shared_ptr<SleepingReader>> sleepers;
  if (impl_->ring) {
    auto registered = co_await impl_->ring->register_entries();
    if (registered) {
      impl_->serving_over_ring = true;
      if (impl_->socket_fd >= 0) {
        if (auto kept = UnmountKeeper::start(impl_->socket_fd, impl_->canonical_mountpoint); kept) {
          impl_->keeper = std::move(*kept);
        } else {
          log::warn(kTarget, "Should the program be killed, its mount may stay behind: {}", kept.error());
        }
      }
      log::info(kTarget, "Serving requests over io_uring: {} queues of {} entries", impl_->ring->queue_count(),
                impl_->ring->depth());
      for (std::size_t i = 0; i < impl_->ring->lane_count(); ++i) {
        lanes.push_back(impl_->ring->lane_executor(i));
        tasks.push_back(impl_->ring->serve_lane(i, router));
      }
      // FORGET, BATCH_FORGET and INTERRUPT still come through the device.
      lanes.push_back(executor);
      tasks.push_back(serve_lane(router, nullptr, LaneDevice{impl_->channel, executor, {executor}}));
    } else {
      impl_->device_reason = std::move(registered.error());
      impl_->ring.reset();
    }
  }
  if (!impl_->serving_over_ring) {
    if (!impl_->device_reason.empty()) {
      log::info(kTarget, "Serving requests through /dev/fuse: {}", impl_->device_reason);
    }
    std::vector<LaneDevice> devices = lane_devices(executor, impl_->channel, impl_->clones);
    // The turn to watch the device (see read_device), when several readers
    // share the connection.
    std::shared_ptr<runtime::PermitQueue> watch_turn;
    if (devices.size() > 1) watch_turn = runtime::PermitQueue::make(1, runtime::PermitQueue::Order::Lifo);
    for (auto& device : devices) {
      if (device.sleeper) sleepers.push_back(device.sleeper);
      lanes.push_back(device.executor);
      tasks.push_back(serve_lane(router, watch_turn, std::move(device)));
    }
  }

  // The loops report on this lane as they end; the first to end (the kernel
  // ended the session, a read failed) ends them all, and so does
  // cancelling serve. The timer never expires: cancelling it is the wake-up.
  struct Loops {
    explicit Loops(const asio::any_io_executor& executor, std::size_t count)
        : wake(executor, asio::steady_timer::time_point::max()), stop(count) {}
    asio::steady_timer wake;
    std::size_t ended = 0;
    std::optional<std::expected<void, SessionError>> first;
    std::vector<asio::cancellation_signal> stop;  // each emitted on its own lane
  };
  auto loops = std::make_shared<Loops>(executor, lanes.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(lanes[i], std::move(tasks[i]),
                   asio::bind_cancellation_slot(
                       loops->stop[i].slot(),
                       [loops, executor](std::exception_ptr, std::expected<void, SessionError> result) mutable {
                         asio::post(executor, [loops, result = std::move(result)]() mutable {
                           if (!loops->first) loops->first = std::move(result);
                           ++loops->ended;
                           loops->wake.cancel();
                         });
                       }));
  }

  if (loops->ended == 0) (void)co_await loops->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    asio::post(lanes[i], [loops, i] { loops->stop[i].emit(asio::cancellation_type::all); });
  }
  // Each loop ends as soon as its lane runs the cancellation; the session's
  // descriptors stay open until then. A lane asleep in the kernel is woken
  // to run it, again and again: a wake can come just before the sleep.
  co_await asio::this_coro::reset_cancellation_state();
  while (loops->ended < lanes.size()) {
    for (const auto& sleeper : sleepers) sleeper->wake();
    if (!sleepers.empty()) loops->wake.expires_after(kWakeAgain);
    (void)co_await loops->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (loops->first) co_return std::move(*loops->first);
  co_return std::expected<void, SessionError>{};
}

std::expected<void, std::string> FuseSession::set_readahead(std::uint64_t kb) {
  if (impl_->canonical_mountpoint.empty()) return std::unexpected(std::string("nothing is mounted"));
  return set_mount_readahead(impl_->canonical_mountpoint, kb);
}

void FuseSession::unmount() {
  Impl& impl = *impl_;
  if (impl.unmounted) return;
  impl.unmounted = true;
  if (impl.notifier) impl.notifier->stop();
  if (!impl.helper.empty()) run_unmount_helper(impl.helper, impl.mountpoint, kUnmountTimeout);
  for (auto& clone : impl.clones) clone->close();
  impl.channel->close();
  impl.keeper.release();
  if (impl.socket_fd >= 0) {
    ::close(impl.socket_fd);
    impl.socket_fd = -1;
  }
  if (impl.helper_pid > 0) {
    if (!reap_child(impl.helper_pid, kWatcherTimeout)) {
      log::trace(kTarget, "unmount: mount helper {} still running; leaving it", impl.helper_pid);
    }
    impl.helper_pid = -1;
  }
  log::trace(kTarget, "unmount: {} unmounted", impl.mountpoint.string());
}

}  // namespace dravik::fuse
