// The kernel's FUSE-over-io_uring interface (protocol 7.42, Linux 6.14 and
// later), spelt out here because the distribution headers this builds
// against (Linux 6.1) do not have it. Layouts are checked below; the
// kernel reads them exactly so.
#pragma once

#include <linux/fuse.h>
#include <liburing.h>

#include <cstddef>
#include <cstdint>

namespace dravik::fuse::ring_abi {

// INIT: the kernel offers the ring in flags2 (bit 41 of the 64 flag bits);
// the reply takes it by setting the same bit, which the kernel reads only
// when FUSE_INIT_EXT is set in flags.
inline constexpr std::uint32_t kInitExt = 1u << 30;
inline constexpr std::uint32_t kOverIoUring = 1u << (41 - 32);

// cmd_op of an IORING_OP_URING_CMD on the device descriptor.
inline constexpr std::uint32_t kRegister = 1;
inline constexpr std::uint32_t kCommitAndFetch = 2;

// Both header areas of an entry are this long.
inline constexpr std::size_t kHeaderArea = 128;

// The per-entry control block the kernel and the server exchange.
struct EntryInOut {
  std::uint64_t flags;
  std::uint64_t commit_id;   // kernel to server: the id to quote in the commit
  std::uint32_t payload_sz;  // request: bytes of arguments in the payload; reply: bytes of reply there
  std::uint32_t padding;
  std::uint64_t reserved;
};

// An entry's header buffer (iov[0] of its REGISTER).
struct RequestHeaderArea {
  char in_out[kHeaderArea];  // fuse_in_header of the request; fuse_out_header of the reply
  char op_in[kHeaderArea];   // the opcode's first argument, if it has one
  EntryInOut ring_ent_in_out;
};

// In the command area of a 128-byte SQE.
struct CommandRequest {
  std::uint64_t flags;
  std::uint64_t commit_id;
  std::uint16_t qid;
  std::uint8_t padding[6];
};

static_assert(sizeof(EntryInOut) == 32);
static_assert(offsetof(RequestHeaderArea, op_in) == 128);
static_assert(offsetof(RequestHeaderArea, ring_ent_in_out) == 256);
static_assert(sizeof(RequestHeaderArea) == 288);
static_assert(sizeof(CommandRequest) == 24);
static_assert(offsetof(io_uring_sqe, cmd_op) == 8);
static_assert(offsetof(io_uring_sqe, cmd) == 48);
static_assert(offsetof(fuse_init_in, flags2) == 16);
static_assert(offsetof(fuse_init_out, flags2) == 32);

}  // namespace dravik::fuse::ring_abi
