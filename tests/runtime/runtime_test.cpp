// The runtime that main blocks on until its task yields the process status.
#include "runtime/runtime.hpp"

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace dravik::runtime {
namespace {

TEST(Runtime, BlockOnYieldsTheTaskStatus) {
  Runtime runtime(4);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

// A task may end while handlers it posted to other lanes have not run; they
// are dropped when the runtime goes, and what they own may be bound to
// another lane. Here a handler left on the last lane owns the only
// reference to a timer of the first lane: dropping it must not touch a lane
// already destroyed (the sanitizer build reports it if it does).
TEST(Runtime, HandlersLeftOnALaneMayOwnObjectsOfAnotherLane) {
  auto runtime = std::make_unique<Runtime>(3);
  EXPECT_EQ(runtime->block_on([]() -> asio::awaitable<int> { co_return 0; }()), 0);
  const auto lanes = runtime->lanes();
  auto timer = std::make_shared<asio::steady_timer>(lanes.front(), asio::steady_timer::time_point::max());
  // The lanes have stopped: this handler never runs.
  asio::post(lanes.back(), [timer = std::move(timer)] { timer->cancel(); });
  runtime.reset();
}

}  // namespace
}  // namespace dravik::runtime
