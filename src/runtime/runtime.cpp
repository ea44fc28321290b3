#include "runtime/runtime.hpp"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace dravik::runtime {

namespace {

// Present in every lane's io_context: the runtime's lanes, so that code
// running on one lane can start work on the others.
class LaneSet : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LaneSet(asio::execution_context& context) : service(context) {}
  // Set once, before any lane runs.
  void set(std::vector<Executor> lanes) { lanes_ = std::move(lanes); }
  const std::vector<Executor>& lanes() const { return lanes_; }

 private:
  void shutdown() override { lanes_.clear(); }
  std::vector<Executor> lanes_;
};

// Each lane's LaneLoad.
class LaneLoadService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LaneLoadService(asio::execution_context& context) : service(context) {}
  LaneLoad load;

 private:
  void shutdown() override {}
};

}  // namespace

LaneLoad& LaneLoad::of(const Executor& executor) {
  return asio::use_service<LaneLoadService>(asio::query(executor, asio::execution::context)).load;
}

unsigned default_worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::vector<Executor> lanes_of(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<LaneSet>(context)) return {executor};
  return asio::use_service<LaneSet>(context).lanes();
}

// Each lane's io_context is told it has one thread (hint 1): work posted
// from the lane's own thread goes to that thread's private queue and wakes
// nobody, so a request answered from the tree costs no thread wake-up.
Runtime::Runtime(unsigned worker_threads) {
  const unsigned count = worker_threads == 0 ? 1 : worker_threads;
  lanes_.reserve(count);
  for (unsigned i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>(1));
  const std::vector<Executor> executors = lanes();
  for (auto& lane : lanes_) asio::use_service<LaneSet>(*lane).set(executors);
}

Runtime::~Runtime() {
  for (auto& lane : lanes_) lane->stop();
  for (auto& lane : lanes_) lane->shutdown();
}

std::vector<Executor> Runtime::lanes() const {
  std::vector<Executor> executors;
  executors.reserve(lanes_.size());
  for (const auto& lane : lanes_) executors.push_back(lane->get_executor());
  return executors;
}

void Runtime::stop() {
  for (auto& lane : lanes_) lane->stop();
}

int Runtime::block_on(asio::awaitable<int> task) {
  for (auto& lane : lanes_) lane->restart();
  int status = 1;
  asio::co_spawn(*lanes_.front(), std::move(task), [&](std::exception_ptr error, int result) {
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
  workers.reserve(lanes_.size());
  for (auto& lane : lanes_) {
    workers.emplace_back([&context = *lane] {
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
