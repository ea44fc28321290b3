// What a ring source (ring_source.hpp) needs of its io_uring: commands to
// prepare (an entry's REGISTER or COMMIT_AND_FETCH, the poll of its wake
// descriptor), one submission of what is prepared, which may wait for a
// completion, and the completions. The kernel's is made by make_io_uring;
// tests stand in for it with a recorded ring, which plays the kernel's side
// of the entries.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace dravik::fuse {

class RingQueue {
 public:
  struct Completion {
    std::uint64_t user_data = 0;
    int result = 0;
    std::uint32_t flags = 0;
  };

  virtual ~RingQueue() = default;

  // One IORING_OP_URING_CMD on the device: `command` is ring_abi's kRegister
  // (with the entry's two `buffers`) or kCommitAndFetch (with `commit_id`).
  // False when the queue is full even after submitting what it held.
  virtual bool prepare_command(std::uint32_t command, std::uint64_t user_data, std::uint16_t qid,
                               std::uint64_t commit_id, const iovec* buffers) = 0;
  // A wait for `fd` to turn readable that completes with `user_data`, again
  // each time (the completion carries more to come while it stays armed).
  virtual bool prepare_poll(int fd, std::uint64_t user_data) = 0;
  // Submits what is prepared; with `wait`, then waits for one completion
  // in the same call. The count submitted, or -errno.
  virtual int submit(bool wait) = 0;
  // Commands prepared and not yet taken by the kernel.
  virtual unsigned unsubmitted() const = 0;
  // Moves up to `room` completions into `out` and consumes them.
  virtual std::size_t take_completions(Completion* out, std::size_t room) = 0;
  // The descriptor that turns readable when completions wait (for the
  // reactor), or -1 once closed.
  virtual int descriptor() const = 0;
  // Closes the ring: every command is dropped, no completion comes any more.
  virtual void close() = 0;
  // Holds a reference to `fd` for as long as the ring lives, which past this
  // process's death is until the kernel has torn the ring down.
  virtual std::expected<void, std::string> hold(int fd) = 0;
};

// An io_uring of 128-byte entries for commands on `device_fd`, with room
// for `commands` prepared at once and `completions` waiting, kept from the
// program's children. The error says what failed.
std::expected<std::unique_ptr<RingQueue>, std::string> make_io_uring(int device_fd, unsigned commands,
                                                                    unsigned completions);

}  // namespace dravik::fuse
