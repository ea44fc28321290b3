// The asynchronous runtime: one io_context run by one worker thread per
// CPU. main builds it, spawns the main task on it and blocks until that task
// yields the process status.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace dravik::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// Default worker count: one per available CPU.
unsigned default_worker_count();

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = default_worker_count());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }

  // Runs the task on the worker threads, blocks the calling thread until it
  // completes and returns what it yields. An exception escaping the task
  // yields 1 after a line on standard error.
  int block_on(asio::awaitable<int> task);

 private:
  asio::io_context context_;
  unsigned worker_threads_;
};

}  // namespace dravik::runtime
