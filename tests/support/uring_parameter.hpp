// The kernel's enable_uring module parameter, which decides whether INIT
// offers FUSE over io_uring, for the tests that need the ring offered (or
// not). Other test programs, of this build tree and of others, run at the
// same time on the same kernel, so a test holds the value it needs only
// while it needs it, under a lock every such test on the machine takes
// (kLockFile), which also keeps the value found for the next holder to put
// back should a holder die. A mount keeps the transport it started with,
// so other mounts are not disturbed by the change.
#pragma once

#include <optional>

namespace dravik::testing {

// The parameter's value, or nullopt on a kernel without it.
std::optional<bool> uring_parameter();

// Sets the parameter for its lifetime and puts back the value it found,
// also when the test fails. set() is false when it could not (no such
// parameter, or not root): the test then runs with what the kernel has.
class UringParameter {
 public:
  explicit UringParameter(bool on);
  ~UringParameter();
  UringParameter(const UringParameter&) = delete;
  UringParameter& operator=(const UringParameter&) = delete;
  bool set() const { return set_; }

 private:
  int lock_ = -1;
  std::optional<bool> found_;
  bool set_ = false;
};

inline constexpr const char* kLockFile = "/tmp/dravik-enable_uring.lock";

// Whether this test program runs its mounts over the ring: CTest runs the
// mounted suites a second time with DRAVIK_TEST_TRANSPORT=ring.
bool ring_run();

}  // namespace dravik::testing
