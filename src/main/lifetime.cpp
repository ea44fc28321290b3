/*
 * Turns the command line into settings, then either prints one requested value or mounts and
 * serves until that ends. Each step hands back a value or a StartupError, and the first error goes
 * through a single reporting function that writes it and yields the process status.
 */
#include "main/lifetime.hpp"

#include <cstdio>

#include "config/command_line.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "main/mount_lifetime.hpp"
#include "runtime/exit_status.hpp"

namespace dravik {

namespace {

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The one place a failure before serving is written out.
int report(const StartupError& error) {
  switch (error.output) {
    case StartupError::Output::Record:
      log::error(error.target, "{}", error.message);
      if (error.detail) log::error(error.target, "{}", *error.detail);
      break;
    // Written exactly as given, so the message must bring its own line end; ErrorLine adds one.
    case StartupError::Output::Stdout: write(stdout, error.message); break;
    case StartupError::Output::Stderr: write(stderr, error.message); break;
    case StartupError::Output::ErrorLine:
      write(stderr, "Error: " + error.message + "\n");
      if (error.detail) write(stderr, *error.detail + "\n");
      break;
  }
  return static_cast<int>(error.status);
}

}  // namespace

boost::asio::awaitable<int> main_task(int argc, char** argv) {
  auto command_line = config::parse_arguments(argc, argv);
  // Must follow parsing, which tells whether -d was given, and precede any report, since records
  // logged before installation are dropped.
  log::install(command_line && command_line->debug ? std::optional<std::string_view>("debug") : std::nullopt);
  if (!command_line) co_return report(command_line.error());
  auto settings = config::read(*command_line);
  if (!settings) co_return report(settings.error());
  if (settings->print_mountpoint) {
    std::printf("%s\n", settings->mountpoint.c_str());
    co_return static_cast<int>(ExitStatus::Success);
  }
  if (settings->print_connect_timeout) {
    // An unset timeout prints as 0.
    std::printf("%lld\n", static_cast<long long>(settings->connect_timeout ? settings->connect_timeout->count() : 0));
    co_return static_cast<int>(ExitStatus::Success);
  }
  // Passed by reference, so settings stays in this coroutine's frame until serving has ended.
  auto served = co_await mount_lifetime(*settings);
  if (!served) co_return report(served.error());
  co_return static_cast<int>(ExitStatus::Success);
}

}  // namespace dravik
