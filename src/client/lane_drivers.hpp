// Which driver a request goes through: the one of the io_context (the lane)
// its coroutine runs on. Each lane gets its own driver, and with it its own
// multi handle, connection pool and buffers, the first time it makes a
// request of the HTTP record; after that a request takes no lock shared
// with another lane.
//
// The lane's drivers are found through a service of its io_context, so an
// io_context that ends takes its entries with it; the HTTP record owns the
// drivers and shuts them all down when it goes away.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "client/http.hpp"
#include "client/transfer.hpp"

namespace dravik::client {

class HTTP::Drivers : public std::enable_shared_from_this<HTTP::Drivers> {
 public:
  explicit Drivers(ClientSettings settings) : settings_(std::move(settings)) {}
  Drivers(const Drivers&) = delete;
  Drivers& operator=(const Drivers&) = delete;

  // The driver of the executor's io_context, made on first use.
  std::shared_ptr<Driver> of(const boost::asio::any_io_executor& executor);

  // Shuts every driver down, and every one made later. Idempotent.
  void shutdown();

 private:
  class ContextEntries;

  std::shared_ptr<Driver> make();

  ClientSettings settings_;
  std::mutex mutex_;  // taken when a lane meets the record first, and at shutdown
  std::vector<std::shared_ptr<Driver>> drivers_;
  bool stopped_ = false;
};

}  // namespace dravik::client
