/*
 * Makes each lane's driver and lists it weakly, so that one shutdown reaches the drivers still
 * alive without owning them.
 */
#include "client/lane_client.hpp"

#include <utility>

#include "client/http_driver.hpp"

namespace dravik::client {

void LaneClient::lane_ending() {
  if (driver) driver->context_ending();
}

LaneClients::LaneClients(ClientSettings settings)
    : settings_(std::move(settings)), key_(runtime::Lane::new_state_key()) {}

LaneClient& LaneClients::make(runtime::Lane& lane) {
  auto state = std::make_unique<LaneClient>();
  state->driver = std::make_shared<HttpDriver>(settings_, lane);
  {
    std::lock_guard lock(mutex_);
    // Read under the lock that shutdown sets it under: a driver made meanwhile is either stopped
    // here or already in the list shutdown walks.
    if (stopped_) state->driver->shutdown();
    // Drivers that are gone leave their places behind; drop them here.
    std::erase_if(drivers_, [](const auto& driver) { return driver.expired(); });
    drivers_.push_back(state->driver);
  }
  return static_cast<LaneClient&>(lane.keep_state(key_, std::move(state)));
}

void LaneClients::shutdown() {
  std::vector<std::shared_ptr<HttpDriver>> drivers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& weak : drivers_) {
      if (auto driver = weak.lock()) drivers.push_back(std::move(driver));
    }
  }
  // Runs after the lock is released; the shared pointers gathered above keep each driver alive
  // through its call.
  for (auto& driver : drivers) driver->shutdown();
}

}  // namespace dravik::client
