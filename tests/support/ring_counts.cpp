/*
 * Counts a process's io_uring descriptors and their completions from /proc. rings_during_requests
 * takes that count on both sides of a batch of statfs calls on a mount. The difference between the
 * two, kept in RingsSeen, shows whether the requests came through a ring.
 */
#include "support/ring_counts.hpp"

#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/process.hpp"

namespace dravik::testing {

RingCounts ring_counts(pid_t pid) {
  RingCounts counts;
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  std::error_code error;
  // Given an error code, the iterator for a process that is gone starts at its end instead of
  // throwing, and the counts stay zero.
  for (const auto& entry : std::filesystem::directory_iterator(process / "fd", error)) {
    // The descriptor may close while it is looked at: it then counts for
    // nothing.
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path(), gone) != "anon_inode:[io_uring]") continue;
    std::ifstream info(process / "fdinfo" / entry.path().filename());
    bool seen = false;
    for (std::string line; std::getline(info, line);) {
      constexpr std::string_view kTail = "CqTail:";
      if (!line.starts_with(kTail)) continue;
      // stoull skips the blank after the colon, so "CqTail:", a tab and 42 add 42.
      counts.completions += std::stoull(line.substr(kTail.size()));
      seen = true;
      break;
    }
    if (seen) ++counts.rings;
  }
  return counts;
}

std::string RingsSeen::text() const {
  return fmt::format("{} statfs requests{}; io_uring descriptors before {}, after {}; their completions before {}, "
                     "after {}",
                     requests, answered ? "" : " (not all answered)", before.rings, after.rings, before.completions,
                     after.completions);
}

RingsSeen rings_during_requests(pid_t pid, const std::filesystem::path& mountpoint, int times) {
  RingsSeen seen;
  seen.requests = times;
  // One stat process gets the mountpoint once per request: three times means three statfs calls,
  // and an exit status of zero means that none failed.
  std::vector<std::string> argv{"stat", "-f", "-c", "%t"};
  for (int i = 0; i < times; ++i) argv.push_back(mountpoint.string());
  seen.before = ring_counts(pid);
  const ProcessResult asked = run_process({.argv = argv, .timeout = std::chrono::seconds(10)});
  seen.after = ring_counts(pid);
  seen.answered = asked.exit_status == 0;
  return seen;
}

}  // namespace dravik::testing
