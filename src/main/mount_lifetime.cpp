#include "main/mount_lifetime.hpp"

#include <csignal>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "filesystem/memfs.hpp"
#include "fuse_session/session.hpp"
#include "log/log.hpp"
#include "main/service_notify.hpp"
#include "runtime/exit_status.hpp"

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

}  // namespace

std::string mount_options(const config::Settings& settings) {
  std::string options = "ro,fsname=dravik-http,auto_unmount";
  if (settings.allow_other) options += ",allow_other";
  if (settings.access_keys_set) options += ",default_permissions";
  return options;
}

asio::awaitable<std::expected<void, std::string>> mount_lifetime(const config::Settings& settings) {
  // Taken exactly as written: a relative path is relative to the current
  // directory, and symbolic links are followed.
  const std::filesystem::path mountpoint(settings.mountpoint);
  std::error_code examined;
  if (!std::filesystem::is_directory(mountpoint, examined)) {
    log::error(log::kMain, "The mountpoint must be a directory");
    exit_now(ExitStatus::MountpointNotDirectory);
  }

  const std::vector<std::string> options{"-o", mount_options(settings)};
  auto filesystem = std::make_shared<filesystem::MemFS>(settings, filesystem::http_remote(settings));
  co_await connection_test(*filesystem);

  auto executor = co_await asio::this_coro::executor;
  auto session = co_await fuse::FuseSession::mount(executor, mountpoint, options);
  if (!session) co_return std::unexpected(session.error().debug());
  set_readahead(**session, settings.read_ahead_kb);

  // From here on the termination signals end serving instead of the process.
  asio::signal_set shutdown(executor);
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    boost::system::error_code added;
    shutdown.add(signal_number, added);
    if (added) {
      (*session)->unmount();
      co_return std::unexpected(os_error_text("signal", std::error_code(added.value(), std::generic_category())));
    }
  }
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    (*session)->unmount();
    co_return std::unexpected(os_error_text("signal", std::error_code(errno, std::generic_category())));
  }

  using namespace asio::experimental::awaitable_operators;
  ServiceNotify service;
  service.ready_once_answering(mountpoint);
  // Whichever ends first, the serving loop or the shutdown watch; an error
  // of the serving loop is not reported.
  try {
    co_await ((*session)->serve(filesystem) || shutdown.async_wait(asio::use_awaitable));
  } catch (const std::exception& e) {
    log::trace(log::kMain, "serving ended: {}", e.what());
  }
  service.stopping();
  (*session)->unmount();
  co_return std::expected<void, std::string>{};
}

}  // namespace dravik
