#include "runtime/runtime.hpp"

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

namespace dravik::runtime {

unsigned default_worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The hint 1 keeps the scheduler's locking but makes work posted from a
// worker run on that worker instead of waking an idle one for it. A kernel
// request that is answered from the tree then costs no thread wake-up at
// all, which halves the time of a lookup. Readiness of the device and of
// the HTTP sockets is taken by the worker waiting in the reactor, which
// runs what became ready itself; every such step is short (a read, a copy,
// a reply), and none of them waits on anything while serving.
Runtime::Runtime(unsigned worker_threads) : context_(1), worker_threads_(worker_threads == 0 ? 1 : worker_threads) {}

int Runtime::block_on(asio::awaitable<int> task) {
  int status = 1;
  asio::co_spawn(context_, std::move(task), [&](std::exception_ptr error, int result) {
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
    context_.stop();
  });
  std::vector<std::thread> workers;
  workers.reserve(worker_threads_);
  for (unsigned i = 0; i < worker_threads_; ++i) workers.emplace_back([this] { context_.run(); });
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
