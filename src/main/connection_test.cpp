#include "filesystem/memfs.hpp"
#include "log/log.hpp"
#include "main/mount_lifetime.hpp"
#include "runtime/exit_status.hpp"

namespace dravik {

boost::asio::awaitable<void> connection_test(filesystem::MemFS& filesystem) {
  auto listed = co_await filesystem.fetch_remote("/", filesystem::kRootInode);
  if (!listed) {
    log::error(log::kMain, "Connection failed. Check server address and credentials {}", listed.error().message);
    exit_now(ExitStatus::ConnectionFailed);
  }
}

}  // namespace dravik
