// The kernel's enable_uring module parameter, which decides whether INIT
// offers FUSE over io_uring, for the tests that need the ring offered (or
// not). Other test programs run at the same time on the same kernel, so a
// test holds the value it needs only while it needs it, and the tests that
// set it never run at the same time as each other (CTest's resource lock
// "enable_uring").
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
  std::optional<bool> found_;
  bool set_ = false;
};

// Whether this test program runs its mounts over the ring: CTest runs the
// mounted suites a second time with DRAVIK_TEST_TRANSPORT=ring.
bool ring_run();

}  // namespace dravik::testing
