#include "support/uring_parameter.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace dravik::testing {

namespace {

constexpr const char* kParameter = "/sys/module/fuse/parameters/enable_uring";

bool write_parameter(bool on) {
  std::ofstream parameter(kParameter);
  parameter << (on ? "Y" : "N") << '\n';
  parameter.close();
  return static_cast<bool>(parameter) && uring_parameter() == on;
}

// The value a holder found, as the lock file keeps it ("Y" or "N"), or
// nothing once it has been put back.
std::optional<bool> kept_value(int fd) {
  char value = 0;
  if (::pread(fd, &value, 1, 0) != 1) return std::nullopt;
  if (value == 'Y') return true;
  if (value == 'N') return false;
  return std::nullopt;
}

void keep_value(int fd, std::optional<bool> value) {
  if (::ftruncate(fd, 0) != 0) return;
  if (value) {
    const char text = *value ? 'Y' : 'N';
    if (::pwrite(fd, &text, 1, 0) == 1) ::fsync(fd);
  }
}

}  // namespace

std::optional<bool> uring_parameter() {
  std::ifstream parameter(kParameter);
  std::string value;
  if (!std::getline(parameter, value)) return std::nullopt;
  return value == "Y" || value == "1";
}

UringParameter::UringParameter(bool on) {
  if (!uring_parameter()) return;
  // Every test program on the machine that changes the parameter, from
  // any build tree, holds this lock while it does, and keeps in it the
  // value it found: the value found is always the machine's own, and one
  // that died holding the lock is undone by the next holder.
  lock_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_);
      lock_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (auto left = kept_value(lock_)) write_parameter(*left);
  found_ = uring_parameter();
  if (!found_) return;
  keep_value(lock_, found_);
  set_ = *found_ == on || write_parameter(on);
}

UringParameter::~UringParameter() {
  if (lock_ < 0) return;
  if (found_ && uring_parameter() != found_) write_parameter(*found_);
  keep_value(lock_, std::nullopt);
  ::close(lock_);  // and with it the lock
}

bool ring_run() {
  const char* transport = std::getenv("DRAVIK_TEST_TRANSPORT");
  return transport != nullptr && std::string_view(transport) == "ring";
}

}  // namespace dravik::testing
