// The keeper of the helper's socket: the watcher at the socket's other end
// must see it close once the session ends in order, and once its owner is
// gone with nothing mounted any more; never while the owner lives, and no
// other descriptor of the owner may live on in the keeper.
#include "fuse_session/unmount_keeper.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace dravik::fuse {
namespace {

// What the watcher's end shows within `timeout_ms`: the other end closed
// (every copy of it), or still open.
bool closed_within(int watcher_end, int timeout_ms) {
  pollfd ready{watcher_end, POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) != 1) return false;
  char byte;
  return ::recv(watcher_end, &byte, 1, MSG_DONTWAIT) == 0;
}

class UnmountKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dravik-keeper-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours_ = pair[0];
    watcher_ = pair[1];
  }
  void TearDown() override {
    if (ours_ >= 0) ::close(ours_);
    ::close(watcher_);
    std::filesystem::remove_all(directory_);
  }

  std::filesystem::path directory_;
  int ours_ = -1;
  int watcher_ = -1;
};

TEST_F(UnmountKeeperTest, HoldsTheSocketUntilTheSessionReleasesIt) {
  auto keeper = UnmountKeeper::start(ours_, directory_);
  ASSERT_TRUE(keeper) << keeper.error();
  ::close(std::exchange(ours_, -1));
  EXPECT_FALSE(closed_within(watcher_, 200)) << "the keeper let go while its owner lives";
  keeper->release();
  EXPECT_TRUE(closed_within(watcher_, 5000)) << "the keeper held on after the release";
}

TEST_F(UnmountKeeperTest, LetsGoOnceItsOwnerIsGoneOverAPlainDirectory) {
  // The owner is a child that dies without releasing its keeper.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto keeper = UnmountKeeper::start(ours_, directory_);
    ::_exit(keeper ? 0 : 1);  // no release, no destructor
  }
  ::close(std::exchange(ours_, -1));
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the keeper did not start";
  EXPECT_TRUE(closed_within(watcher_, 5000)) << "the keeper outlived its owner with nothing mounted";
}

TEST_F(UnmountKeeperTest, KeepsNoOtherDescriptorOfItsOwner) {
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  auto keeper = UnmountKeeper::start(ours_, directory_);
  ASSERT_TRUE(keeper) << keeper.error();
  ::close(other[0]);
  EXPECT_TRUE(closed_within(other[1], 2000)) << "a descriptor of the owner lives on in the keeper";
  ::close(other[1]);
}

}  // namespace
}  // namespace dravik::fuse
