// Readiness for a service manager: when systemd started the process with a
// notification socket (NOTIFY_SOCKET set, as for Type=notify units), it
// hears READY=1 once the mount answers and STOPPING=1 when unmounting
// begins, through libsystemd's sd_notify. Without the variable nothing is
// sent and no thread is started.
#pragma once

#include <filesystem>
#include <memory>

namespace dravik {

class ServiceNotify {
 public:
  ServiceNotify();

  // Sends READY=1 as soon as a stat of the mount point is answered. The
  // stat is served by this very process, so it waits on a thread of its
  // own, never on one that serves requests. Call it once serving is about
  // to start.
  void ready_once_answering(const std::filesystem::path& mountpoint);

  // Sends STOPPING=1; a READY=1 still waiting for its answer is dropped,
  // so the manager never hears of readiness after the stop.
  void stopping();

 private:
  struct State;
  std::shared_ptr<State> state_;  // null when there is nobody to tell
};

}  // namespace dravik
