// The INIT exchange against a stand-in for the device (a SOCK_SEQPACKET
// pair), with the test playing kernels of different versions.
#include "fuse_session/init.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fuse_session/fake_kernel.hpp"
#include "fuse_session/hello_filesystem.hpp"
#include "fuse_session/protocol.hpp"

namespace dravik::fuse {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using fixtures::Bytes;
using fixtures::Reply;
using fixtures::request;

// body_size cuts the body short to play older or broken kernels. 16 bytes keep major, minor,
// max_readahead and flags, 8 keep only the version, and a size above the struct's leaves zeros at
// the end.
Bytes init_request(std::uint64_t unique, std::uint32_t major, std::uint32_t minor, std::uint32_t flags,
                   std::size_t body_size = sizeof(fuse_init_in)) {
  fuse_init_in in{};
  in.major = major;
  in.minor = minor;
  in.max_readahead = 131072;
  in.flags = flags;
  Bytes body(body_size);
  std::memcpy(body.data(), &in, std::min(body_size, sizeof in));
  return request(FUSE_INIT, unique, 0, body);
}

class InitExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // Only the session's end is made non-blocking, so that reading an empty socket does not hold
    // up a runtime worker. The test's end is polled with a timeout instead.
    ASSERT_EQ(::fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);
    channel_ = std::make_shared<ReplyChannel>(pair[0]);
    kernel_ = pair[1];
    // Started last, because the task may run at once on another thread and reads channel_.
    runtime_.start([this]() -> asio::awaitable<void> { result_ = co_await complete_init(runtime_.executor(), channel_); });
  }

  // Closing the kernel's end first gives an exchange that is still waiting its end of input, so
  // the wait below also shows that no test leaves complete_init hanging.
  void TearDown() override {
    ::close(kernel_);
    EXPECT_TRUE(runtime_.wait(10s));
  }

  void send(const Bytes& bytes) { fixtures::send_to(kernel_, bytes); }
  std::optional<Reply> receive(std::chrono::milliseconds timeout = 5s) { return fixtures::receive_from(kernel_, timeout); }

  // Copies no more than arrived and leaves the rest zero, so the eight-byte reply to a newer major
  // can be read through the same struct.
  static fuse_init_out init_out(const Reply& reply) {
    fuse_init_out out{};
    std::memcpy(&out, reply.body.data(), std::min(reply.body.size(), sizeof out));
    return out;
  }

  // result_ is written on the runtime's thread and is read only after the wait, which orders that
  // write before the read.
  const std::expected<NegotiatedInit, SessionError>& finished() {
    EXPECT_TRUE(runtime_.wait(10s));
    return *result_;
  }

  std::shared_ptr<ReplyChannel> channel_;
  int kernel_ = -1;
  std::optional<std::expected<NegotiatedInit, SessionError>> result_;
  // Declared last so that it is destroyed first: its destructor joins the thread whose task still
  // uses channel_ and result_.
  fixtures::RuntimeThread runtime_{2};
};

TEST_F(InitExchange, RequestsBeforeInitAreIgnoredAndInitIsAnswered) {
  send(request(FUSE_GETATTR, 1, 0));
  send(Bytes(7));  // not even a header
  send(init_request(2, 7, 31, FUSE_ASYNC_READ | FUSE_MAX_PAGES | FUSE_DO_READDIRPLUS));
  auto reply = receive();
  ASSERT_TRUE(reply);
  // Replies arrive in the order they were sent, so a first reply with unique 2 shows that neither
  // earlier message was answered.
  EXPECT_EQ(reply->header.unique, 2u) << "the GETATTR got no answer";
  EXPECT_EQ(reply->header.error, 0);
  ASSERT_EQ(reply->body.size(), 64u);
  const auto out = init_out(*reply);
  EXPECT_EQ(out.major, 7u);
  // The lower of the two minors is agreed on: the kernel's 31 becomes 29 here, while 23 in the
  // next test stays 23. The result keeps the kernel's own 31 beside it.
  EXPECT_EQ(out.minor, 29u);
  // FUSE_BIG_WRITES is in the answer although this kernel did not offer it.
  EXPECT_EQ(out.flags,
            static_cast<std::uint32_t>(FUSE_ASYNC_READ | FUSE_MAX_PAGES | FUSE_DO_READDIRPLUS | FUSE_BIG_WRITES));
  EXPECT_EQ(out.max_readahead, 131072u);
  EXPECT_EQ(out.max_write, 16777216u);

  const auto& result = finished();
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(result->kernel_minor, 31u);
  EXPECT_EQ(result->minor, 29u);
  EXPECT_EQ(result->flags, out.flags);
  EXPECT_EQ(result->max_pages, out.max_pages);
}

TEST_F(InitExchange, OldLayoutOfInitIsRead) {
  // The 16 bytes end right after flags. 7.23 is also the lowest version these tests see accepted,
  // as 7.22 is refused below.
  send(init_request(3, 7, 23, FUSE_ASYNC_READ, 16));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.error, 0);
  ASSERT_EQ(reply->body.size(), 64u);
  EXPECT_EQ(init_out(*reply).minor, 23u);
  ASSERT_TRUE(finished().has_value());
}

TEST_F(InitExchange, NewerMajorGetsOurVersionThenTheSecondInitIsAccepted) {
  send(init_request(4, 8, 0, 0xffffffffu));
  auto first = receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.unique, 4u);
  EXPECT_EQ(first->header.error, 0);
  // Only major and minor are sent, which is all the kernel needs to try again with a version both
  // sides know.
  ASSERT_EQ(first->body.size(), 8u);
  EXPECT_EQ(init_out(*first).major, 7u);
  EXPECT_EQ(init_out(*first).minor, 29u);
  EXPECT_FALSE(runtime_.wait(100ms)) << "still waiting for the kernel's second INIT";

  // The second INIT carries its own unique and gets the full 64-byte reply. Minor 45 is again
  // lowered to 29 in the answer, and the result holds the version of this INIT, not the 8.0 of the
  // first.
  send(init_request(5, 7, 45, 0));
  auto second = receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.unique, 5u);
  ASSERT_EQ(second->body.size(), 64u);
  EXPECT_EQ(init_out(*second).minor, 29u);
  const auto& result = finished();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kernel_major, 7u);
  EXPECT_EQ(result->kernel_minor, 45u);
}

TEST_F(InitExchange, KernelOlderThan723IsRefusedWithEproto) {
  // Every flag is offered, so the refusal can only come from the version.
  send(init_request(6, 7, 22, 0xffffffffu));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 6u);
  EXPECT_EQ(reply->header.error, -EPROTO);
  EXPECT_TRUE(reply->body.empty());
  const auto& result = finished();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, SessionError::Kind::Init);
  EXPECT_NE(result.error().message.find("7.22"), std::string::npos) << result.error().debug();
}

TEST_F(InitExchange, MalformedInitIsAnsweredEioAndFails) {
  // Eight bytes hold an acceptable version but stop before the flags. The header is whole, so
  // there is still a unique to answer to.
  send(init_request(7, 7, 31, 0, 8));
  auto reply = receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.unique, 7u);
  EXPECT_EQ(reply->header.error, -EIO);
  const auto& result = finished();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, SessionError::Kind::Init);
}

TEST_F(InitExchange, DeviceEndingBeforeInitFails) {
  ::shutdown(kernel_, SHUT_WR);
  // Shutting down only the sending side gives the session end of input while its own replies could
  // still get through, and the exchange must end by itself, before TearDown closes the socket.
  const auto& result = finished();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, SessionError::Kind::Init);
}

}  // namespace
}  // namespace dravik::fuse
