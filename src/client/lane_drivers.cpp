#include "client/lane_drivers.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/execution_context.hpp>

#include "client/http_driver.hpp"

namespace dravik::client {

namespace asio = boost::asio;

// The drivers of one io_context, one per HTTP record that has been used
// from it. Its lock is the io_context's own: only requests of that lane
// take it.
class HTTP::Drivers::ContextEntries : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextEntries(asio::execution_context& context) : service(context) {}

  std::shared_ptr<Driver> find_or_add(HTTP::Drivers& owner) {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.owner_raw == &owner && !entry.owner.expired()) {
        if (auto driver = entry.driver.lock()) return driver;
      }
    }
    // Records that are gone leave their entries behind; drop them here.
    std::erase_if(entries_, [](const Entry& entry) { return entry.owner.expired() || entry.driver.expired(); });
    auto driver = owner.make();
    entries_.push_back(Entry{&owner, owner.weak_from_this(), driver});
    return driver;
  }

 private:
  struct Entry {
    const HTTP::Drivers* owner_raw;
    std::weak_ptr<HTTP::Drivers> owner;
    std::weak_ptr<Driver> driver;
  };
  void shutdown() override {}

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::shared_ptr<HTTP::Driver> HTTP::Drivers::of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<ContextEntries>(context).find_or_add(*this);
}

std::shared_ptr<HTTP::Driver> HTTP::Drivers::make() {
  auto driver = std::make_shared<Driver>(settings_);
  std::lock_guard lock(mutex_);
  if (stopped_) driver->shutdown();
  drivers_.push_back(driver);
  return driver;
}

void HTTP::Drivers::shutdown() {
  std::vector<std::shared_ptr<Driver>> drivers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    drivers = drivers_;
  }
  for (auto& driver : drivers) driver->shutdown();
}

}  // namespace dravik::client
