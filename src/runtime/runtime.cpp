#include "runtime/runtime.hpp"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace dravik::runtime {

unsigned default_worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Each lane's io_context is told it has one thread (hint 1): work posted
// from the lane's own thread goes to that thread's private queue and wakes
// nobody, so a request answered from the tree costs no thread wake-up.
Runtime::Runtime(unsigned worker_threads) {
  const unsigned count = worker_threads == 0 ? 1 : worker_threads;
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>(1));
  lane_objects_ = make_lanes(lanes());
}

Runtime::~Runtime() {
  for (auto& loop : loops_) loop->stop();
  for (auto& loop : loops_) loop->shutdown();
}

std::vector<Executor> Runtime::lanes() const {
  std::vector<Executor> executors;
  executors.reserve(loops_.size());
  for (const auto& loop : loops_) executors.push_back(loop->get_executor());
  return executors;
}

void Runtime::stop() {
  for (auto& loop : loops_) loop->stop();
}

int Runtime::block_on(asio::awaitable<int> task) {
  for (auto& loop : loops_) loop->restart();
  int status = 1;
  asio::co_spawn(*loops_.front(), std::move(task), [&](std::exception_ptr error, int result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "Error: unknown failure\n");
      }
      status = 1;
    } else {
      status = result;
    }
    stop();
  });
  std::vector<std::thread> workers;
  workers.reserve(loops_.size());
  for (auto& loop : loops_) {
    workers.emplace_back([&context = *loop] {
      // A lane with nothing to do yet waits for work instead of returning.
      auto busy = asio::make_work_guard(context);
      context.run();
    });
  }
  for (auto& worker : workers) worker.join();
  return status;
}

}  // namespace dravik::runtime

#include <unistd.h>

#include "runtime/exit_status.hpp"

namespace dravik {

void exit_now(ExitStatus status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(static_cast<int>(status));
}

}  // namespace dravik
