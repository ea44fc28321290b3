#include "main/service_notify.hpp"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.hpp"

namespace dravik {

struct ServiceNotify::State {
  std::mutex mutex;  // keeps READY=1 from overtaking STOPPING=1
  bool stopping = false;
  bool notify = false;  // a manager listens

  void send(const char* state) {
    if (!notify) return;
    // The outcome only matters to the manager; a failure is no reason to
    // stop serving.
    const int sent = sd_notify(0, state);
    log::trace(log::kMain, "sd_notify {}: {}", state, sent);
  }
};

ServiceNotify::ServiceNotify() : state_(std::make_shared<State>()) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  state_->notify = socket != nullptr && *socket != '\0';
}

void ServiceNotify::ready_once_answering(const std::filesystem::path& mountpoint, std::function<void()> answering) {
  std::thread([state = state_, path = mountpoint.string(), answering = std::move(answering)] {
    struct stat answered {};
    if (::stat(path.c_str(), &answered) != 0) return;  // the session ended first
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    answering();
    state->send("READY=1");
  }).detach();
}

void ServiceNotify::stopping() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->send("STOPPING=1");
}

}  // namespace dravik
