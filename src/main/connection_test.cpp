#include <boost/asio/this_coro.hpp>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"
#include "main/mount_lifetime.hpp"

namespace dravik {

boost::asio::awaitable<std::expected<void, StartupError>> connection_test(filesystem::MemFS& filesystem) {
  runtime::Lane& lane = runtime::Lane::of(co_await boost::asio::this_coro::executor);
  if (auto prepared = filesystem.prepare_client(lane); !prepared) {
    co_return std::unexpected(StartupError{ExitStatus::Failure, StartupError::Output::Record, log::kClient,
                                           std::move(prepared.error())});
  }
  auto listed = co_await filesystem.fetch_remote(lane, "/", filesystem::kRootInode);
  if (!listed) {
    // A server text that cannot be requested is a configuration that
    // cannot be used, not a server that may answer later: trying again
    // (a unit's restart on status 5) cannot mend it.
    const ExitStatus status = listed.error().unusable_url ? ExitStatus::Failure : ExitStatus::ConnectionFailed;
    co_return std::unexpected(StartupError{status, StartupError::Output::Record, log::kMain,
                                           "Connection failed. Check server address and credentials " +
                                               listed.error().message,
                                           listed.error().explanation});
  }
  co_return std::expected<void, StartupError>{};
}

}  // namespace dravik
