// Reading one request from the FUSE device, for INIT and the serve loops
// alike: one read() into the caller's buffer, and the wait for readiness
// when the device is empty.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fuse_session/borrowed_descriptor.hpp"
#include "runtime/permit_queue.hpp"

namespace dravik::fuse {

// One read of the device, shared by INIT and the serve loops: waits while
// the device is empty, skips requests the kernel withdrew before we read
// them (ENOENT) and interrupted reads, and says how reading ended otherwise.
struct DeviceRead {
  enum class Kind {
    Request,     // `size` bytes of one request are in the buffer
    Cancelled,   // the reader was cancelled (or its wait aborted)
    EndOfFile,   // a stand-in for the device closed; the real one never does
    WaitFailed,  // waiting for readiness failed with `error`
    ReadFailed,  // read() failed with `error` (ENODEV: the kernel ended the session)
  };
  Kind kind;
  std::size_t size = 0;
  int error = 0;
};

// A reader's turn to watch the device for readiness (see read_device):
// the permit of the readers' one turn, and the descriptor in the reactor
// while the turn is held. pass() gives both up.
struct Watching {
  std::optional<runtime::PermitQueue::Permit> turn;
  std::optional<BorrowedDescriptor> descriptor;
  void pass() {
    descriptor.reset();
    turn.reset();
  }
};

// Readers that share one connection (the lanes, each on its own clone)
// pass `watch_turn`: of those that found the device empty only the holder
// of its one permit waits for readiness; it keeps the turn in `watching`,
// across reads if the caller wishes. The kernel wakes every descriptor
// watched for readiness on each request, so watching all clones at once
// would wake every lane's thread for every request. A descriptor is in the
// reactor only while its reader has the turn, for the same reason.
boost::asio::awaitable<DeviceRead> read_device(const boost::asio::any_io_executor& executor, int fd,
                                               std::byte* buffer, std::size_t size, runtime::PermitQueue* watch_turn,
                                               Watching& watching);

}  // namespace dravik::fuse
