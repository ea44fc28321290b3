// What an HTTP record keeps on each lane it is used on (runtime/lane.hpp):
// the lane's request driver, with its multi handle and connection pool,
// and the URL of the file the lane read last, as checked. It is made on
// the lane the first time the record makes a request there and is owned by
// the lane, which finds it by the record's key: after that a request takes
// no lock shared with another lane and looks nothing up.
//
// The record shuts its drivers down when it goes away (they end what is in
// flight and take no more); the lane tells its driver when its event loop
// shuts down, while the reactor the driver waits on still runs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/http_url.hpp"
#include "client/transfer.hpp"
#include "runtime/lane.hpp"

namespace dravik::client {

class HttpDriver;

// One record's state on one lane.
struct LaneClient final : runtime::LaneState {
  std::shared_ptr<HttpDriver> driver;
  // The URL of the file this lane read last, as checked: a reader's reads
  // of one file come one after another on the lanes, and checking a URL
  // parses it whole, about ten allocations a read.
  struct Checked {
    std::string text;
    detail::CheckedUrl url;
  };
  std::optional<Checked> last_checked;

  void lane_ending() override;
};

class LaneClients {
 public:
  explicit LaneClients(ClientSettings settings);
  LaneClients(const LaneClients&) = delete;
  LaneClients& operator=(const LaneClients&) = delete;

  // The record's state on `lane`, made on first use. On the lane's thread.
  LaneClient& on(runtime::Lane& lane) {
    if (auto* state = lane.state(key_)) return static_cast<LaneClient&>(*state);
    return make(lane);
  }

  // Shuts every driver down, and every one made later. Idempotent; from
  // any thread, but not while one of the lanes is being shut down.
  void shutdown();

 private:
  LaneClient& make(runtime::Lane& lane);

  ClientSettings settings_;
  const std::size_t key_;
  std::mutex mutex_;  // taken when a lane meets the record first, and at shutdown
  std::vector<std::weak_ptr<HttpDriver>> drivers_;
  bool stopped_ = false;
};

}  // namespace dravik::client
