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

namespace {

// The turn of a holder that has to wait: a write lock on the lock file's
// first byte, an open file description's own (F_OFD_SETLK), which flock
// locks on the same file do not see.
bool turn(int fd, bool take) {
  struct flock range {};
  range.l_type = take ? F_WRLCK : F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

}  // namespace

UringParameter::UringParameter(bool on) {
  if (!uring_parameter()) return;
  lock_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  const auto wait = [&](const auto& taken) {
    while (!taken()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  bool held = false;
  if (wait([&] { return turn(lock_, true); })) {
    held = wait([&] {
      if (::flock(lock_, LOCK_SH | LOCK_NB) != 0) return false;
      if (uring_parameter() == on) return true;
      // Not the value wanted: it is changed by a holder alone. Linux drops
      // the shared lock when it cannot make it exclusive.
      if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) return false;
      // A value kept is that of a holder that died, or of sharers that
      // left it to one that stays: the machine's own.
      if (auto left = kept_value(lock_)) write_parameter(*left);
      const auto found = uring_parameter();
      const bool change = found && *found != on;
      keep_value(lock_, change ? found : std::nullopt);
      if (change) write_parameter(on);
      return ::flock(lock_, LOCK_SH) == 0;
    });
    turn(lock_, false);
  }
  if (!held) {
    ::close(lock_);
    lock_ = -1;
    return;
  }
  set_ = uring_parameter() == on;
}

UringParameter::~UringParameter() {
  if (lock_ < 0) return;
  // The last holder, the one that can hold the lock alone, puts back the
  // value kept; one that cannot leaves that to the holders that stay.
  if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
    if (auto kept = kept_value(lock_)) write_parameter(*kept);
    keep_value(lock_, std::nullopt);
  }
  ::close(lock_);  // and with it the lock
}

bool ring_run() {
  const char* transport = std::getenv("DRAVIK_TEST_TRANSPORT");
  return transport != nullptr && std::string_view(transport) == "ring";
}

}  // namespace dravik::testing
