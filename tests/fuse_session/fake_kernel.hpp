// The kernel's side of a stand-in for /dev/fuse: a SOCK_SEQPACKET socket
// pair keeps each request and each reply one message, as the device does,
// so a test can send the exact bytes a kernel would and read each reply.
#pragma once

#include <linux/fuse.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace dravik::fuse::fixtures {

using Bytes = std::vector<std::byte>;

// One request as the kernel writes it: fuse_in_header, then the body.
inline Bytes request(std::uint32_t opcode, std::uint64_t unique, std::uint64_t nodeid, const Bytes& body = {}) {
  fuse_in_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + body.size());
  header.opcode = opcode;
  header.unique = unique;
  header.nodeid = nodeid;
  Bytes out(sizeof header + body.size());
  std::memcpy(out.data(), &header, sizeof header);
  if (!body.empty()) std::memcpy(out.data() + sizeof header, body.data(), body.size());
  return out;
}

struct Reply {
  fuse_out_header header{};
  Bytes body;
};

inline void send_to(int kernel, const Bytes& bytes) {
  ASSERT_EQ(::send(kernel, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The next reply, or nullopt when none comes in time. A reply's header must
// give its whole length.
inline std::optional<Reply> receive_from(int kernel, std::chrono::milliseconds timeout) {
  pollfd ready{kernel, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  Bytes buffer(1 << 16);
  const ssize_t n = ::recv(kernel, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof(fuse_out_header))) return std::nullopt;
  Reply reply;
  std::memcpy(&reply.header, buffer.data(), sizeof reply.header);
  reply.body.assign(buffer.begin() + sizeof(fuse_out_header), buffer.begin() + n);
  EXPECT_EQ(reply.header.len, static_cast<std::uint32_t>(n));
  return reply;
}

}  // namespace dravik::fuse::fixtures
