#include "fuse_session/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fuse_session/borrowed_descriptor.hpp"
#include "fuse_session/init.hpp"
#include "fuse_session/mount.hpp"
#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"
#include "log/log.hpp"
#include "runtime/async_mutex.hpp"

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";
constexpr std::size_t kMaxInFlight = 1024;
constexpr auto kUnmountTimeout = std::chrono::seconds(10);
// The watcher left by auto_unmount exits once our socket end closes; give
// it a moment to be reaped, but never hang on it.
constexpr auto kWatcherTimeout = std::chrono::seconds(1);

SessionError io_error(std::string context, int error) {
  return SessionError{"Io", std::move(context), std::error_code(error, std::system_category())};
}

std::size_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

template <typename T>
std::span<const std::byte> bytes_of(const T& value) {
  return {reinterpret_cast<const std::byte*>(&value), sizeof(T)};
}

// A request task's share of the in-flight limit. The semaphore is shared so
// that a task outliving the session can still give its permit back; the
// permit is declared last so it is returned before the semaphore can go.
struct InFlight {
  std::shared_ptr<runtime::AsyncSemaphore> semaphore;
  runtime::AsyncSemaphore::Permit permit;
};

// The answer to a request the filesystem left unanswered.
void send_default(RequestContext& context, std::uint32_t opcode) {
  if (!expects_reply(opcode)) return;
  RequestContext::Result result;
  switch (opcode) {
    case FUSE_STATFS: {
      const auto statfs = default_statfs();
      const std::span<const std::byte> pieces[] = {bytes_of(statfs)};
      result = context.reply_data(pieces);
      break;
    }
    case FUSE_DESTROY:
      result = context.reply_empty();
      break;
    case FUSE_INIT:
      result = context.reply_error(EIO);
      break;
    default:
      result = context.reply_error(ENOSYS);
      break;
  }
  if (!result) {
    log::trace(kTarget, "serve: default reply to opcode {} failed: {}", opcode, result.error().message());
  }
}

asio::awaitable<void> handle_request(std::shared_ptr<ReplyChannel> channel, [[maybe_unused]] InFlight slot,
                                     std::shared_ptr<Filesystem> filesystem, std::vector<std::byte> bytes) {
  auto request = decode_request(bytes);
  if (!request) {
    log::trace(kTarget, "serve: malformed request: {}", request.error().message);
    // With an intact header the kernel is waiting for an answer: EIO.
    if (bytes.size() >= sizeof(fuse_in_header)) {
      fuse_in_header header;
      std::memcpy(&header, bytes.data(), sizeof header);
      if (expects_reply(header.opcode)) (void)RequestContext(channel, header.unique).reply_error(EIO);
    }
    co_return;
  }
  const auto opcode = request->header.opcode;
  RequestContext context(channel, request->header.unique);
  bool failed = false;
  try {
    auto result = co_await filesystem->call(context, std::move(request->operation));
    if (!result) {
      log::trace(kTarget, "serve: reply to request {} failed: {}", context.unique(), result.error().message());
    }
  } catch (const std::exception& error) {
    log::trace(kTarget, "serve: request {} failed: {}", context.unique(), error.what());
    failed = true;
  } catch (...) {
    log::trace(kTarget, "serve: request {} failed", context.unique());
    failed = true;
  }
  if (context.replied()) co_return;
  if (failed && expects_reply(opcode)) {
    (void)context.reply_error(EIO);
  } else {
    send_default(context, opcode);
  }
}

// Takes a permit of the in-flight limit. When all are taken, waits in short
// steps instead of queueing on the semaphore, so that cancelling serve is
// never held up by requests that are slow to finish.
asio::awaitable<std::optional<runtime::AsyncSemaphore::Permit>> take_permit(runtime::AsyncSemaphore& semaphore) {
  if (semaphore.try_acquire()) co_return runtime::AsyncSemaphore::Permit(&semaphore);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(1));
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    if (semaphore.try_acquire()) co_return runtime::AsyncSemaphore::Permit(&semaphore);
  }
}

}  // namespace

std::string SessionError::debug() const {
  if (os_error) {
    std::string text = fmt::format("{} {{ code: {}, message: {}", kind, os_error.value(), log::quoted(os_error.message()));
    if (!message.empty()) text += fmt::format(", context: {}", log::quoted(message));
    return text + " }";
  }
  return fmt::format("{} {{ message: {} }}", kind, log::quoted(message));
}

struct FuseSession::Impl {
  asio::any_io_executor executor;
  std::filesystem::path mountpoint;
  std::filesystem::path helper;
  std::shared_ptr<ReplyChannel> channel;
  int socket_fd = -1;
  pid_t helper_pid = -1;
  NegotiatedInit negotiated;
  std::shared_ptr<runtime::AsyncSemaphore> in_flight = std::make_shared<runtime::AsyncSemaphore>(kMaxInFlight);
  bool destroyed = false;
  bool unmounted = false;
};

FuseSession::FuseSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FuseSession::~FuseSession() {
  if (impl_) unmount();
}

const NegotiatedInit& FuseSession::negotiated() const { return impl_->negotiated; }
const std::filesystem::path& FuseSession::mountpoint() const { return impl_->mountpoint; }

asio::awaitable<std::expected<std::unique_ptr<FuseSession>, SessionError>> FuseSession::mount(
    asio::any_io_executor executor, std::filesystem::path mountpoint, std::vector<std::string> options) {
  const char* path_variable = std::getenv("PATH");
  auto helper = find_mount_helper(path_variable ? path_variable : "");
  if (!helper) {
    co_return std::unexpected(SessionError{"MountHelper", "fusermount3 (or fusermount) not found on PATH", {}});
  }

  auto device = co_await run_mount_helper(executor, *helper, mountpoint, options);
  if (!device) co_return std::unexpected(device.error());

  auto impl = std::make_unique<Impl>();
  impl->executor = executor;
  impl->mountpoint = std::move(mountpoint);
  impl->helper = std::move(*helper);
  impl->channel = std::make_shared<ReplyChannel>(device->device_fd);
  impl->socket_fd = device->socket_fd;
  impl->helper_pid = device->helper_pid;
  std::unique_ptr<FuseSession> session(new FuseSession(std::move(impl)));

  // From here on the session owns the mount: a failed INIT unmounts it as
  // the session goes away.
  auto initialised = co_await complete_init(session->impl_->executor, session->impl_->channel);
  if (!initialised) {
    session->unmount();
    co_return std::unexpected(initialised.error());
  }
  session->impl_->negotiated = *initialised;
  co_return session;
}

std::unique_ptr<FuseSession> FuseSession::adopt(asio::any_io_executor executor, int device_fd) {
  const int status_flags = ::fcntl(device_fd, F_GETFL);
  if (status_flags >= 0) ::fcntl(device_fd, F_SETFL, status_flags | O_NONBLOCK);
  const int descriptor_flags = ::fcntl(device_fd, F_GETFD);
  if (descriptor_flags >= 0) ::fcntl(device_fd, F_SETFD, descriptor_flags | FD_CLOEXEC);
  auto impl = std::make_unique<Impl>();
  impl->executor = std::move(executor);
  impl->channel = std::make_shared<ReplyChannel>(device_fd);
  return std::unique_ptr<FuseSession>(new FuseSession(std::move(impl)));
}

asio::awaitable<std::expected<NegotiatedInit, SessionError>> complete_init(asio::any_io_executor executor,
                                                                          std::shared_ptr<ReplyChannel> channel) {
  const std::size_t page = page_size();
  const std::size_t buffer_size = init_buffer_size(page);
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
  const int fd = channel->fd();
  BorrowedDescriptor device(executor, fd);

  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), buffer_size);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [wait_error] = co_await device.get().async_wait(asio::posix::stream_descriptor::wait_read,
                                                             asio::as_tuple(asio::use_awaitable));
        if (wait_error) co_return std::unexpected(io_error("waiting for INIT", wait_error.value()));
        continue;
      }
      if (error == EINTR || error == ENOENT) continue;
      co_return std::unexpected(io_error("reading INIT", error));
    }
    if (n == 0) co_return std::unexpected(SessionError{"Init", "the FUSE device ended before INIT", {}});
    const std::span<const std::byte> request(buffer.get(), static_cast<std::size_t>(n));
    auto header = decode_header(request);
    if (!header) {
      log::trace(kTarget, "initialise: ignoring malformed request before INIT: {}", header.error().message);
      continue;
    }
    if (header->opcode != FUSE_INIT) {
      log::trace(kTarget, "initialise: ignoring opcode {} before INIT", header->opcode);
      continue;
    }

    RequestContext context(channel, header->unique);
    auto init = decode_init(request.subspan(sizeof(fuse_in_header)));
    if (!init) {
      (void)context.reply_error(EIO);
      co_return std::unexpected(SessionError{"Init", "malformed INIT request: " + init.error().message, {}});
    }
    log::trace(kTarget, "initialise: kernel offers protocol {}.{}, max_readahead {}, flags {:#x}", init->major,
               init->minor, init->max_readahead, init->flags);

    const auto decision = init_reply_for(*init, page);
    if (decision.kind == InitDecision::Kind::Refuse) {
      (void)context.reply_error(decision.error);
      co_return std::unexpected(SessionError{
          "Init",
          fmt::format("kernel FUSE protocol {}.{} is not supported (need {}.{} or newer)", init->major, init->minor,
                      kProtocolMajor, kMinimumMinor),
          {}});
    }
    const std::span<const std::byte> pieces[] = {
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(&decision.reply), decision.reply_size)};
    if (auto sent = context.reply_data(pieces); !sent) {
      co_return std::unexpected(SessionError{"Io", "sending the INIT reply", sent.error()});
    }
    if (decision.kind == InitDecision::Kind::AwaitSecondInit) {
      log::trace(kTarget, "initialise: answered with {}.{}, waiting for another INIT", kProtocolMajor,
                 kProtocolMinor);
      continue;
    }

    const NegotiatedInit negotiated{init->major,          init->minor,          init->max_readahead,
                                    init->flags,          decision.reply.minor, decision.reply.flags,
                                    decision.reply.max_write, decision.reply.max_pages};
    log::trace(kTarget, "initialise: using protocol 7.{}, flags {:#x}, max_write {}, max_pages {}",
               negotiated.minor, negotiated.flags, negotiated.max_write, negotiated.max_pages);
    co_return negotiated;
  }
}

asio::awaitable<std::expected<void, SessionError>> FuseSession::serve(std::shared_ptr<Filesystem> filesystem) {
  // Cancellation is seen as an error code of the wait it interrupts, never
  // as an exception thrown out of this loop.
  co_await asio::this_coro::throw_if_cancelled(false);
  Impl& impl = *impl_;
  try {
    const int fd = impl.channel->fd();
    if (fd < 0) co_return std::unexpected(SessionError{"Io", "the FUSE device is closed", {}});
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(kRequestBufferSize);
    BorrowedDescriptor device(co_await asio::this_coro::executor, fd);

    for (;;) {
      // Taken before reading, so a request is only ever taken from the
      // kernel when a task can run it at once.
      auto permit = co_await take_permit(*impl.in_flight);
      if (!permit) co_return std::expected<void, SessionError>{};

      ssize_t n;
      for (;;) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::expected<void, SessionError>{};
        n = ::read(fd, buffer.get(), kRequestBufferSize);
        if (n == 0) {
          // The real device never reads as empty; a stand-in that closed has ended.
          log::trace(kTarget, "serve: the device reached its end");
          co_return std::expected<void, SessionError>{};
        }
        if (n > 0) break;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          // The device is edge-triggered in the reactor: wait only once a
          // read found it empty.
          auto [wait_error] = co_await device.get().async_wait(asio::posix::stream_descriptor::wait_read,
                                                               asio::as_tuple(asio::use_awaitable));
          if (wait_error == asio::error::operation_aborted) co_return std::expected<void, SessionError>{};
          if (wait_error) co_return std::unexpected(io_error("waiting for a request", wait_error.value()));
          continue;
        }
        // ENOENT: the request was interrupted before we could read it.
        if (error == EINTR || error == ENOENT) continue;
        if (error == ENODEV) {
          log::trace(kTarget, "serve: the kernel ended the session");
          co_return std::expected<void, SessionError>{};
        }
        co_return std::unexpected(io_error("reading a request", error));
      }

      const std::span<const std::byte> request(buffer.get(), static_cast<std::size_t>(n));
      if (impl.destroyed) {
        log::trace(kTarget, "serve: dropping a request after DESTROY");
        continue;
      }
      if (request.size() >= sizeof(fuse_in_header)) {
        fuse_in_header header;
        std::memcpy(&header, request.data(), sizeof header);
        if (header.opcode == FUSE_INIT) {
          // INIT belongs to mount; a second one is refused here.
          (void)RequestContext(impl.channel, header.unique).reply_error(EIO);
          continue;
        }
        if (header.opcode == FUSE_DESTROY) impl.destroyed = true;
      }

      asio::co_spawn(impl.executor,
                     handle_request(impl.channel, InFlight{impl.in_flight, std::move(*permit)}, filesystem,
                                    std::vector<std::byte>(request.begin(), request.end())),
                     asio::detached);
    }
  } catch (const std::exception& error) {
    co_return std::unexpected(SessionError{"Io", fmt::format("serving requests: {}", error.what()), {}});
  }
}

void FuseSession::unmount() {
  Impl& impl = *impl_;
  if (impl.unmounted) return;
  impl.unmounted = true;
  if (!impl.helper.empty()) run_unmount_helper(impl.helper, impl.mountpoint, kUnmountTimeout);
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
