#include "fuse_session/session.hpp"

#include <fcntl.h>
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

#include "fuse_session/device_source.hpp"
#include "fuse_session/init.hpp"
#include "fuse_session/interrupts.hpp"
#include "fuse_session/mount.hpp"
#include "fuse_session/protocol.hpp"
#include "fuse_session/readahead.hpp"
#include "fuse_session/notifier.hpp"
#include "fuse_session/reply_channel.hpp"
#include "fuse_session/ring_source.hpp"
#include "fuse_session/router.hpp"
#include "fuse_session/serving.hpp"
#include "log/log.hpp"
#include "runtime/lane.hpp"

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";
constexpr auto kUnmountTimeout = std::chrono::seconds(10);
// The watcher left by auto_unmount exits once our socket end closes; give
// it a moment to be reaped, but never hang on it.
constexpr auto kWatcherTimeout = std::chrono::seconds(1);
// How often a stopping session wakes its lanes that may still sleep in
// the kernel: a wake can come just before a sleep.
constexpr auto kWakeAgain = std::chrono::milliseconds(5);

}  // namespace

struct FuseSession::Impl {
  std::filesystem::path mountpoint;
  std::filesystem::path canonical_mountpoint;
  std::filesystem::path helper;
  std::shared_ptr<ReplyChannel> channel;
  int socket_fd = -1;
  pid_t helper_pid = -1;
  NegotiatedInit negotiated;
  // The descriptors cloned for the other lanes' device sources; closed with
  // the session's.
  std::vector<std::shared_ptr<ReplyChannel>> clones;
  // Writes the filesystem's notifications to the session's descriptor.
  std::shared_ptr<DeviceNotifier> notifier;
  // The rings, from INIT (which took the ring) until serve registers them
  // or gives them up; and why requests come through the device otherwise.
  std::unique_ptr<Ring> ring;
  std::string device_reason;
  std::atomic<bool> serving_over_ring = false;  // read by tests from their own thread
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
    if (transport.transport == Transport::Auto) {
      made.device_reason = "transport = auto prefers it (transport = ring takes io_uring when the kernel offers it)";
      return false;
    }
    if (!ring_offered(init)) {
      made.device_reason = ring_not_offered();
      return false;
    }
    if (made.ring) return true;
    // Made before INIT is answered: once the kernel has our answer it
    // holds every request until the rings are registered.
    auto rings = Ring::create(runtime::Lane::of(executor), made.channel->fd(), ring_queue_count(), transport.ring);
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

asio::awaitable<std::expected<void, SessionError>> FuseSession::serve(
    std::shared_ptr<Filesystem> filesystem, std::shared_ptr<statistics::Statistics> statistics) {
  // Cancellation is seen as an error code of the wait it interrupts, never
  // as an exception thrown out of this coroutine.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  if (!impl_->notifier) impl_->notifier = std::make_shared<DeviceNotifier>(impl_->channel);
  filesystem->attach(impl_->notifier);
  auto router = std::make_shared<Router>(std::move(filesystem), std::move(statistics));
  runtime::Lane& here = runtime::Lane::of(executor);

  // The source each lane runs (serving.hpp): the ring's, with the device's
  // for what still comes through it on this lane, or the device's alone.
  std::vector<std::shared_ptr<RequestSource>> sources;
  if (impl_->ring) {
    auto registered = co_await impl_->ring->register_entries();
    if (registered) {
      impl_->serving_over_ring = true;
      // The helper's watcher removes the mount of a program that died once
      // the helper's socket closes, but only if the connection has ended by
      // then: through the device it ends as the program's descriptors
      // close, over the ring only once the kernel has torn the rings down,
      // a moment later. Held by the rings, the socket closes after that,
      // however the program and all of its processes end.
      if (impl_->socket_fd >= 0) {
        if (auto held = impl_->ring->hold(impl_->socket_fd); !held) {
          log::warn(kTarget, "Should the program be killed, its mount may stay behind: {}", held.error());
        }
      }
      log::info(kTarget, "Serving requests over io_uring: {} queues of {} entries", impl_->ring->queue_count(),
                impl_->ring->depth());
      sources = impl_->ring->sources();
      sources.push_back(DeviceSource::beside_ring(here, impl_->channel));
    } else {
      impl_->device_reason = std::move(registered.error());
      impl_->ring.reset();
    }
  }
  if (!impl_->serving_over_ring) {
    if (!impl_->device_reason.empty()) {
      log::info(kTarget, "Serving requests through /dev/fuse: {}", impl_->device_reason);
    }
    for (auto& source : DeviceSource::for_lanes(here, impl_->channel, impl_->clones)) {
      sources.push_back(std::move(source));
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
  auto loops = std::make_shared<Loops>(executor, sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    asio::co_spawn(sources[i]->lane().executor(), sources[i]->serve(router),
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
  for (std::size_t i = 0; i < sources.size(); ++i) {
    asio::post(sources[i]->lane().executor(), [loops, i] { loops->stop[i].emit(asio::cancellation_type::all); });
  }
  // Each loop ends as soon as its lane runs the cancellation; the session's
  // descriptors stay open until then. A lane asleep in the kernel is woken
  // to run it, again and again: a wake can come just before the sleep.
  co_await asio::this_coro::reset_cancellation_state();
  while (loops->ended < sources.size()) {
    for (const auto& source : sources) source->wake();
    loops->wake.expires_after(kWakeAgain);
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
