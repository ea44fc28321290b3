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

}  // namespace dravik::testing
