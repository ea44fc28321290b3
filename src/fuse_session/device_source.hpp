// Requests read from /dev/fuse (serving.hpp has the rules this keeps).
//
// Each lane reads a descriptor of its own, a clone of the session's made
// with FUSE_DEV_IOC_CLONE (every clone reads from the connection's one
// queue), into its own large buffer (the kernel refuses smaller reads), and
// replies on that descriptor. Readers that find the device empty take turns
// to watch it: only the holder of the one watch turn waits for readiness,
// since the kernel wakes every descriptor watched on each request. An idle
// lane keeps the turn, so that one reader at a time costs no hand-over
// between threads; a lane with tasks of its own in flight passes it on.
//
// A lane with no task of its own sleeps in the kernel instead of its
// reactor: a blocking read of a second clone, of which the kernel wakes one
// per request, so that an idle lane gets each request for one read() and
// answers it with one writev. Before it sleeps, a lane that has just
// answered a request itself looks at the device for the next one a moment
// (its idle policy says how long), since a process that works through a
// tree asks again within microseconds and an awake reader takes it at once.
// Serve's own lane has no second clone: it never sleeps (it watches the
// termination signals), waits last for the turn and gives it up whenever
// another lane asks.
//
// Where cloning fails (an old kernel, a stand-in for the device in tests),
// one source reads for every lane and runs its requests on all of them in
// turn.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fuse_session/borrowed_descriptor.hpp"
#include "fuse_session/reply_channel.hpp"
#include "fuse_session/serving.hpp"
#include "runtime/permit_queue.hpp"

namespace dravik::fuse {

// One read of the device: waits while it is empty, skips requests the
// kernel withdrew before they were read (ENOENT) and interrupted reads, and
// says how reading ended otherwise.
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
  bool slept = false;  // read while asleep, from the sleeping clone (and answered there)
  bool awake = false;  // read while looking for it awake, before a sleep
};

// One request from the non-blocking descriptor, waiting through the
// executor's reactor while there is none: INIT's read.
boost::asio::awaitable<DeviceRead> read_one(const boost::asio::any_io_executor& executor, int fd, std::byte* buffer,
                                            std::size_t size);

class DeviceSource final : public RequestSource {
 public:
  // The sources of a session served through the device: one per lane of
  // `here`'s runtime, serve's lane `here` reading the session's descriptor
  // and every other lane clones of it, kept in `clones` (closed with the
  // session).
  static std::vector<std::unique_ptr<RequestSource>> for_lanes(runtime::Lane& here,
                                                               const std::shared_ptr<ReplyChannel>& session,
                                                               std::vector<std::shared_ptr<ReplyChannel>>& clones);
  // The one source beside the ring: serve's lane reading the session's
  // descriptor for what the kernel still sends through it.
  static std::unique_ptr<RequestSource> beside_ring(runtime::Lane& here, std::shared_ptr<ReplyChannel> session);

  // `channel` is read without blocking and replied to; `sleeping`, a
  // blocking clone, is read while the lane has no task (none: never
  // sleeps); readers that share the connection share `watch_turn`, where
  // this one stands at `place`; its requests run on `task_lanes` in turn.
  DeviceSource(runtime::Lane& lane, std::shared_ptr<ReplyChannel> channel, std::shared_ptr<ReplyChannel> sleeping,
               std::shared_ptr<runtime::PermitQueue> watch_turn, runtime::PermitQueue::Place place,
               std::vector<runtime::Lane*> task_lanes);
  ~DeviceSource() override;

  runtime::Lane& lane() const override { return lane_; }
  boost::asio::awaitable<std::expected<void, SessionError>> serve(std::shared_ptr<Router> router) override;
  // A signal that interrupts the sleeping read. One sent just before the
  // read begins is lost: the caller repeats it.
  void wake() override;

 private:
  // The reader policy: how this lane waits for its next request (look
  // awake, sleep in the kernel, or watch through the reactor with the turn).
  boost::asio::awaitable<DeviceRead> take(std::byte* buffer, std::size_t size);
  ssize_t sleep_in_read(std::byte* buffer, std::size_t size);
  void pass_turn();

  runtime::Lane& lane_;
  const std::shared_ptr<ReplyChannel> channel_;
  const std::shared_ptr<ReplyChannel> sleeping_;
  const std::shared_ptr<runtime::PermitQueue> watch_turn_;
  const runtime::PermitQueue::Place place_;
  const std::vector<runtime::Lane*> task_lanes_;
  std::size_t next_lane_ = 0;
  // The watch turn, while held, and the descriptor in the reactor with it.
  std::optional<runtime::PermitQueue::Permit> turn_;
  std::optional<BorrowedDescriptor> registered_;
  // The lane answered the request it read last itself, with no task left.
  bool answered_ = false;
  // While in the sleeping read: the thread to signal.
  std::atomic<bool> asleep_ = false;
  std::atomic<pthread_t> thread_{};
};

}  // namespace dravik::fuse
