#include "main/mount_lifetime.hpp"

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/http_url.hpp"
#include "filesystem/memfs.hpp"
#include "filesystem/remote.hpp"
#include "fuse_session/session.hpp"
#include "log/log.hpp"
#include "main/mountpoint_check.hpp"
#include "main/service_notify.hpp"

namespace dravik {

namespace asio = boost::asio;

namespace {

std::string os_error_text(const char* what, const std::error_code& error) {
  return fmt::format("Io {{ operation: \"{}\", code: {}, message: {} }}", what, error.value(),
                     log::quoted(error.message()));
}

// Before the first request is served; a mount that cannot have it (not
// root, no such knob) is served all the same.
void set_readahead(fuse::FuseSession& session, std::uint64_t kb) {
  if (kb == 0) return;  // the kernel's own value
  if (auto set = session.set_readahead(kb); !set) {
    log::info(log::kMain, "The mount's readahead stays at the kernel's value: {}", set.error());
  }
}

StartupError error_line(std::string message, std::optional<std::string> detail = std::nullopt) {
  return StartupError{ExitStatus::Failure, StartupError::Output::ErrorLine, log::kMain, std::move(message),
                      std::move(detail)};
}

// The helper refuses allow_other to an ordinary user unless fuse.conf has
// user_allow_other, and says that much; the other way out is ours to name.
StartupError mount_failure(const fuse::SessionError& error, const config::Settings& settings) {
  std::optional<std::string> detail;
  if (error.kind == fuse::SessionError::Kind::MountHelper && settings.allow_other &&
      error.message.find("allow_other") != std::string::npos) {
    detail = "or set allow_other = false to mount for yourself only";
  }
  return error_line(error.debug(), std::move(detail));
}

}  // namespace

std::string mount_options(const config::Settings& settings) {
  std::string options = "ro,fsname=dravik-http,auto_unmount";
  if (settings.allow_other) options += ",allow_other";
  options += ",subtype=dravik";
  if (settings.access_keys_set) options += ",default_permissions";
  return options;
}

asio::awaitable<std::expected<void, StartupError>> mount_lifetime(const config::Settings& settings) {
  const std::filesystem::path mountpoint(settings.mountpoint);
  if (auto checked = check_mountpoint(mountpoint); !checked) co_return std::unexpected(std::move(checked.error()));

  const std::vector<std::string> options{"-o", mount_options(settings)};
  auto filesystem = std::make_shared<filesystem::MemFS>(settings, filesystem::http_remote(settings));
  if (auto tested = co_await connection_test(*filesystem); !tested) co_return std::unexpected(std::move(tested.error()));

  auto executor = co_await asio::this_coro::executor;
  const fuse::TransportOptions transport{settings.transport == config::Settings::Transport::Device ? fuse::Transport::Device
                                         : settings.transport == config::Settings::Transport::Ring ? fuse::Transport::Ring
                                                                                                   : fuse::Transport::Auto};
  auto session = co_await fuse::FuseSession::mount(executor, mountpoint, options, transport);
  if (!session) co_return std::unexpected(mount_failure(session.error(), settings));
  set_readahead(**session, settings.read_ahead_kb);

  // From here on the termination signals end serving instead of the process.
  asio::signal_set shutdown(executor);
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    boost::system::error_code added;
    shutdown.add(signal_number, added);
    if (added) {
      (*session)->unmount();
      co_return std::unexpected(
          error_line(os_error_text("signal", std::error_code(added.value(), std::generic_category()))));
    }
  }
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    (*session)->unmount();
    co_return std::unexpected(error_line(os_error_text("signal", std::error_code(errno, std::generic_category()))));
  }

  using namespace asio::experimental::awaitable_operators;
  ServiceNotify service;
  service.ready_once_answering(mountpoint, [server = client::detail::hide_password(settings.server),
                                            shown = settings.mountpoint] {
    log::info(log::kMain, "Mounted {} at {} (read-only)", server, shown);
  });
  // Whichever ends first, the serving loop or the shutdown watch; an error
  // of the serving loop is not reported.
  try {
    co_await ((*session)->serve(filesystem) || shutdown.async_wait(asio::use_awaitable));
  } catch (const std::exception& e) {
    log::trace(log::kMain, "serving ended: {}", e.what());
  }
  service.stopping();
  // Nothing more is asked of the server for the traversals that were under way.
  filesystem->stop_listing_ahead();
  (*session)->unmount();
  log::info(log::kMain, "Unmounted {}", settings.mountpoint);
  co_return std::expected<void, StartupError>{};
}

}  // namespace dravik
