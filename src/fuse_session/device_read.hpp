// Reading one request from the FUSE device, for INIT and the serve loops
// alike: one read() into the caller's buffer, and the wait for readiness
// when the device is empty.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fuse_session/borrowed_descriptor.hpp"
#include "fuse_session/reply_channel.hpp"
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
    ReadFailed,  // reading failed with `error` (ENODEV: the kernel ended the session)
  };
  Kind kind;
  std::size_t size = 0;
  int error = 0;
  bool slept = false;  // the request came through the SleepingReader (and is answered there)
  bool awake = false;  // it was taken while the reader stayed awake for it, before a sleep
};

// A lane's clone of the connection without O_NONBLOCK, read while the lane
// has nothing else to run. A read there sleeps in the kernel until a
// request comes, and the kernel wakes one sleeping reader per request: an
// idle lane gets each request for one read() and answers it with one
// writev, with no readiness wait, no reactor and no empty read around it.
// While the lane sleeps it runs nothing else, so it sleeps only when it has
// no task of its own (the caller's judgement), never on the lane that
// watches for the termination signals, and wake() interrupts the sleep for
// a cancellation.
class SleepingReader {
 public:
  // Takes the channel of the blocking clone; replies to what was read here
  // go back through it.
  explicit SleepingReader(std::shared_ptr<ReplyChannel> channel);
  const std::shared_ptr<ReplyChannel>& channel() const { return channel_; }

  // On the lane's thread: one read() that returns with a request, when the
  // connection ends (ENODEV), or with EINTR when woken.
  ssize_t read(std::byte* buffer, std::size_t size);

  // From any thread: interrupts the read the lane sleeps in, if it sleeps.
  // A wake that comes just before the lane enters read() is lost, so the
  // caller repeats it until the lane's loop has ended.
  void wake();

 private:
  std::shared_ptr<ReplyChannel> channel_;
  std::atomic<bool> sleeping_ = false;
  std::atomic<pthread_t> thread_{};
};

// A reader's turn to watch the device for readiness (see read_device):
// the permit of the readers' one turn, and the descriptor in the reactor
// while the turn is held. pass() gives both up.
struct Watching {
  std::optional<runtime::PermitQueue::Permit> turn;
  std::optional<BorrowedDescriptor> descriptor;
  // Where this reader stands among those waiting for the turn.
  runtime::PermitQueue::Place place = runtime::PermitQueue::Place::InOrder;
  // The reader answered the request it read last itself, before this read:
  // a sleeper then stays awake a moment for the next one (see read_device).
  bool answered = false;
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
// With a `sleeper`, the holder of the turn (or the only reader) sleeps in
// its read() instead of waiting for readiness; when it has just answered a
// request (`watching.answered`), it first looks at the device for a moment
// without sleeping, for the next one.
boost::asio::awaitable<DeviceRead> read_device(const boost::asio::any_io_executor& executor, int fd,
                                               std::byte* buffer, std::size_t size, runtime::PermitQueue* watch_turn,
                                               Watching& watching, SleepingReader* sleeper = nullptr);

}  // namespace dravik::fuse
