#include "main/lifetime.hpp"

#include "config/settings.hpp"
#include "log/log.hpp"

namespace dravik {

boost::asio::awaitable<int> main_task(int argc, char** argv) {
  log::install();
  config::Settings settings = config::read(argc, argv);
  (void)settings;
  co_return 0;
}

}  // namespace dravik
