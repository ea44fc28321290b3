// The ring's request sources (ring_source.hpp) on a recorded ring
// (recorded_ring.hpp): two lanes, two queues of two entries, and the test
// as the kernel, putting into an entry the bytes the kernel put there in a
// real session. Each reply must be written into its own entry and committed
// on the ring of the lane that ran it, with the entry's commit id; a READ's
// bytes must be written straight into the entry's payload.
#include <linux/fuse.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fuse_session/hello_filesystem.hpp"
#include "fuse_session/recorded_ring.hpp"
#include "fuse_session/ring_source.hpp"
#include "fuse_session/router.hpp"

namespace dravik::fuse {
namespace {

using namespace std::chrono_literals;
using fixtures::RecordedRequest;
using fixtures::RecordedRing;
namespace asio = boost::asio;

constexpr std::uint64_t kCommitId = 7001;

// The first recorded request whose name starts so.
RecordedRequest recorded(const std::vector<RecordedRequest>& recording, std::string_view name) {
  for (const auto& request : recording) {
    if (request.name.starts_with(name)) return request;
  }
  ADD_FAILURE() << "nothing recorded as " << name;
  return {};
}

// The same LOOKUP for another name.
RecordedRequest looking_up(RecordedRequest request, std::string_view name) {
  request.payload.assign(reinterpret_cast<const std::byte*>(name.data()),
                         reinterpret_cast<const std::byte*>(name.data()) + name.size());
  request.payload.push_back(std::byte{0});
  fuse_in_header in;
  std::memcpy(&in, request.header.in_out, sizeof in);
  in.len = static_cast<std::uint32_t>(sizeof in + request.payload.size());
  std::memcpy(request.header.in_out, &in, sizeof in);
  return request;
}

// The same READ, of `size` bytes.
RecordedRequest reading(RecordedRequest request, std::uint32_t size) {
  std::memcpy(request.header.op_in + offsetof(fuse_read_in, size), &size, sizeof size);
  return request;
}

std::uint64_t unique_of(const RecordedRequest& request) {
  fuse_in_header in;
  std::memcpy(&in, request.header.in_out, sizeof in);
  return in.unique;
}

class RingSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_ = fixtures::read_recording(std::string(DRAVIK_SOURCE_DIR) + "/tests/fuse_session/ring_recording.txt");
    ASSERT_FALSE(recording_.empty());
    RingOptions options{.depth = 2};
    options.make_queue = [this](int, unsigned, unsigned) -> std::expected<std::unique_ptr<RingQueue>, std::string> {
      auto ring = std::make_unique<RecordedRing>();
      rings_.push_back(ring.get());
      return ring;
    };
    // Lane 0 is serve's own (it never sleeps), lane 1 sleeps when idle.
    runtime_.start([this, options]() -> asio::awaitable<void> {
      auto ring = Ring::create(runtime_.lane(0), -1, 2, options);
      if (!ring) co_return;
      ring_ = std::move(*ring);
      if (!(co_await ring_->register_entries())) co_return;
      sources_ = ring_->sources();
      for (std::size_t i = 0; i < 2; ++i) {
        asio::co_spawn(sources_[i]->lane().executor(), sources_[i]->serve(router_),
                       asio::bind_cancellation_slot(stop_[i].slot(), [this](std::exception_ptr, auto) { ++ended_; }));
      }
      started_ = true;
      while (ended_ < 2) co_await fixtures::sleep_for(2ms);
    });
    ASSERT_TRUE(fixtures::wait_until([&] { return started_.load(); }, 10s)) << "the ring did not come up";
  }

  void TearDown() override {
    for (std::size_t i = 0; i < 2; ++i) {
      asio::post(sources_[i]->lane().executor(), [this, i] { stop_[i].emit(asio::cancellation_type::all); });
    }
    EXPECT_TRUE(fixtures::wait_until(
        [&] {
          for (auto& source : sources_) source->wake();
          return runtime_.wait(5ms);
        },
        10s))
        << "a source did not end";
  }

  // Entry `n` of queue `queue` (lane `queue` registered it).
  RecordedRing::Command entry(std::size_t queue, std::size_t n) {
    auto registered = rings_.at(queue)->registered();
    EXPECT_GT(registered.size(), n);
    return registered.at(n);
  }
  static const fuse_out_header& out_header(const RecordedRing::Command& entry) {
    return *reinterpret_cast<const fuse_out_header*>(
        static_cast<const ring_abi::RequestHeaderArea*>(entry.buffers[0].iov_base)->in_out);
  }
  static std::uint32_t reply_size(const RecordedRing::Command& entry) {
    return static_cast<const ring_abi::RequestHeaderArea*>(entry.buffers[0].iov_base)->ring_ent_in_out.payload_sz;
  }
  static const std::byte* payload(const RecordedRing::Command& entry) {
    return static_cast<const std::byte*>(entry.buffers[1].iov_base);
  }

  std::vector<RecordedRequest> recording_;
  std::vector<RecordedRing*> rings_;  // lane order
  std::unique_ptr<Ring> ring_;
  std::vector<std::shared_ptr<RequestSource>> sources_;
  asio::cancellation_signal stop_[2];
  std::atomic<bool> started_{false};
  std::atomic<int> ended_{0};
  std::shared_ptr<fixtures::HelloFilesystem> filesystem_ = std::make_shared<fixtures::HelloFilesystem>();
  std::shared_ptr<Router> router_ = std::make_shared<Router>(filesystem_);
  fixtures::RuntimeThread runtime_{2};
};

// Rule 1: each reply is written into the request's own entry (its header
// area and payload) and committed with the entry's commit id and queue.
// Every recorded request is decoded where the kernel put it, the LOOKUP's
// name in the payload and the GETXATTR's arguments in both places.
TEST_F(RingSourceTest, EachRecordedRequestIsAnsweredInItsOwnEntry) {
  struct Case {
    std::string_view recorded;
    int error;
    std::size_t size;  // bytes of the reply in the payload
  };
  const Case cases[] = {
      {"stat:Lookup", 0, sizeof(fuse_entry_out)},  {"stat:Getattr", 0, sizeof(fuse_attr_out)},
      {"ls:Opendir", 0, sizeof(fuse_open_out)},    {"ls:Releasedir", 0, 0},
      {"stat:Unhandled52", -ENOSYS, 0},             {"getxattr:Unhandled22", -ENOSYS, 0},
  };
  std::size_t commits = 0;
  for (const auto& c : cases) {
    const RecordedRequest request = recorded(recording_, c.recorded);
    const auto target = entry(1, 0);
    rings_[1]->deliver(target, request, kCommitId + commits);
    ASSERT_TRUE(rings_[1]->wait_for_commits(++commits, 5s)) << c.recorded << ": no commit";
    const auto commit = rings_[1]->commits().back();
    EXPECT_EQ(commit.user_data, target.user_data) << c.recorded;
    EXPECT_EQ(commit.commit_id, kCommitId + commits - 1) << c.recorded;
    EXPECT_EQ(commit.qid, target.qid) << c.recorded;
    EXPECT_EQ(out_header(target).unique, unique_of(request)) << c.recorded;
    EXPECT_EQ(out_header(target).error, c.error) << c.recorded;
    if (c.error == 0) {
      EXPECT_EQ(reply_size(target), c.size) << c.recorded;
    }
  }
  fuse_entry_out looked_up;
  rings_[1]->deliver(entry(1, 1), recorded(recording_, "stat:Lookup"), kCommitId);
  ASSERT_TRUE(rings_[1]->wait_for_commits(++commits, 5s));
  std::memcpy(&looked_up, payload(entry(1, 1)), sizeof looked_up);
  EXPECT_EQ(looked_up.nodeid, 2u) << "the name in the payload was not \"hello\"";
}

// A READ's bytes are received straight into the entry's payload: the
// filesystem is given the payload itself to write into, and nothing is
// copied there afterwards.
TEST_F(RingSourceTest, AReadIsWrittenStraightIntoTheEntrysPayload) {
  const auto target = entry(1, 0);
  rings_[1]->deliver(target, recorded(recording_, "cat:Read"), kCommitId);
  ASSERT_TRUE(rings_[1]->wait_for_commits(1, 5s));
  EXPECT_EQ(out_header(target).error, 0);
  ASSERT_EQ(reply_size(target), 5u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(payload(target)), 5), "world");
  ASSERT_EQ(filesystem_->read_buffers().size(), 1u);
  EXPECT_EQ(filesystem_->read_buffers()[0], payload(target));
}

// Rules 2 and 4: a READ of 64 KiB or more from lane 0's queue runs on the
// other lane, asleep in the kernel when it comes, and is committed on that
// lane's ring, from that lane's thread. Faults they catch: handing the task
// over without waking the lane (it sleeps on, the reader with it); and
// committing on the entry's home ring from the other lane's thread (two
// threads writing one submission queue).
TEST_F(RingSourceTest, ALargeReadRunsAndIsCommittedOnAnotherLaneWokenForIt) {
  ASSERT_TRUE(rings_[1]->wait_until_asleep(5s)) << "the idle lane did not sleep in its submission";
  const auto target = entry(0, 0);
  rings_[0]->deliver(target, reading(recorded(recording_, "cat:Read"), 128 * 1024), kCommitId);
  ASSERT_TRUE(rings_[1]->wait_for_commits(1, 5s)) << "no commit on the lane it was handed to";
  const auto commit = rings_[1]->commits().back();
  EXPECT_EQ(commit.user_data, target.user_data);
  EXPECT_EQ(commit.qid, 0u) << "the entry's queue";
  EXPECT_EQ(commit.commit_id, kCommitId);
  EXPECT_TRUE(rings_[0]->commits().empty()) << "committed on the entry's home ring";
  // Lane 1 registered its entries from its own thread.
  EXPECT_EQ(commit.thread, entry(1, 0).thread) << "committed from another thread than the ring's lane";
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(payload(target)), reply_size(target)), "world");
}

// Rule 2: a ring lane sleeps in its submission only while no task of its
// own runs. Fault it catches: sleeping while a task waits on the lane (for
// a timer, here); its commit then waits for the next request.
TEST_F(RingSourceTest, ALaneWithATaskOfItsOwnDoesNotSleepInTheKernel) {
  const auto target = entry(1, 0);
  rings_[1]->deliver(target, looking_up(recorded(recording_, "stat:Lookup"), "slow-1"), kCommitId);
  ASSERT_TRUE(rings_[1]->wait_for_commits(1, 5s)) << "the task's answer waited for the next request";
  EXPECT_EQ(out_header(target).error, -ENOENT);
}

}  // namespace
}  // namespace dravik::fuse
