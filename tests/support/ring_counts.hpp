// Which transport carries a mount's requests, seen from outside the program
// that serves it: the kernel shows each io_uring a process has open in
// /proc/PID/fdinfo, with the number of completions it has posted (CqTail).
// FUSE over io_uring delivers every request as one completion, so that
// number grows with the requests the ring carries and stays put while the
// device carries them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace dravik::testing {

struct RingCounts {
  std::size_t rings = 0;          // io_uring descriptors open
  std::uint64_t completions = 0;  // posted by them, in all
};

RingCounts ring_counts(pid_t pid);

// What the process's rings do while the mount is asked for its statistics
// `times` times, from a child process: STATFS is answered without the
// server, and the kernel keeps no answer of it, so each one reaches the
// program.
struct RingsSeen {
  bool answered = false;  // every statfs was
  int requests = 0;
  RingCounts before;
  RingCounts after;
  // Every request came as a completion of one of the process's rings.
  bool over_ring() const {
    return answered && after.completions >= before.completions + static_cast<std::uint64_t>(requests);
  }
  // None did.
  bool over_device() const { return answered && after.completions == before.completions; }
  // What was seen, for a failure message.
  std::string text() const;
};

RingsSeen rings_during_requests(pid_t pid, const std::filesystem::path& mountpoint, int times = 3);

}  // namespace dravik::testing
