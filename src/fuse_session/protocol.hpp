// The FUSE wire protocol as this layer speaks it: the opcode table (what
// each opcode decodes to, whether it is answered and its default answer),
// bytes from /dev/fuse to typed requests, typed replies to bytes, and the
// INIT negotiation.
//
// Everything here is pure (no descriptors, no threads), so that the exact
// byte layouts can be checked against <linux/fuse.h> without a mount.
// Decoding is bounds-checked: a request shorter than the fields read from
// it is an error, never an out-of-bounds read. Bytes beyond the fields we
// read are ignored, because newer kernels grow the request structs at their
// end.
#pragma once

#include <linux/fuse.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuse_session/types.hpp"

namespace dravik::fuse {

// The protocol version this layer implements. Kernels offering a newer
// minor are answered with this one; older than kMinimumMinor are refused.
inline constexpr std::uint32_t kProtocolMajor = 7;
inline constexpr std::uint32_t kProtocolMinor = 29;
inline constexpr std::uint32_t kMinimumMinor = 23;

// Largest WRITE payload announced to the kernel (16 MiB). The kernel caps it
// by its own page limit; the request buffer is sized for it all the same.
inline constexpr std::uint32_t kMaxWrite = 16 * 1024 * 1024;
// Room for the request headers in front of a max_write payload.
inline constexpr std::size_t kRequestHeaderRoom = 4096;
// The buffer that receives every request after INIT: 16781312 bytes.
inline constexpr std::size_t kRequestBufferSize = kMaxWrite + kRequestHeaderRoom;
// The kernel's limit on background requests (readahead, async reads) in
// flight, and the count at which it starts holding readahead back. Its own
// defaults (12 and 9) let a dozen reads stalled on a slow server hold up
// the reads of every other file, and keep far servers' sequential reads to
// a dozen round trips in flight; these keep half of the session's 1024
// requests for everything else.
inline constexpr std::uint16_t kMaxBackground = 512;
inline constexpr std::uint16_t kCongestionThreshold = 384;
// The buffer that receives INIT: 256 pages plus the header room.
std::size_t init_buffer_size(std::size_t page_size);

// The fields of struct fuse_in_header that the layer uses.
struct RequestHeader {
  std::uint32_t len = 0;
  std::uint32_t opcode = 0;
  std::uint64_t unique = 0;
  std::uint64_t nodeid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t pid = 0;
};

struct DecodeError {
  enum class Kind {
    TruncatedHeader,   // fewer bytes than a fuse_in_header
    LengthMismatch,    // header.len disagrees with the bytes read
    TruncatedBody,     // body shorter than the fields the opcode needs
    UnterminatedName,  // a name without its NUL byte
  };
  Kind kind;
  std::string message;
};

// Reads the fixed header and checks that its length field matches the
// bytes given (one read of the device returns exactly one request).
std::expected<RequestHeader, DecodeError> decode_header(std::span<const std::byte> request);

struct Request {
  RequestHeader header;
  Operation operation;
};

// What the session does with a request of an opcode. Every request is
// routed by this one value, whichever transport brought it.
enum class Action {
  Dispatch,   // to the filesystem; left unanswered, it gets the row's default answer
  NoReply,    // to the filesystem; the kernel waits for no answer (FORGET, BATCH_FORGET)
  Interrupt,  // may end the request it names (interrupts.hpp); never answered, never dispatched
  Refuse,     // answered EIO at once: an INIT once the session has started
  Destroy,    // answered at once with an empty reply; later requests are dropped
};

// What a dispatched request gets when the filesystem leaves it unanswered.
enum class DefaultAnswer {
  NotImplemented,  // ENOSYS
  Statfs,          // default_statfs()
};

// Builds an opcode's operation from the request's header and body.
using Decoder = std::expected<Operation, DecodeError> (*)(const RequestHeader& header,
                                                          std::span<const std::byte> body);

// One row of the opcode table: all this layer knows about an opcode.
// Adding an operation is a row here (with its decoder) and its handler in
// the filesystem.
struct OpcodeInfo {
  std::uint32_t opcode = 0;
  std::string_view name;     // the operation's name in debug renderings: "Lookup"
  Decoder decode = nullptr;  // none: the request is delivered as Unhandled
  Action action = Action::Dispatch;
  DefaultAnswer default_answer = DefaultAnswer::NotImplemented;  // for Dispatch
};

// The opcode's row. An opcode the table does not list is dispatched as
// Unhandled, owes a reply and is answered ENOSYS by default.
const OpcodeInfo& opcode_info(std::uint32_t opcode);

// The kernel's name of an opcode, as <linux/fuse.h> gives it without its
// FUSE_ prefix ("LOOKUP", "READDIRPLUS"); empty for a number it does not
// name.
std::string_view kernel_name(std::uint32_t opcode);

// Decodes one whole request with its opcode's decoder: LOOKUP, GETATTR,
// OPENDIR, READDIR, READDIRPLUS (a Readdir with is_plus), RELEASEDIR,
// OPEN, RELEASE, READ, FORGET and BATCH_FORGET become their operations;
// everything else becomes Unhandled with its opcode and node id.
std::expected<Request, DecodeError> decode_request(std::span<const std::byte> request);
// The same for a request whose header lies apart from its arguments (a ring
// entry keeps them in buffers of their own); the header's length must be
// its own size and the arguments'.
std::expected<Request, DecodeError> decode_request(const fuse_in_header& header,
                                                   std::span<const std::byte> arguments);

// Whether the kernel waits for an answer to this opcode.
inline bool expects_reply(std::uint32_t opcode) {
  const Action action = opcode_info(opcode).action;
  return action != Action::NoReply && action != Action::Interrupt;
}

// The unique of the request an INTERRUPT names (its fuse_interrupt_in body).
std::expected<std::uint64_t, DecodeError> decode_interrupt(std::span<const std::byte> body);

// The first fields of struct fuse_init_in; every protocol minor has them.
// flags2 follows where the kernel sets FUSE_INIT_EXT (protocol 7.36 on).
struct InitRequest {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t max_readahead = 0;
  std::uint32_t flags = 0;
  std::uint32_t flags2 = 0;
};

// Whether the kernel offers to carry requests over io_uring (it does when
// its module parameter enable_uring is on).
bool ring_offered(const InitRequest& request);

// The payload buffer of a ring entry: room for the largest request
// arguments and reply the session asks for when it takes the ring (the
// kernel refuses a smaller one).
inline constexpr std::size_t kRingPayloadSize = 1024 * 1024;

std::expected<InitRequest, DecodeError> decode_init(std::span<const std::byte> body);

// What to answer an INIT with.
struct InitDecision {
  enum class Kind {
    Accept,           // reply and start serving
    AwaitSecondInit,  // kernel major is newer: reply with our version, expect another INIT
    Refuse,           // kernel too old: error reply, then fail
  };
  Kind kind = Kind::Refuse;
  fuse_init_out reply{};
  std::size_t reply_size = 0;  // bytes of `reply` to send
  int error = 0;               // Refuse: the errno of the error reply (EPROTO)
};

// With take_ring (only when the kernel offers it), the reply takes the
// ring, and writes and pages are sized to kRingPayloadSize.
InitDecision init_reply_for(const InitRequest& request, std::size_t page_size, bool take_ring = false);
// Convenience for a kernel struct built by hand (tests).
InitDecision init_reply_for(const fuse_init_in& request, std::size_t page_size);

// Reply bodies.
fuse_attr encode_attr(const FileAttributes& attributes);
fuse_entry_out encode_entry(const EntryReply& reply);
fuse_attr_out encode_attr_out(const AttrReply& reply);
fuse_open_out encode_open(const OpenReply& reply);
// The FUSE_NOTIFY_INVAL_INODE message for a file's attributes: header (unique 0,
// the notification code in its error field) and body, back to back.
struct InvalInodeNotification {
  fuse_out_header header;
  fuse_notify_inval_inode_out body;
};
InvalInodeNotification encode_inval_inode(std::uint64_t ino);
// The FUSE_NOTIFY_INVAL_ENTRY message for a name in a directory: header,
// body and the name with its NUL byte, in one buffer.
std::vector<std::byte> encode_inval_entry(std::uint64_t parent, std::string_view name);
// The default STATFS answer: zeros, 512-byte blocks, names up to 255 bytes.
fuse_statfs_out default_statfs();

// The header of a reply whose body is body_size bytes. errno_value is
// positive; 0 means success. Values the kernel would reject (negative, or
// 512 and above) become EIO.
fuse_out_header encode_out_header(std::uint64_t unique, int errno_value, std::size_t body_size);

}  // namespace dravik::fuse
