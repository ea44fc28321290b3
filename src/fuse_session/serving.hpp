// How requests reach the lanes, and the rules every part of it keeps.
//
// Each lane of the runtime (runtime/lane.hpp) takes the kernel's requests
// through a request source: the source waits for a request, decodes it
// where it lies and routes it (router.hpp); the request runs as a task on
// a lane, with a RequestContext that carries the lane and replies through
// the source. FuseSession picks the source each lane runs and knows nothing
// else of either kind:
//   - DeviceSource (device_source.hpp): reads /dev/fuse, each lane through
//     a clone of the session's descriptor;
//   - RingSource (ring_source.hpp): takes requests from the lane's io_uring,
//     one queue per CPU, the lane pinned to its queue's CPU.
// Over the ring, serve's own lane also runs a DeviceSource on the session's
// descriptor, for what the kernel still sends there (FORGET, BATCH_FORGET,
// INTERRUPT). A third way of taking requests is a third RequestSource.
//
// The rules (each has a test that fails when it is broken; the test's
// comment names the fault):
//
// 1. A reply goes back the way its request came. Through the device, on the
//    descriptor the request was read from: the kernel ends a request only
//    through the clone that read it. Over the ring, in the request's own
//    entry: its header area and payload, where the kernel reads it as the
//    entry is committed.
//
// 2. A lane sleeps in the kernel (a blocking read of its own clone, or
//    io_uring_enter on its own ring) only while no task runs on it (a
//    sleeping lane runs nothing, so its task would wait for the next
//    request to come), and never on serve's own lane, which watches for the
//    termination signals and, over the ring, reads the device. Whoever
//    hands work to a lane that may sleep wakes it (RequestSource::wake): a
//    large ring READ handed to another lane, and the session's stop.
//
// 3. Through the device, a source takes a permit of the session's one limit
//    of requests in flight before it reads, so that a request is only taken
//    from the kernel when a task can run it at once; and one lane at a time
//    watches the device (the watch turn), since the kernel wakes every
//    watcher of the connection for each request. Over the ring the kernel
//    has put the request in an entry already: its task waits for the permit.
//
// 4. A ring entry's commit runs on the lane whose ring submits it: the lane
//    that ran the request's task. A ring's submission queue has one writer,
//    its lane's thread, so a reply made on another thread is posted there.
//    The kernel takes a commit on any of the session's rings; the entry's
//    next request then comes on that ring.
//
// 5. A request stays on its lane from the kernel to its reply, with one
//    exception: a READ of 64 KiB or more that comes over the ring runs (and
//    is committed) on the other lanes in turn, so that one reader's
//    readahead, all queued on its CPU's ring, is received and copied by
//    many threads rather than one.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "fuse_session/session.hpp"
#include "runtime/lane.hpp"

namespace dravik::fuse {

class Router;

// Where a lane's requests come from.
class RequestSource {
 public:
  virtual ~RequestSource() = default;

  // The lane it serves, whose thread runs serve.
  virtual runtime::Lane& lane() const = 0;

  // Takes requests and routes them until the kernel ends the session
  // (success), taking a request fails (the error), or it is cancelled
  // (success, promptly: every wait in it ends at once, and a sleep in the
  // kernel with a wake).
  virtual boost::asio::awaitable<std::expected<void, SessionError>> serve(std::shared_ptr<Router> router) = 0;

  // From any thread: ends the lane's sleep in the kernel, if it sleeps
  // there, so that it runs what was handed to it. A wake that comes just
  // before the sleep may be lost where the source says so; the session's
  // stop repeats it until the loop has ended.
  virtual void wake() = 0;
};

}  // namespace dravik::fuse
