// Requests that wait long without an answer, said aloud. A request (one
// attempt) that has waited 10 s without its answer being complete gets
// one WARN line naming its URL (password hidden), what it waits for (the
// connection, the response head, the rest of the body) and which attempt
// it is ("attempt 2 of 4"); at most one such line per 10 s for the whole
// mount, so a server that stops answering is a line every 10 s while its
// requests wait, not one per request. The final error still comes when a
// limit (connect_timeout, stall_timeout) ends the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "client/transfer.hpp"

namespace dravik::client {

class StuckRequests {
 public:
  static constexpr std::chrono::seconds kAfter{10};

  // Looks at a transfer in flight, from its progress callback, which
  // libcurl calls at least once a second; `now` is the steady clock's.
  void look(Transfer& transfer, std::chrono::steady_clock::time_point now);

 private:
  // When the last line was written, as the steady clock's count; none yet.
  std::atomic<std::int64_t> last_line_{INT64_MIN};
};

}  // namespace dravik::client
