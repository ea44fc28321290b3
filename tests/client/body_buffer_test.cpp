// The buffer a listing's body is collected in: its bytes survive every
// growth (each may move the mapping), and running out of room leaves it as
// it was.
#include "client/body_buffer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dravik::client {
namespace {

TEST(BodyBuffer, KeepsEveryByteAcrossGrowth) {
  BodyBuffer buffer;
  std::string expected;
  // Chunks of uneven sizes, 5 MiB in all: many doublings, some chunks
  // across a page boundary.
  for (std::size_t i = 0; expected.size() < (5u << 20); ++i) {
    std::string chunk(1 + (i * 7919) % 70000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(buffer.append(chunk.data(), chunk.size()));
    expected += chunk;
  }
  EXPECT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(buffer.view() == expected);

  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_TRUE(buffer.append("after", 5));
  EXPECT_EQ(buffer.view(), "after");
}

TEST(BodyBuffer, RoomThatCannotBeHadLeavesTheBytes) {
  BodyBuffer buffer;
  ASSERT_TRUE(buffer.append("kept", 4));
  EXPECT_FALSE(buffer.reserve(SIZE_MAX));
  EXPECT_FALSE(buffer.reserve(std::size_t{1} << 62));
  EXPECT_EQ(buffer.view(), "kept");
}

}  // namespace
}  // namespace dravik::client
