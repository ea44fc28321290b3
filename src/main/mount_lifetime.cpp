#include "main/mount_lifetime.hpp"

#include <csignal>
#include <filesystem>
#include <functional>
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
#include "fuse_session/protocol.hpp"
#include "fuse_session/session.hpp"
#include "log/log.hpp"
#include "main/mountpoint_check.hpp"
#include "main/service_notify.hpp"
#include "statistics/exposition.hpp"
#include "statistics/metrics_listener.hpp"
#include "statistics/statistics.hpp"

namespace dravik {

namespace asio = boost::asio;

namespace {

// Doubled braces are fmt's escape for literal ones: code 22 for "signal" starts as Io { operation:
// "signal", code: 22.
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

StartupError record(std::string message) {
  return StartupError{ExitStatus::Failure, StartupError::Output::Record, log::kMain, std::move(message),
                      std::nullopt};
}

// Runs `action` at every SIGUSR1 for as long as it lives, on the
// executor's event loop.
class StatisticsSignal {
 public:
  StatisticsSignal(const asio::any_io_executor& executor, std::function<void()> action)
      : signals_(executor), action_(std::move(action)) {
    boost::system::error_code added;
    signals_.add(SIGUSR1, added);
    if (added) {
      log::warn(log::kMain, "SIGUSR1 cannot be caught ({}); it would end the process", added.message());
      return;
    }
    wait();
  }
  StatisticsSignal(const StatisticsSignal&) = delete;
  StatisticsSignal& operator=(const StatisticsSignal&) = delete;

 private:
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& error, int) {
      if (error) return;  // cancelled: the set is going away
      action_();
      wait();
    });
  }

  asio::signal_set signals_;
  std::function<void()> action_;
};

StartupError error_line(std::string message, std::optional<std::string> detail = std::nullopt) {
  return StartupError{ExitStatus::Failure, StartupError::Output::ErrorLine, log::kMain, std::move(message),
                      std::move(detail)};
}

// The helper refuses allow_other to an ordinary user unless fuse.conf has
// user_allow_other, and says that much; the other way out is ours to name.
StartupError mount_failure(const fuse::SessionError& error, const config::Settings& settings) {
  std::optional<std::string> detail;
  // The hint is given only when the setting is on and the helper's own message names allow_other;
  // other mount failures carry no detail.
  if (error.kind == fuse::SessionError::Kind::MountHelper && settings.allow_other &&
      error.message.find("allow_other") != std::string::npos) {
    detail = "or set allow_other = false to mount for yourself only";
  }
  return error_line(error.debug(), std::move(detail));
}

}  // namespace

std::string mount_options(const config::Settings& settings) {
  // With allow_other off and access keys set, the result is
  // "ro,fsname=dravik-http,auto_unmount,subtype=dravik,default_permissions".
  std::string options = "ro,fsname=dravik-http,auto_unmount";
  if (settings.allow_other) options += ",allow_other";
  options += ",subtype=dravik";
  if (settings.access_keys_set) options += ",default_permissions";
  return options;
}

asio::awaitable<std::expected<void, StartupError>> mount_lifetime(const config::Settings& settings) {
  const std::filesystem::path mountpoint(settings.mountpoint);
  if (auto checked = check_mountpoint(mountpoint); !checked) co_return std::unexpected(std::move(checked.error()));

  auto executor = co_await asio::this_coro::executor;
  auto counts = std::make_shared<statistics::Statistics>(settings.mountpoint);
  // Bound before anything else happens: a second mount given the same
  // address ends here, before it lists or mounts anything.
  std::unique_ptr<statistics::MetricsListener> metrics;
  if (settings.metrics_listen) {
    auto opened = statistics::MetricsListener::open(executor, *settings.metrics_listen);
    if (!opened) co_return std::unexpected(record(std::move(opened.error())));
    metrics = std::move(*opened);
  }

  const std::vector<std::string> options{"-o", mount_options(settings)};
  auto filesystem = std::make_shared<filesystem::MemFS>(settings, filesystem::http_remote(settings, counts), counts);
  auto snapshot = [counts, tree = std::weak_ptr<filesystem::MemFS>(filesystem)] {
    statistics::Snapshot snapshot = counts->read();
    if (auto filesystem = tree.lock()) snapshot.tree = filesystem->tree_figures();
    return snapshot;
  };
  if (metrics) {
    metrics->start([snapshot] { return statistics::prometheus_text(snapshot(), fuse::kernel_name); });
    log::info(log::kMain, "Metrics are served at {} (GET /metrics)", metrics->where());
  }
  // SIGUSR1 writes the counts to the log, and serving goes on.
  StatisticsSignal statistics_signal(executor, [snapshot] {
    log::info(log::kMain, "{}", statistics::summary_line(snapshot(), fuse::kernel_name));
  });

  if (auto tested = co_await connection_test(*filesystem); !tested) co_return std::unexpected(std::move(tested.error()));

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
    co_await ((*session)->serve(filesystem, counts) || shutdown.async_wait(asio::use_awaitable));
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
