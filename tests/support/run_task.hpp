// Runs one coroutine to its end on a small runtime of its own, for tests
// that drive asynchronous code from a plain test body.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace dravik::testing {

namespace detail {
template <typename T>
boost::asio::awaitable<int> store(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
  co_return 0;
}
}  // namespace detail

template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  runtime::Runtime runtime(2);
  std::optional<T> out;
  runtime.block_on(detail::store(std::move(task), out));
  return std::move(*out);
}

// The same, on a small runtime kept for all of a test's tasks, so that a
// task can be given its lane (the one it runs on) before it runs.
class TaskRunner {
 public:
  runtime::Lane& lane() { return runtime_.lane(0); }

  template <typename T>
  T operator()(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    runtime_.block_on(detail::store(std::move(task), out));
    return std::move(*out);
  }

 private:
  runtime::Runtime runtime_{2};
};

}  // namespace dravik::testing
