// The runtime that main blocks on until its task yields the process status.
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

namespace dravik::runtime {
namespace {

TEST(Runtime, BlockOnYieldsTheTaskStatus) {
  Runtime runtime(4);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

}  // namespace
}  // namespace dravik::runtime
