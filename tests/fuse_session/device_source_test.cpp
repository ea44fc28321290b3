// A lane's device source (device_source.hpp) against the kernel's side of
// a stand-in for /dev/fuse: two SOCK_SEQPACKET socket pairs stand for the
// lane's two clones of the connection, the one it watches through its
// reactor (non-blocking) and the one it sleeps on while it has no task of
// its own (blocking). The test plays the kernel on both and sees which one
// each reply comes back on, which the kernel requires to be the one the
// request was read from.
#include <linux/fuse.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fuse_session/device_source.hpp"
#include "fuse_session/fake_kernel.hpp"
#include "fuse_session/hello_filesystem.hpp"
#include "fuse_session/router.hpp"

namespace dravik::fuse {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
using fixtures::request;
namespace asio = boost::asio;

Bytes name_body(std::string_view name) {
  Bytes out(name.size() + 1);
  std::memcpy(out.data(), name.data(), name.size());
  return out;
}

// One clone as the kernel sees it: the socket pair's two ends.
struct Clone {
  explicit Clone(bool blocking) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0, pair), 0);
    kernel = pair[1];
    channel = std::make_shared<ReplyChannel>(pair[0]);
  }
  ~Clone() {
    if (kernel >= 0) ::close(kernel);
  }
  int kernel = -1;
  std::shared_ptr<ReplyChannel> channel;
};

class DeviceSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    // The sleeping read ends when its socket does; the watched one then
    // sees the cancellation.
    ::shutdown(sleeping_.kernel, SHUT_RDWR);
    ::shutdown(watched_.kernel, SHUT_RDWR);
    EXPECT_TRUE(runtime_.wait(10s)) << "the source did not end with its descriptors";
  }

  // Serves with one lane's source, on lane 1 of a runtime of two.
  void start() {
    runtime_.start([this]() -> asio::awaitable<void> {
      runtime::Lane& lane = runtime_.lane(1);
      auto source = std::make_shared<DeviceSource>(lane, watched_.channel, sleeping_.channel, nullptr,
                                                   runtime::PermitQueue::Place::InOrder,
                                                   std::vector<runtime::Lane*>{&lane});
      (void)co_await asio::co_spawn(lane.executor(), source->serve(router_), asio::use_awaitable);
    });
  }

  std::shared_ptr<fixtures::HelloFilesystem> filesystem_ = std::make_shared<fixtures::HelloFilesystem>();
  std::shared_ptr<Router> router_ = std::make_shared<Router>(filesystem_);
  Clone watched_{false};
  Clone sleeping_{true};
  std::shared_ptr<DeviceSource> source_;
  asio::cancellation_signal stop_;
  std::atomic<bool> ended_{false};
  fixtures::RuntimeThread runtime_{2};
};

// Rule 1: a reply goes back through the clone its request was read from.
// Fault it catches: answering a request read through the reactor on the
// sleeping clone (or the other way round); the kernel then finds no such
// request on that clone, and the one it waits for is never answered.
TEST_F(DeviceSourceTest, EachReplyGoesBackThroughTheCloneItsRequestWasReadFrom) {
  filesystem_->close_gate();
  start();
  // Idle, the lane sleeps on its blocking clone and reads this there.
  fixtures::send_to(sleeping_.kernel, request(FUSE_LOOKUP, 10, 1, name_body("late-1")));
  ASSERT_TRUE(fixtures::wait_until([&] { return filesystem_->in_flight() == 1; }, 10s));
  // With a task of its own it waits through its reactor, on the other.
  fixtures::send_to(watched_.kernel, request(FUSE_GETATTR, 12, 1));
  auto answered = fixtures::receive_from(watched_.kernel, 10s);
  ASSERT_TRUE(answered) << "no reply on the clone the GETATTR came through";
  EXPECT_EQ(answered->header.unique, 12u);
  EXPECT_EQ(answered->header.error, 0);
  filesystem_->open_gate();
  auto late = fixtures::receive_from(sleeping_.kernel, 10s);
  ASSERT_TRUE(late) << "no reply on the clone the LOOKUP came through";
  EXPECT_EQ(late->header.unique, 10u);
  EXPECT_EQ(late->header.error, -ENOENT);
  EXPECT_FALSE(fixtures::receive_from(watched_.kernel, 100ms)) << "a reply came back through the wrong clone";
}

// Rule 2: a lane sleeps in the kernel only while no task of its own runs.
// Fault it catches: sleeping in the blocking read while a task waits on the
// lane (here for a timer); the lane then runs nothing, and the task, with
// the process waiting for its answer, stays until another request comes.
TEST_F(DeviceSourceTest, ALaneWithATaskOfItsOwnDoesNotSleepInTheKernel) {
  start();
  fixtures::send_to(sleeping_.kernel, request(FUSE_LOOKUP, 20, 1, name_body("slow-1")));
  auto reply = fixtures::receive_from(sleeping_.kernel, 5s);
  ASSERT_TRUE(reply) << "the task's answer waited for the next request";
  EXPECT_EQ(reply->header.unique, 20u);
  EXPECT_EQ(reply->header.error, -ENOENT);
}

// Rule 2, its other half: a wake ends a lane's sleep in the kernel, so that
// the session's stop (a cancellation queued on the lane) runs. Fault it
// catches: a sleep that nothing but a request ends.
TEST_F(DeviceSourceTest, AWakeEndsTheSleepForACancellation) {
  runtime::Lane& lane = runtime_.lane(1);
  source_ = std::make_shared<DeviceSource>(lane, watched_.channel, sleeping_.channel, nullptr,
                                           runtime::PermitQueue::Place::InOrder, std::vector<runtime::Lane*>{&lane});
  runtime_.start([this]() -> asio::awaitable<void> {
    (void)co_await asio::co_spawn(runtime_.lane(1).executor(), source_->serve(router_),
                                  asio::bind_cancellation_slot(stop_.slot(), asio::use_awaitable));
    ended_ = true;
  });
  // A request answered first: the lane is known to be in its loop.
  fixtures::send_to(sleeping_.kernel, request(FUSE_GETATTR, 30, 1));
  ASSERT_TRUE(fixtures::receive_from(sleeping_.kernel, 5s));
  std::this_thread::sleep_for(50ms);  // past the moment it looks awake: asleep
  asio::post(lane.executor(), [this] { stop_.emit(asio::cancellation_type::all); });
  EXPECT_TRUE(fixtures::wait_until(
      [&] {
        source_->wake();
        return ended_.load();
      },
      5s))
      << "the lane slept on through its wake";
}

}  // namespace
}  // namespace dravik::fuse
