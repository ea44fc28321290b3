// The ERROR lines of failed reads: at most one a second for each file, so
// that a file the kernel asks again and again while its server fails (a
// page at a time) does not fill the log; the next line shown says how many
// were not.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace dravik::filesystem {

class ReadErrors {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a failed read of the file is to be logged now; if so, how many
  // of its failures were not since the last one logged.
  std::optional<std::uint64_t> admit(std::uint64_t ino, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point shown;
    std::uint64_t not_shown = 0;
  };

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;  // files that failed lately
};

}  // namespace dravik::filesystem
