// Readiness for a service manager: when systemd started the process with a
// notification socket (NOTIFY_SOCKET set, as for Type=notify units), it
// hears READY=1 once the mount answers and STOPPING=1 when unmounting
// begins, through libsystemd's sd_notify. Without the variable nothing is
// sent. Either way the moment the mount first answers is announced.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace dravik {

class ServiceNotify {
 public:
  ServiceNotify();

  // Runs `answering` and sends READY=1 as soon as a stat of the mount
  // point is answered. The stat is served by this very process, so it
  // waits on a thread of its own, never on one that serves requests. Call
  // it once serving is about to start.
  void ready_once_answering(const std::filesystem::path& mountpoint, std::function<void()> answering);

  // Sends STOPPING=1; a READY=1 (and `answering`) still waiting for its
  // answer is dropped, so the manager never hears of readiness after the
  // stop. Once this returns, `answering` has run or never will.
  void stopping();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dravik
