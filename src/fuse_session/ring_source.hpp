// Requests over io_uring (serving.hpp has the rules this keeps): the kernel
// keeps one queue per possible CPU and puts each request in a free entry of
// the queue of the CPU its process runs on; the reply and the wait for the
// next request are one submission.
//
// Each ring lane has one io_uring and serves the queues q with q % lanes
// equal to its place among the ring lanes (so, with a lane per CPU, exactly
// the queue of its own CPU), and its thread is pinned there: the kernel
// copies a request into its entry on the thread that submitted the entry,
// so the hand-over stays on one CPU. An entry is a header buffer and a
// payload buffer, registered once and reused for every request it carries.
// A request is decoded where the kernel put it (the header in the header
// area, its first argument beside it, the rest in the payload) and routed
// like any other (router.hpp); its RequestContext replies into the entry (a
// READ's bytes are received straight into the payload), and the lane
// commits it, which also fetches the entry's next request, gathered with
// its other commits into one system call. An idle lane makes that call
// wait, too: it sleeps in io_uring_enter until the next request (or a
// wake) comes, one system call per request. A lane with tasks of its own in
// flight waits through its reactor instead, which also watches their HTTP
// transfers.
//
// A large READ is the exception to staying on the lane: it runs on another
// lane in turn (its HTTP transfer, which writes into the entry's payload,
// and the commit, which the kernel accepts from any of the session's rings
// and which moves the entry to that ring until a request other than a large
// READ brings it home), so that one process's readahead is received, and
// copied into the page cache, by many threads rather than one.
//
// The kernel holds every request until every queue has an entry, and a
// REGISTER it refuses once it has looked at the connection turns the ring
// off for that connection, after which requests come through /dev/fuse
// again. So registration is checked whole: any refused REGISTER (whose
// failure the kernel reports at once; an accepted one completes only with
// its first request) makes the session send one more it is sure to refuse,
// close every ring and serve through the device.
//
// INIT, FORGET, BATCH_FORGET and INTERRUPT still come through /dev/fuse, and
// notifications are written there.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fuse_session/ring_queue.hpp"
#include "fuse_session/serving.hpp"
#include "fuse_session/session.hpp"

namespace dravik::fuse {

class RingSource;

// The kernel's count of queues: one per possible CPU (CPU ids from 0 to
// the highest possible one), whether online or not.
std::size_t ring_queue_count();

// Entries per queue by default. The kernel never moves a request to
// another CPU's queue, and a network filesystem's requests wait on the
// server, so every queue gets room for a large share of the session's
// limit of requests in flight (four times the limit over all queues, at
// most the limit itself per queue, never fewer than 8): processes crowded
// on a few CPUs do not wait in the kernel while the limit has room. An
// entry costs its kernel side and 288 bytes until it is used; its payload
// buffer's pages become resident only as requests and replies touch them.
std::size_t default_ring_depth(std::size_t queues);

// The rings of one session.
class Ring {
 public:
  // Creates the ring of every lane of `here`'s runtime (up to one per
  // queue) and the buffers of its entries, for the device descriptor
  // `device_fd` (which must outlive the ring); `here` is serve's lane. The
  // error says what could not be made.
  static std::expected<std::unique_ptr<Ring>, std::string> create(runtime::Lane& here, int device_fd,
                                                                  std::size_t queues, RingOptions options);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Call once INIT has been answered with the ring taken. Registers every
  // entry, each lane from its own thread. On failure (the text names the
  // queue and the kernel's error) the rings are closed and the kernel
  // serves the connection through the device.
  boost::asio::awaitable<std::expected<void, std::string>> register_entries();

  // Every ring holds `fd` open until the kernel has torn it down, which
  // after the program's death is once the connection has ended.
  std::expected<void, std::string> hold(int fd);

  // The source of each ring lane, once registered.
  std::vector<std::shared_ptr<RequestSource>> sources() const;
  std::size_t queue_count() const { return queues_; }
  std::size_t depth() const { return depth_; }

 private:
  Ring(std::vector<std::shared_ptr<RingSource>> lanes, std::size_t queues, std::size_t depth);

  std::vector<std::shared_ptr<RingSource>> lanes_;
  std::size_t queues_;
  std::size_t depth_;
  std::optional<std::size_t> refused_queue_;
};

}  // namespace dravik::fuse
