// Which driver a request goes through: the one of the io_context (the lane)
// its coroutine runs on. Each lane gets its own driver, and with it its own
// multi handle, connection pool and buffers, the first time it makes a
// request of the HTTP record; after that a request takes no lock shared
// with another lane.
//
// A lane finds its drivers through a service of its io_context, one entry
// per HTTP record used there; the service also tells those drivers when
// the io_context shuts down. The HTTP record owns its drivers and shuts
// them all down when it goes away.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "client/transfer.hpp"

namespace dravik::client {

class HttpDriver;

class LaneDrivers : public std::enable_shared_from_this<LaneDrivers> {
 public:
  explicit LaneDrivers(ClientSettings settings) : settings_(std::move(settings)) {}
  LaneDrivers(const LaneDrivers&) = delete;
  LaneDrivers& operator=(const LaneDrivers&) = delete;

  // The driver of the executor's io_context, made on first use. Called on
  // that io_context's thread.
  std::shared_ptr<HttpDriver> of(const boost::asio::any_io_executor& executor);

  // Shuts every driver down, and every one made later. Idempotent; from
  // any thread, but not while one of the lanes is being shut down.
  void shutdown();

 private:
  class LaneEntries;

  std::shared_ptr<HttpDriver> make(const boost::asio::any_io_executor& executor);

  ClientSettings settings_;
  std::mutex mutex_;  // taken when a lane meets the record first, and at shutdown
  std::vector<std::shared_ptr<HttpDriver>> drivers_;
  bool stopped_ = false;
};

}  // namespace dravik::client
