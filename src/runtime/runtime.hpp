// The asynchronous runtime: lanes, one per worker thread (one per CPU). A
// lane is an io_context run by its own thread, and the Lane object kept
// with it (lane.hpp); what is started on a lane stays there, so the work of
// one request (its read from the kernel, its handler, its HTTP transfer,
// its reply) never hops to another thread. The one exception: a large READ
// that came over io_uring runs on another lane, so that one reader's
// readahead, all queued on its CPU's ring, spreads over the lanes, and is
// committed there too (see fuse_session/serving.hpp). main builds the
// runtime, spawns the main task on the first lane and blocks until that
// task yields the process status.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/lane.hpp"

namespace dravik::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// Default worker count: one per available CPU.
unsigned default_worker_count();

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = default_worker_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first lane, where block_on runs its task.
  Executor executor() { return loops_.front()->get_executor(); }
  std::vector<Executor> lanes() const;
  // Lane `index`'s object.
  Lane& lane(std::size_t index) { return *lane_objects_.at(index); }

  // Runs the task on the first lane while every lane's thread runs, blocks
  // the calling thread until the task completes and returns what it
  // yields. An exception escaping the task yields 1 after a line on
  // standard error.
  int block_on(asio::awaitable<int> task);

  // Makes every lane's thread return (for a test that gives up waiting).
  void stop();

 private:
  // An io_context whose services can be shut down before it is destroyed.
  // Handlers still queued on one lane may own objects bound to another
  // lane (a timer, a socket); destroying the lanes one by one would let
  // such a handler, dropped by a later lane, touch an earlier lane that is
  // already gone. Shutting every lane down first drops all queued handlers
  // while every lane's services still exist.
  class EventLoop : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<Lane*> lane_objects_;
};

}  // namespace dravik::runtime
