// The serve loop against a stand-in for /dev/fuse: a SOCK_SEQPACKET socket
// pair keeps each request and each reply one message, as the device does,
// and lets the test play the kernel exactly (second INIT, DESTROY, malformed
// requests, a full in-flight limit) where a real mount cannot.
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "fuse_session/fake_kernel.hpp"
#include "fuse_session/hello_filesystem.hpp"
#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"
#include "fuse_session/session.hpp"

namespace dravik::fuse {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
using fixtures::Reply;
using fixtures::request;
namespace asio = boost::asio;
using fixtures::HelloFilesystem;
using fixtures::RuntimeThread;
using fixtures::wait_until;

// Copies the object's raw bytes, so T must be trivially copyable. The FUSE wire structs passed
// here are, and their memory layout is the message layout.
template <typename T>
Bytes bytes_of(const T& value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// The copy leaves the last byte alone, so the terminating NUL is the zero the buffer is created
// with: "hello" becomes six bytes.
Bytes name_body(std::string_view name) {
  Bytes out(name.size() + 1);
  std::memcpy(out.data(), name.data(), name.size());
  return out;
}

// Fields other than offset and size stay zero, including the file handle.
Bytes read_body(std::uint64_t offset, std::uint32_t size) {
  fuse_read_in in{};
  in.offset = offset;
  in.size = size;
  return bytes_of(in);
}

// How many messages like `message` the other end of `sent_from` has not
// read yet: the socket's unread memory over that of one such message.
int unread_messages(int sent_from, const Bytes& message) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  int one = 0;
  int all = 0;
  (void)::send(pair[1], message.data(), message.size(), 0);
  const bool measured = ::ioctl(pair[1], SIOCOUTQ, &one) == 0 && ::ioctl(sent_from, SIOCOUTQ, &all) == 0;
  ::close(pair[0]);
  ::close(pair[1]);
  return measured && one > 0 ? all / one : -1;
}

// Gives each test a session on one end of a socket pair and plays the kernel on the other. A test
// configures filesystem_, calls start(), then exchanges messages through send() and receive(). No
// INIT exchange happens first, so the first INIT a test sends already counts as a second one.
class ServeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A reply racing the test's close of its end would raise SIGPIPE on a
    // socket; the real device never does.
    ::signal(SIGPIPE, SIG_IGN);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // The test keeps and closes only this end; the other is handed to the session on the next
    // line.
    kernel_ = pair[1];
    session_ = FuseSession::adopt(pair[0]);
  }

  void TearDown() override {
    // Order matters. finish_ releases the polling loop in start(), and closing the kernel end
    // makes serve return. Only after the runtime has gone is the session destroyed, because the
    // coroutine reaches it through this.
    finish_ = true;
    close_kernel();
    // A non-fatal check, so the resets below still run when the wait times out.
    EXPECT_TRUE(runtime_->wait(10s)) << "serve did not end when its device did";
    runtime_.reset();
    session_.reset();
  }

  // Serves until the device ends; the runtime then keeps running (request
  // tasks may still be at work) until the test lets it finish.
  void start() {
    runtime_->start([this]() -> asio::awaitable<void> {
      // The result is a plain optional written on a runtime thread. Storing it before the atomic
      // flag lets a test that has seen serve_done_ read it without a race.
      serve_result_ = co_await session_->serve(filesystem_);
      serve_done_ = true;
      while (!finish_) co_await fixtures::sleep_for(2ms);
    });
  }

  void close_kernel() {
    // The descriptor is replaced with -1 before closing, so TearDown can call this again after a
    // test has closed the end itself.
    if (kernel_ >= 0) ::close(std::exchange(kernel_, -1));
  }

  void send(const Bytes& bytes) { fixtures::send_to(kernel_, bytes); }
  // An empty result means no reply came in time. Checks for silence pass a short timeout, since
  // they wait it out in full on success.
  std::optional<Reply> receive(std::chrono::milliseconds timeout = 5s) { return fixtures::receive_from(kernel_, timeout); }

  // Sends a GETATTR of the root and expects its answer next: everything
  // sent before it has been dealt with, one way or the other.
  void expect_alive(std::uint64_t unique) {
    send(request(FUSE_GETATTR, unique, 1));
    auto reply = receive();
    // A fatal assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(reply);
    // Also catches stray replies: an unexpected answer to an earlier request would be read here
    // first, with the wrong unique.
    EXPECT_EQ(reply->header.unique, unique);
    EXPECT_EQ(reply->header.error, 0);
  }

  std::shared_ptr<HelloFilesystem> filesystem_ = std::make_shared<HelloFilesystem>();
  std::unique_ptr<FuseSession> session_;
  std::unique_ptr<RuntimeThread> runtime_ = std::make_unique<RuntimeThread>(4);
  std::optional<std::expected<void, SessionError>> serve_result_;
  std::atomic<bool> serve_done_{false};
  // Tells the coroutine in start() to return; until then it keeps the runtime alive after serve
  // has ended.
  std::atomic<bool> finish_{false};
  int kernel_ = -1;
};

TEST_F(ServeLoop, FilesystemRepliesCarryTheRequestsUnique) {
  start();
  send(request(FUSE_GETATTR, 5, 1));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 5u);
  EXPECT_EQ(reply->header.error, 0);
  // The size is checked fatally before the memcpy, which would otherwise read past a short body.
  ASSERT_EQ(reply->body.size(), sizeof(fuse_attr_out));
  fuse_attr_out out;
  std::memcpy(&out, reply->body.data(), sizeof out);
  EXPECT_EQ(out.attr.mode, static_cast<std::uint32_t>(S_IFDIR | 0755));
  EXPECT_EQ(out.attr.nlink, 2u);

  send(request(FUSE_LOOKUP, 6, 1, name_body("hello")));
  reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 6u);
  ASSERT_EQ(reply->body.size(), sizeof(fuse_entry_out));
  fuse_entry_out entry;
  std::memcpy(&entry, reply->body.data(), sizeof entry);
  // Node 2 is the file that other tests read and forget.
  EXPECT_EQ(entry.nodeid, 2u);
  EXPECT_EQ(entry.attr.size, 5u);
}

TEST_F(ServeLoop, UnansweredRequestsGetTheDefaultAnswer) {
  start();
  struct Case {
    std::uint32_t opcode;
    int error;
  };
  std::uint64_t unique = 100;
  for (auto [opcode, error] : std::vector<Case>{{FUSE_OPEN, -ENOSYS},
                                                {FUSE_RELEASE, -ENOSYS},
                                                {FUSE_MKDIR, -ENOSYS},
                                                {FUSE_GETXATTR, -ENOSYS},
                                                {FUSE_LISTXATTR, -ENOSYS},
                                                {FUSE_ACCESS, -ENOSYS},
                                                {9999, -ENOSYS}}) {
    send(request(opcode, ++unique, 1, Bytes(16)));
    auto reply = receive();
    ASSERT_TRUE(reply) << opcode;
    EXPECT_EQ(reply->header.unique, unique);
    EXPECT_EQ(reply->header.error, error) << opcode;
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(filesystem_->calls_of(opcode), 1) << "delivered to the filesystem first";
  }
}

// Unlike the opcodes in the test above, the default here is a success with a body, not ENOSYS.
TEST_F(ServeLoop, StatfsDefaultsToZerosWith512ByteBlocks) {
  start();
  send(request(FUSE_STATFS, 9, 1));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.error, 0);
  ASSERT_EQ(reply->body.size(), sizeof(fuse_statfs_out));
  fuse_statfs_out out;
  std::memcpy(&out, reply->body.data(), sizeof out);
  EXPECT_EQ(out.st.bsize, 512u);
  EXPECT_EQ(out.st.frsize, 512u);
  EXPECT_EQ(out.st.namelen, 255u);
  EXPECT_EQ(out.st.blocks, 0u);
  EXPECT_EQ(out.st.files, 0u);
}

TEST_F(ServeLoop, ForgetsAndInterruptsAreNeverAnswered) {
  start();
  fuse_forget_in forget{1};
  // A zero count, so no forget entries need to follow the struct.
  fuse_batch_forget_in batch{};
  fuse_interrupt_in interrupt{3};
  send(request(FUSE_FORGET, 1, 2, bytes_of(forget)));
  send(request(FUSE_BATCH_FORGET, 2, 0, bytes_of(batch)));
  send(request(FUSE_INTERRUPT, 3, 0, bytes_of(interrupt)));
  expect_alive(4);
  // The call above catches replies sent before the GETATTR's answer; this wait catches any that
  // come later.
  EXPECT_FALSE(receive(200ms));
}

TEST_F(ServeLoop, SecondInitIsRefusedWithEio) {
  start();
  fuse_init_in init{};
  init.major = 7;
  init.minor = 45;
  send(request(FUSE_INIT, 11, 0, bytes_of(init)));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 11u);
  EXPECT_EQ(reply->header.error, -EIO);
  // The refusal comes from the session itself, and the filesystem never sees the request.
  EXPECT_EQ(filesystem_->calls_of(FUSE_INIT), 0);
}

TEST_F(ServeLoop, MalformedRequestsGetEioOrAreDropped) {
  start();
  send(request(FUSE_LOOKUP, 21, 1, Bytes{std::byte{'a'}, std::byte{'b'}}));  // no NUL
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 21u);
  EXPECT_EQ(reply->header.error, -EIO);

  send(request(FUSE_READ, 22, 3, Bytes(12)));  // short of fuse_read_in's size
  reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 22u);
  EXPECT_EQ(reply->header.error, -EIO);

  // The header itself arrives whole, so its unique can still be read and answered.
  auto lying = request(FUSE_GETATTR, 23, 1);
  lying[0] = std::byte{200};  // length field larger than the message
  send(lying);
  reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 23u);
  EXPECT_EQ(reply->header.error, -EIO);

  send(Bytes(10));  // not even a header: nobody to answer
  expect_alive(24);
  EXPECT_EQ(filesystem_->calls_of(FUSE_LOOKUP), 0);
  EXPECT_EQ(filesystem_->calls_of(FUSE_READ), 0);
}

TEST_F(ServeLoop, AHandlerThatThrowsGetsEio) {
  start();
  // The name "boom" makes the handler throw; the later GETATTR shows that the loop survives it.
  send(request(FUSE_LOOKUP, 31, 1, name_body("boom")));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 31u);
  EXPECT_EQ(reply->header.error, -EIO);
  expect_alive(32);
}

TEST_F(ServeLoop, ASecondReplyFromTheFilesystemIsRefused) {
  start();
  // The file is five bytes long, so reading 4096 from offset 1 returns the remaining four.
  send(request(FUSE_READ, 41, 2, read_body(1, 4096)));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.error, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()), "orld");
  // Had the second reply reached the device, it would be read here with unique 41 instead of 42.
  expect_alive(42);
  EXPECT_FALSE(receive(100ms));
  ASSERT_EQ(filesystem_->second_reply_results().size(), 1u);
  EXPECT_EQ(filesystem_->second_reply_results()[0], make_error_code(ReplyFailure::AlreadyReplied));
}

TEST_F(ServeLoop, DestroyIsAnsweredAndLaterRequestsAreDropped) {
  start();
  send(request(FUSE_DESTROY, 51, 0));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 51u);
  EXPECT_EQ(reply->header.error, 0);
  EXPECT_TRUE(reply->body.empty());
  // The kernel end is still open, so the silence comes from the session dropping the request, not
  // from a closed device.
  send(request(FUSE_GETATTR, 52, 1));
  EXPECT_FALSE(receive(300ms));
  EXPECT_EQ(filesystem_->calls_of(FUSE_GETATTR), 0);
}

TEST_F(ServeLoop, ServeEndsSuccessfullyWhenTheDeviceEnds) {
  start();
  expect_alive(61);
  close_kernel();
  ASSERT_TRUE(wait_until([&] { return serve_done_.load(); }, 10s));
  ASSERT_TRUE(serve_result_);
  EXPECT_TRUE(serve_result_->has_value());
}

TEST_F(ServeLoop, CancellationEndsServePromptly) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<std::size_t> winner;
  // Bypasses start(), whose polling loop would keep the runtime going after serve is cancelled.
  runtime_->start([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    // The first operand to finish cancels the other, and the index names the winner: 0 for serve,
    // 1 for the timer. as_tuple delivers the timer's error as a value instead of an exception.
    auto result = co_await (session_->serve(filesystem_) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    winner = result.index();
  });
  expect_alive(71);
  // Nothing more arrives: serve is waiting on the device when the timer
  // fires, and the runtime ends once it has let go.
  ASSERT_TRUE(runtime_->wait(10s));
  // Safe to read without an atomic because the runtime has already ended.
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);
}

TEST_F(ServeLoop, AtMost1024RequestsAreInFlight) {
  filesystem_->close_gate();
  start();
  constexpr int kSent = 1030;
  fuse_forget_in forget{1};
  const Bytes forget_request = request(FUSE_FORGET, 1000, 2, bytes_of(forget));
  for (int i = 0; i < kSent; ++i) send(request(FUSE_FORGET, 1000 + i, 2, bytes_of(forget)));
  ASSERT_TRUE(wait_until([&] { return filesystem_->in_flight() == 1024; }, 10s));
  std::this_thread::sleep_for(300ms);  // room for a 1025th, if the limit leaked
  EXPECT_EQ(filesystem_->in_flight(), 1024);
  EXPECT_EQ(filesystem_->calls_of(FUSE_FORGET), 1024);
  // The rest are still the kernel's: a source takes the permit before it
  // reads (serving.hpp, rule 3). Fault it catches: reading first, which
  // takes a request from the kernel that no task can run yet.
  EXPECT_EQ(unread_messages(kernel_, forget_request), kSent - 1024) << "a request was read while the limit was full";
  filesystem_->open_gate();
  ASSERT_TRUE(wait_until([&] { return filesystem_->forgets_done() == kSent; }, 10s));
  EXPECT_EQ(filesystem_->max_in_flight(), 1024);
  expect_alive(5000);
}

TEST_F(ServeLoop, AnInterruptFromAProcessThatIsNotBeingKilledLeavesTheRequestToItsAnswer) {
  filesystem_->close_gate();
  start();
  // Sent on behalf of this test process, which gets no signal at all.
  auto lookup = request(FUSE_LOOKUP, 91, 1, name_body("late-2"));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The pid is patched into the finished message at its offset in the header.
  std::memcpy(lookup.data() + offsetof(fuse_in_header, pid), &pid, sizeof pid);
  send(lookup);
  ASSERT_TRUE(wait_until([&] { return filesystem_->in_flight() == 1; }, 10s));
  fuse_interrupt_in interrupt{91};
  // 91 is odd, so 91 | 1 is still 91 and the header carries the same number as the body.
  send(request(FUSE_INTERRUPT, 91 | 1, 0, bytes_of(interrupt)));
  // The answer shows that the loop has got past the interrupt while the lookup is still held at
  // the gate.
  expect_alive(92);
  EXPECT_FALSE(receive(300ms)) << "the interrupted request was answered before its handler did";
  filesystem_->open_gate();
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 91u);
  EXPECT_EQ(reply->header.error, -ENOENT);
  ASSERT_TRUE(wait_until([&] { return !filesystem_->late_results().empty(); }, 10s));
  // An empty error code means the handler's own reply was accepted, so the interrupt had not used
  // up the request's answer.
  EXPECT_EQ(filesystem_->late_results()[0], std::error_code());
}

TEST_F(ServeLoop, LateRepliesAfterTheSessionClosedNeverReachTheDevice) {
  filesystem_->close_gate();
  start();
  send(request(FUSE_LOOKUP, 81, 1, name_body("late-1")));
  ASSERT_TRUE(wait_until([&] { return filesystem_->in_flight() == 1; }, 10s));
  close_kernel();
  // The lookup is still held at the gate here. The loop in start() keeps the runtime going so that
  // its handler can resume later.
  ASSERT_TRUE(wait_until([&] { return serve_done_.load(); }, 10s)) << "serve waits for no request task";
  session_->unmount();
  // The task outlived serve and the session's hold on the device: its reply
  // is refused instead of going to whatever the descriptor number is now.
  filesystem_->open_gate();
  ASSERT_TRUE(wait_until([&] { return !filesystem_->late_results().empty(); }, 10s));
  EXPECT_EQ(filesystem_->late_results()[0], make_error_code(ReplyFailure::ChannelClosed));
}

}  // namespace
}  // namespace dravik::fuse
