// Interrupts: which processes count as being killed, and what an INTERRUPT
// does to the request it names, played against a stand-in for the device.
#include "fuse_session/interrupts.hpp"

#include <linux/fuse.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fuse_session/fake_kernel.hpp"
#include "fuse_session/hello_filesystem.hpp"
#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"

namespace dravik::fuse {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
namespace asio = boost::asio;

// ------------------------------------------------------------ /proc status

std::string status_with(std::string_view sigpnd, std::string_view shdpnd, std::string_view sigblk = "0000000000000000") {
  return fmt::format(
      "Name:\tcat\nState:\tD (disk sleep)\nTgid:\t4242\nPid:\t4243\nThreads:\t2\n"
      "SigQ:\t1/63383\nSigPnd:\t{}\nShdPnd:\t{}\nSigBlk:\t{}\nSigIgn:\t0000000000000000\n"
      "SigCgt:\t0000000000000000\nCapInh:\t0000000000000000\n",
      sigpnd, shdpnd, sigblk);
}

// The masks are hexadecimal with bit n-1 standing for signal n: SIGKILL (9) is 0x100, SIGUSR1 (10)
// is 0x200 and SIGINT (2) is 0x2. The 0x300 case therefore has SIGUSR1 and SIGKILL pending
// together, and must still count as dying.
TEST(FatalSignalPending, IsSigkillPendingForTheThreadOrItsGroup) {
  struct Case {
    std::string name;
    std::string status;
    bool dying;
  };
  const Case cases[] = {
      {"killed: every thread has SIGKILL", status_with("0000000000000100", "0000000000000000"), true},
      {"killed: queued for the group", status_with("0000000000000000", "0000000000000100"), true},
      {"killed after SIGUSR1", status_with("0000000000000100", "0000000000000300"), true},
      {"SIGUSR1 only", status_with("0000000000000200", "0000000000000200"), false},
      {"SIGINT only", status_with("0000000000000002", "0000000000000000"), false},
      {"nothing pending", status_with("0000000000000000", "0000000000000000"), false},
      {"the blocked mask is no pending one", status_with("0000000000000000", "0000000000000000", "0000000000000100"),
       false},
      {"no signal lines", "Name:\tcat\nState:\tR (running)\n", false},
      {"not hex", "SigPnd:\tzz\nShdPnd:\t\n", false},
      {"a longer name is another field", "SigPndX:\t0000000000000100\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fatal_signal_pending(c.status), c.dying) << c.name;
}

// A process whose state cannot be found counts as not dying, so its request goes on waiting
// instead of being ended on a guess.
TEST(ProcessDying, NeverForALiveProcessOrOneThatCannotBeNamed) {
  EXPECT_FALSE(process_dying(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_dying(static_cast<std::uint32_t>(::gettid())));
  EXPECT_FALSE(process_dying(0));
  EXPECT_FALSE(process_dying(0x7ffffffe));  // above any pid_max
}

// ------------------------------------------------------------ INTERRUPT

TEST(DecodeInterrupt, NamesTheInterruptedRequest) {
  fuse_interrupt_in in{};
  in.unique = 0x123456789abcull;
  Bytes body(sizeof in);
  std::memcpy(body.data(), &in, sizeof in);
  auto named = decode_interrupt(body);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, 0x123456789abcull);
  // The body is a single 64-bit unique, so seven bytes are one too few.
  body.resize(7);
  auto shorter = decode_interrupt(body);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().kind, DecodeError::Kind::TruncatedBody);
}

// ------------------------------------------------------------- registry

constexpr std::uint32_t kReaderPid = 4242;

// The body names the request to interrupt, while the header carries the INTERRUPT's own number.
// For request 10 the body holds 10 and the header 11, so tests use even numbers for their
// requests.
Bytes interrupt_request(std::uint64_t unique) {
  fuse_interrupt_in in{};
  in.unique = unique;
  Bytes body(sizeof in);
  std::memcpy(body.data(), &in, sizeof in);
  // The kernel marks an INTERRUPT's own unique with the low bit.
  return fixtures::request(FUSE_INTERRUPT, unique | 1, 0, body);
}

// What became of a request task that waits as if on a server that never
// answers, then answers itself.
struct Outcome {
  std::atomic<bool> attached{false};
  std::atomic<bool> aborted{false};  // its wait ended with operation_aborted
  std::atomic<bool> done{false};
  // Not atomic itself: the task writes it before it stores done, and the test reads it only after
  // seeing done true, which orders the two.
  std::optional<RequestContext::Result> own_reply;  // set before done
};

// The channel and the tracked request are held by value in the coroutine's frame. The outcome is
// only a reference, so the test must keep it alive until the task has ended.
asio::awaitable<void> waiting_task(std::shared_ptr<ReplyChannel> channel, std::shared_ptr<TrackedRequest> tracked,
                                   std::uint64_t unique, Outcome& outcome) {
  RequestContext context(channel, unique);
  const auto attached = tracked->attach(context);
  // Set after attach, so a test that has seen it knows its INTERRUPT will meet a request that is
  // already attached.
  outcome.attached = true;
  try {
    // One hour is far longer than the 60 seconds the threads run, so in a test only cancellation
    // can end this wait.
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    co_await never.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& error) {
    // Nothing may be awaited after this point without care: by default Asio makes a later co_await
    // in a cancelled coroutine throw again. The reply below is a plain call.
    outcome.aborted = error.code() == asio::error::operation_aborted;
  }
  // Tried even after an interrupt has answered for the task, to show that the late answer is
  // refused and does not reach the kernel.
  outcome.own_reply = context.reply_error(EIO);
  outcome.done = true;
}

class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    channel_ = std::make_shared<ReplyChannel>(pair[0]);
    kernel_ = pair[1];
    // The work guard keeps run_for from returning while there is nothing to do, so the threads can
    // start before any task exists. The 60 seconds bound a test that hangs.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { context_.run_for(60s); });
  }

  void TearDown() override {
    // Tasks still waiting end with the io_context.
    work_.reset();
    // Dropping the work guard is not enough, as a task on its one-hour timer still counts as work.
    // Stopping makes each run_for return, so the joins finish, and only then is the socket closed.
    context_.stop();
    for (auto& thread : threads_) thread.join();
    ::close(kernel_);
  }

  // Runs a waiting task for the request, as the serve loop would.
  void start(std::uint64_t unique, Outcome& outcome) {
    // Each request gets its own strand, so handlers that run through it do not overlap although
    // four threads serve the context.
    auto tracked = registry_->track(unique, kReaderPid, asio::make_strand(context_));
    // Called before the task is spawned, since another thread may run it and reach attach at once.
    tracked->publish_on_attach();
    asio::co_spawn(tracked->executor(), waiting_task(channel_, tracked, unique, outcome), tracked->completion());
  }

  std::optional<fixtures::Reply> receive(std::chrono::milliseconds timeout = 5s) {
    return fixtures::receive_from(kernel_, timeout);
  }

  // Checks the whole sequence: the kernel gets EINTR for this request, the task's wait is
  // cancelled, the task's own EIO is refused as AlreadyReplied, and nothing more arrives within
  // 100 ms.
  void expect_eintr_for(std::uint64_t unique, Outcome& outcome) {
    auto reply = receive();
    ASSERT_TRUE(reply) << "no answer to request " << unique;
    EXPECT_EQ(reply->header.unique, unique);
    EXPECT_EQ(reply->header.error, -EINTR);
    ASSERT_TRUE(fixtures::wait_until([&] { return outcome.done.load(); }, 5s));
    EXPECT_TRUE(outcome.aborted) << "the task's wait was not cancelled";
    ASSERT_TRUE(outcome.own_reply);
    EXPECT_EQ(*outcome.own_reply, std::unexpected(make_error_code(ReplyFailure::AlreadyReplied)));
    EXPECT_FALSE(receive(100ms)) << "a second answer reached the kernel";
  }

  // Atomic because the registry's predicate may read it on a context thread while the test changes
  // it. The predicate holds for kReaderPid alone, so a request tracked under another pid would not
  // be ended.
  std::atomic<bool> dying_{true};
  std::shared_ptr<InterruptRegistry> registry_ = std::make_shared<InterruptRegistry>(
      [this](std::uint32_t pid) { return pid == kReaderPid && dying_.load(); });
  // Declared after registry_, so it is destroyed first: the frames of tasks that never finished go
  // away with it while the registry still exists.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
  std::shared_ptr<ReplyChannel> channel_;
  int kernel_ = -1;
};

TEST_F(Interrupts, AWaitingRequestOfAKilledProcessIsAnsweredEintrOnceAndItsTaskCancelled) {
  Outcome outcome;
  start(10, outcome);
  ASSERT_TRUE(fixtures::wait_until([&] { return outcome.attached.load(); }, 5s));
  registry_->interrupt(interrupt_request(10));
  expect_eintr_for(10, outcome);
}

TEST_F(Interrupts, AnInterruptThatOvertakesItsRequestIsActedOnWhenTheRequestStarts) {
  Outcome outcome;
  // Nothing is tracked under 20 yet, so the registry has to remember the number until start tracks
  // and attaches the request.
  registry_->interrupt(interrupt_request(20));
  start(20, outcome);
  expect_eintr_for(20, outcome);
}

TEST_F(Interrupts, AProcessThatIsNotBeingKilledKeepsWaitingUntilItIs) {
  // Cleared before the INTERRUPT arrives, so the first look at the process finds it alive. Since
  // no second INTERRUPT follows, the answer at the end can only come if the registry looks at the
  // process again by itself.
  dying_ = false;
  Outcome outcome;
  start(30, outcome);
  ASSERT_TRUE(fixtures::wait_until([&] { return outcome.attached.load(); }, 5s));
  registry_->interrupt(interrupt_request(30));
  EXPECT_FALSE(receive(300ms)) << "a process that only got a signal saw its request end";
  EXPECT_FALSE(outcome.done);
  // The kernel sends no second INTERRUPT once the process is killed.
  dying_ = true;
  expect_eintr_for(30, outcome);
}

TEST_F(Interrupts, InterruptsOfRequestsNotInFlightChangeNothing) {
  // Answered and ended before its INTERRUPT was read.
  Outcome answered;
  {
    auto tracked = registry_->track(40, kReaderPid, asio::make_strand(context_));
    tracked->publish_on_attach();
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame. A captured variable would be lost with the temporary lambda at the end of
    // this statement.
    asio::co_spawn(
        tracked->executor(),
        [](std::shared_ptr<ReplyChannel> channel, std::shared_ptr<TrackedRequest> tracked,
           Outcome& outcome) -> asio::awaitable<void> {
          RequestContext context(channel, 40);
          const auto attached = tracked->attach(context);
          outcome.own_reply = context.reply_error(ENOENT);
          outcome.done = true;
          co_return;
        }(channel_, tracked, answered),
        tracked->completion());
  }
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.error, -ENOENT);
  ASSERT_TRUE(fixtures::wait_until([&] { return answered.done.load(); }, 5s));
  // done is stored just before the coroutine ends, so this INTERRUPT may find the task finishing
  // or already gone. In both cases a second answer must not appear.
  registry_->interrupt(interrupt_request(40));
  // Never seen at all, a malformed one, and many more than are remembered.
  registry_->interrupt(interrupt_request(41));
  // Three bytes cannot hold the 64-bit unique, so this message names no request and has to be
  // dropped without harm.
  registry_->interrupt(fixtures::request(FUSE_INTERRUPT, 43, 0, Bytes(3)));
  // Sends 1000 INTERRUPTs, for the even numbers 1000 to 2998, none of which belongs to a request
  // in this test.
  for (std::uint64_t unique = 1000; unique < 3000; unique += 2) registry_->interrupt(interrupt_request(unique));

  // A request in flight meanwhile is left alone, and later ones still
  // answer to their own INTERRUPT.
  Outcome waiting;
  start(50, waiting);
  ASSERT_TRUE(fixtures::wait_until([&] { return waiting.attached.load(); }, 5s));
  // The silence covers two things: request 50 was not ended by an INTERRUPT meant for another, and
  // none of the stray ones got a reply of its own on the shared socket.
  EXPECT_FALSE(receive(200ms));
  EXPECT_FALSE(waiting.done);
  // After the flood, a request's own INTERRUPT must still find it.
  registry_->interrupt(interrupt_request(50));
  expect_eintr_for(50, waiting);
}

}  // namespace
}  // namespace dravik::fuse
