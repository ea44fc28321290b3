#include "client/lane_drivers.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/http_driver.hpp"

namespace dravik::client {

namespace asio = boost::asio;

// The drivers of one io_context, one per HTTP record that has been used
// from it. Only that io_context's thread uses it, and its shutdown runs
// once nothing runs there any more: it needs no lock.
class LaneDrivers::LaneEntries : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LaneEntries(asio::execution_context& context) : service(context) {}

  static LaneEntries& of(const asio::any_io_executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<LaneEntries>(context)) {
      // Services shut down in the reverse order of their making: this one
      // comes after the timer and descriptor services so that its drivers
      // let go of their waits before those services go.
      asio::steady_timer timer(executor);
      asio::posix::stream_descriptor descriptor(executor);
    }
    return asio::use_service<LaneEntries>(context);
  }

  std::shared_ptr<HttpDriver> find_or_add(LaneDrivers& owner, const asio::any_io_executor& executor) {
    for (const Entry& entry : entries_) {
      if (entry.owner_raw == &owner && !entry.owner.expired()) {
        if (auto driver = entry.driver.lock()) return driver;
      }
    }
    // Drivers that are gone leave their entries behind; drop them here. A
    // driver whose record is gone stays listed while it lives (its shutdown
    // may still be queued), so that it hears of the io_context's end.
    std::erase_if(entries_, [](const Entry& entry) { return entry.driver.expired(); });
    auto driver = owner.make(executor);
    entries_.push_back(Entry{&owner, owner.weak_from_this(), driver});
    return driver;
  }

 private:
  struct Entry {
    const LaneDrivers* owner_raw;
    std::weak_ptr<LaneDrivers> owner;
    std::weak_ptr<HttpDriver> driver;
  };

  void shutdown() override {
    std::vector<Entry> entries;
    entries.swap(entries_);
    for (const Entry& entry : entries) {
      if (auto driver = entry.driver.lock()) driver->context_ending();
    }
  }

  std::vector<Entry> entries_;
};

std::shared_ptr<HttpDriver> LaneDrivers::of(const asio::any_io_executor& executor) {
  return LaneEntries::of(executor).find_or_add(*this, executor);
}

std::shared_ptr<HttpDriver> LaneDrivers::make(const asio::any_io_executor& executor) {
  auto driver = std::make_shared<HttpDriver>(settings_, executor);
  std::lock_guard lock(mutex_);
  if (stopped_) driver->shutdown();
  drivers_.push_back(driver);
  return driver;
}

void LaneDrivers::shutdown() {
  std::vector<std::shared_ptr<HttpDriver>> drivers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    drivers = drivers_;
  }
  for (auto& driver : drivers) driver->shutdown();
}

}  // namespace dravik::client
