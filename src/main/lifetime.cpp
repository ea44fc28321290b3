#include "main/lifetime.hpp"

#include <cstdio>

#include "config/settings.hpp"
#include "log/log.hpp"
#include "main/mount_lifetime.hpp"
#include "runtime/exit_status.hpp"

namespace dravik {

boost::asio::awaitable<int> main_task(int argc, char** argv) {
  log::install();
  const config::Settings settings = config::read(argc, argv);
  if (settings.print_mountpoint) {
    std::printf("%s\n", settings.mountpoint.c_str());
    co_return static_cast<int>(ExitStatus::Success);
  }
  auto served = co_await mount_lifetime(settings);
  if (!served) {
    std::fprintf(stderr, "Error: %s\n", served.error().c_str());
    co_return static_cast<int>(ExitStatus::Failure);
  }
  co_return static_cast<int>(ExitStatus::Success);
}

}  // namespace dravik
