// The asynchronous runtime: lanes, one per worker thread (one per CPU). A
// lane is an io_context run by its own thread; what is started on a lane
// stays there, so the work of one request (its device read, its handler,
// its HTTP transfer, its reply) never hops to another thread. The one
// exception: a large READ that came over io_uring runs on another lane, so
// that one reader's readahead, all queued on its CPU's ring, spreads over
// the lanes, and is committed there too (see ring_transport.hpp). main builds
// the runtime, spawns the main task on the first lane and blocks until that
// task yields the process status.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace dravik::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// Default worker count: one per available CPU.
unsigned default_worker_count();

// The executors of every lane of the runtime that `executor` belongs to, in
// lane order; just `executor` itself when it is no runtime lane (an
// io_context a test runs on its own).
std::vector<Executor> lanes_of(const Executor& executor);

// The count of request tasks running on one lane, for the lane's own
// device reader to tell an idle lane from a busy one. It lives with the
// lane's io_context, which outlives every task run there, and is touched
// only on the lane's thread, so it needs no atomics.
class LaneLoad {
 public:
  // The lane's count (the lane of `executor`); looking it up takes a lock,
  // so a reader looks once and keeps it.
  static LaneLoad& of(const Executor& executor);
  std::size_t tasks = 0;

  // Counts one task for as long as it lives; none for a null load.
  class Hold {
   public:
    explicit Hold(LaneLoad* load) : load_(load) {
      if (load_) ++load_->tasks;
    }
    Hold(Hold&& other) noexcept : load_(std::exchange(other.load_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (load_) --load_->tasks;
    }

   private:
    LaneLoad* load_;
  };
};

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = default_worker_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first lane, where block_on runs its task.
  Executor executor() { return lanes_.front()->get_executor(); }
  std::vector<Executor> lanes() const;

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
  class Lane : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace dravik::runtime
