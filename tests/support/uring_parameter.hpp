// The kernel's enable_uring module parameter, which decides whether INIT
// offers FUSE over io_uring, for the tests that need the ring offered (or
// not). Other test programs, of this build tree and of others, run at the
// same time on the same kernel, so a test holds the value it needs only
// while it needs it, under a lock every such test on the machine takes
// (kLockFile), which also keeps the value found for the next holder to put
// back should a holder die. A mount keeps the transport it started with,
// so other mounts are not disturbed by the change.
//
// Holders that want the value the parameter has share the lock (flock
// LOCK_SH), so that ring mounts start side by side; one that must change
// it holds it alone (LOCK_EX) while it does, then shares it. The last
// holder to leave, the one that can take the lock alone, puts back the
// value kept. A holder that has to wait holds a turn (a write lock on the
// file's first byte) that holders coming later wait for, so that one
// wanting the other value is not kept out by a stream of sharers. Programs
// built before the sharing take LOCK_EX for every change; they wait for
// the sharers to leave, and then find the value kept, as before.
#pragma once

#include <optional>

namespace dravik::testing {

// The parameter's value, or nullopt on a kernel without it.
std::optional<bool> uring_parameter();

// Holds the parameter at `on` for its lifetime and puts back the value it
// found, also when the test fails. set() is false when it could not (no
// such parameter, not root, or the lock was held for minutes).
class UringParameter {
 public:
  explicit UringParameter(bool on);
  ~UringParameter();
  UringParameter(const UringParameter&) = delete;
  UringParameter& operator=(const UringParameter&) = delete;
  bool set() const { return set_; }

 private:
  int lock_ = -1;
  bool set_ = false;
};

inline constexpr const char* kLockFile = "/tmp/dravik-enable_uring.lock";

// Whether this test program runs its mounts over the ring: CTest runs the
// mounted suites a second time with DRAVIK_TEST_TRANSPORT=ring.
bool ring_run();

}  // namespace dravik::testing
