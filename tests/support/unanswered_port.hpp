// A loopback port that never completes a connection: its accept queue is
// full and nobody accepts, so the kernel drops every further SYN and a
// connect waits until its own limit ends it.
#pragma once

#include <cstdint>
#include <vector>

namespace dravik::testing {

class UnansweredPort {
 public:
  // Throws std::runtime_error when it cannot listen on loopback.
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace dravik::testing
