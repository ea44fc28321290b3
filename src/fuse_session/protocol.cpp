/*
 * Translates between the bytes of the FUSE device protocol and the session's own types. A
 * request's header is checked against the bytes received, then a table indexed by opcode picks the
 * decoder for its body, and an opcode without a decoder becomes an Unhandled operation. INIT and
 * INTERRUPT bodies have decoders of their own outside that table, and the answer to INIT is
 * negotiated here from what the kernel offers. In the other direction, replies and notifications
 * are built as zeroed kernel structures. The functions share no mutable state, and malformed
 * requests come back as DecodeError values.
 */
#include "fuse_session/protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "fuse_session/ring_abi.hpp"

namespace dravik::fuse {

namespace {

// Copies a trivially copyable value out of the byte stream; the caller has
// checked the length. memcpy, because request bytes carry no alignment
// guarantee once copied out of the read buffer.
template <typename T>
T load(std::span<const std::byte> bytes, std::size_t offset = 0) {
  // memcpy into a T is defined only for trivially copyable types, so any other T is rejected at
  // compile time.
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Both sizes count the body alone, without the request header, so they compare directly with the
// field sizes below.
std::unexpected<DecodeError> truncated_body(std::uint32_t opcode, std::size_t need, std::size_t have) {
  return std::unexpected(DecodeError{DecodeError::Kind::TruncatedBody,
                                     fmt::format("opcode {} needs {} body bytes, got {}", opcode, need, have)});
}

// The fields of fuse_read_in that READ and READDIR use: fh, offset, size.
constexpr std::size_t kReadFields = offsetof(fuse_read_in, size) + sizeof(std::uint32_t);
// fuse_open_in.flags.
constexpr std::size_t kOpenFields = sizeof(std::uint32_t);
// fuse_release_in.fh.
constexpr std::size_t kReleaseFields = sizeof(std::uint64_t);
// major, minor, max_readahead, flags: present at every protocol minor.
constexpr std::size_t kInitFields = 4 * sizeof(std::uint32_t);

}  // namespace

// With 4096-byte pages this is 1048576 bytes of payload plus the header room.
std::size_t init_buffer_size(std::size_t page_size) { return page_size * 256 + kRequestHeaderRoom; }

std::expected<RequestHeader, DecodeError> decode_header(std::span<const std::byte> request) {
  // Must come before the load below, which reads a whole fuse_in_header without checking the
  // length itself.
  if (request.size() < sizeof(fuse_in_header)) {
    return std::unexpected(DecodeError{DecodeError::Kind::TruncatedHeader,
                                       fmt::format("request of {} bytes is shorter than its header", request.size())});
  }
  auto raw = load<fuse_in_header>(request);
  RequestHeader header{raw.len, raw.opcode, raw.unique, raw.nodeid, raw.uid, raw.gid, raw.pid};
  // The stated length must match exactly: a longer read is refused just as a shorter one is, so
  // the decoders can take the span's size as the true body size.
  if (raw.len != request.size()) {
    return std::unexpected(
        DecodeError{DecodeError::Kind::LengthMismatch,
                    fmt::format("request header says {} bytes, {} were read", raw.len, request.size())});
  }
  return header;
}

namespace {

std::expected<Operation, DecodeError> decode_lookup(const RequestHeader& header, std::span<const std::byte> body) {
  const auto* begin = reinterpret_cast<const char*>(body.data());
  const auto* end = begin + body.size();
  // The name ends at the first NUL, and bytes after it are ignored. An empty body finds no NUL and
  // is refused, while a body of one NUL byte decodes to an empty name.
  const auto* nul = std::find(begin, end, '\0');
  if (nul == end) {
    return std::unexpected(DecodeError{DecodeError::Kind::UnterminatedName, "LOOKUP name has no NUL byte"});
  }
  return Lookup{header.nodeid, std::string(begin, nul)};
}

std::expected<Operation, DecodeError> decode_getattr(const RequestHeader& header, std::span<const std::byte> body) {
  // A body too short for fuse_getattr_in names no handle: the kernel's
  // reads always send it whole.
  Getattr operation{header.nodeid};
  // The size test comes first, since load does not check bounds. The handle field counts only when
  // the kernel set FUSE_GETATTR_FH; otherwise fh stays unset rather than carrying a meaningless
  // number.
  if (body.size() >= sizeof(fuse_getattr_in) &&
      (load<std::uint32_t>(body, offsetof(fuse_getattr_in, getattr_flags)) & FUSE_GETATTR_FH) != 0) {
    operation.fh = load<std::uint64_t>(body, offsetof(fuse_getattr_in, fh));
  }
  return operation;
}

std::expected<Operation, DecodeError> decode_opendir(const RequestHeader& header, std::span<const std::byte> body) {
  if (body.size() < kOpenFields) return truncated_body(header.opcode, kOpenFields, body.size());
  return Opendir{header.nodeid, load<std::uint32_t>(body, offsetof(fuse_open_in, flags))};
}

// READ and READDIR share the fields of fuse_read_in they use.
template <typename ReadOperation>
std::expected<ReadOperation, DecodeError> decode_read_fields(const RequestHeader& header,
                                                             std::span<const std::byte> body) {
  // The three fields end at byte 20 (8 for fh, 8 for offset, 4 for size). Only those are required,
  // so a body that stops before the later members of fuse_read_in still decodes.
  if (body.size() < kReadFields) return truncated_body(header.opcode, kReadFields, body.size());
  // Value-initialized, so members that are not on the wire, such as is_plus of a Readdir, have a
  // defined value.
  ReadOperation operation{};
  operation.ino = header.nodeid;
  operation.fh = load<std::uint64_t>(body, offsetof(fuse_read_in, fh));
  operation.offset = load<std::uint64_t>(body, offsetof(fuse_read_in, offset));
  operation.size = load<std::uint32_t>(body, offsetof(fuse_read_in, size));
  return operation;
}

std::expected<Operation, DecodeError> decode_readdir(const RequestHeader& header, std::span<const std::byte> body) {
  return decode_read_fields<Readdir>(header, body);
}

// The same request, answered with each name's entry too.
std::expected<Operation, DecodeError> decode_readdirplus(const RequestHeader& header,
                                                         std::span<const std::byte> body) {
  auto operation = decode_read_fields<Readdir>(header, body);
  // Set only on success, as dereferencing an expected that holds an error is undefined. A Readdir
  // thus serves both opcodes, and this flag alone tells them apart.
  if (operation) operation->is_plus = true;
  return operation;
}

std::expected<Operation, DecodeError> decode_read(const RequestHeader& header, std::span<const std::byte> body) {
  return decode_read_fields<Read>(header, body);
}

std::expected<Operation, DecodeError> decode_open(const RequestHeader& header, std::span<const std::byte> body) {
  if (body.size() < kOpenFields) return truncated_body(header.opcode, kOpenFields, body.size());
  return Open{header.nodeid, load<std::uint32_t>(body, offsetof(fuse_open_in, flags))};
}

std::expected<Operation, DecodeError> decode_release(const RequestHeader& header, std::span<const std::byte> body) {
  // Only the leading handle is required; the flags and lock owner that follow it in
  // fuse_release_in are not read.
  if (body.size() < kReleaseFields) return truncated_body(header.opcode, kReleaseFields, body.size());
  return Release{header.nodeid, load<std::uint64_t>(body, offsetof(fuse_release_in, fh))};
}

std::expected<Operation, DecodeError> decode_releasedir(const RequestHeader& header, std::span<const std::byte> body) {
  if (body.size() < kReleaseFields) return truncated_body(header.opcode, kReleaseFields, body.size());
  return Releasedir{header.nodeid, load<std::uint64_t>(body, offsetof(fuse_release_in, fh))};
}

std::expected<Operation, DecodeError> decode_forget(const RequestHeader& header, std::span<const std::byte> body) {
  // Unlike the read and release decoders, this one needs the whole structure, which is just the
  // nlookup count.
  if (body.size() < sizeof(fuse_forget_in)) return truncated_body(header.opcode, sizeof(fuse_forget_in), body.size());
  return Forget{header.nodeid, load<std::uint64_t>(body, offsetof(fuse_forget_in, nlookup))};
}

// A count, then that many (node, nlookup) pairs. A count beyond the bytes
// sent is refused whole: a part of it would forget some nodes and not
// others of one request.
std::expected<Operation, DecodeError> decode_batch_forget(const RequestHeader& header,
                                                          std::span<const std::byte> body) {
  if (body.size() < sizeof(fuse_batch_forget_in)) {
    return truncated_body(header.opcode, sizeof(fuse_batch_forget_in), body.size());
  }
  const auto count = load<std::uint32_t>(body, offsetof(fuse_batch_forget_in, count));
  // The count is widened to size_t before multiplying, so that on a 64-bit build a huge count
  // cannot wrap to a small size and pass the check. For 3 nodes the body needs 8 + 3 * 16 = 56
  // bytes.
  const std::size_t need = sizeof(fuse_batch_forget_in) + std::size_t{count} * sizeof(fuse_forget_one);
  if (body.size() < need) return truncated_body(header.opcode, need, body.size());
  BatchForget batch;
  // Must stay after the length check: the count comes from the request, and the check bounds the
  // allocation by the bytes that really arrived.
  batch.nodes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = sizeof(fuse_batch_forget_in) + i * sizeof(fuse_forget_one);
    batch.nodes.push_back(BatchForget::Node{load<std::uint64_t>(body, at + offsetof(fuse_forget_one, nodeid)),
                                            load<std::uint64_t>(body, at + offsetof(fuse_forget_one, nlookup))});
  }
  return batch;
}

using enum Action;
using enum DefaultAnswer;

// Opcodes not listed are dispatched as Unhandled and answered ENOSYS.
constexpr OpcodeInfo kOpcodes[] = {
    // opcode           name           decoder            action     unanswered
    {FUSE_LOOKUP,       "Lookup",      decode_lookup,     Dispatch,  NotImplemented},
    {FUSE_GETATTR,      "Getattr",     decode_getattr,    Dispatch,  NotImplemented},
    {FUSE_OPENDIR,      "Opendir",     decode_opendir,    Dispatch,  NotImplemented},
    {FUSE_READDIR,      "Readdir",     decode_readdir,    Dispatch,  NotImplemented},
    {FUSE_READDIRPLUS,  "Readdirplus", decode_readdirplus, Dispatch, NotImplemented},
    {FUSE_RELEASEDIR,   "Releasedir",  decode_releasedir, Dispatch,  NotImplemented},
    {FUSE_OPEN,         "Open",        decode_open,       Dispatch,  NotImplemented},
    {FUSE_RELEASE,      "Release",     decode_release,    Dispatch,  NotImplemented},
    {FUSE_READ,         "Read",        decode_read,       Dispatch,  NotImplemented},
    {FUSE_STATFS,       "Statfs",      nullptr,           Dispatch,  Statfs},
    {FUSE_INIT,         "Init",        nullptr,           Refuse},
    {FUSE_DESTROY,      "Destroy",     nullptr,           Destroy},
    {FUSE_FORGET,       "Forget",      decode_forget,     NoReply},
    {FUSE_BATCH_FORGET, "BatchForget", decode_batch_forget, NoReply},
    {FUSE_INTERRUPT,    "Interrupt",   nullptr,           Interrupt},
    {FUSE_NOTIFY_REPLY, "NotifyReply", nullptr,           NoReply},
};

// Stands for every opcode missing from the table. Its own opcode field is 0, so the real number
// has to be taken from the request header.
constexpr OpcodeInfo kUnlisted{0, Unhandled::kName, nullptr, Dispatch, NotImplemented};

// Each opcode once.
constexpr bool table_is_consistent() {
  // Compares each pair of rows once. The lookup returns the first row that matches, so a duplicate
  // would silently hide the later one; the assertion below turns that into a compile error.
  for (std::size_t i = 0; i < std::size(kOpcodes); ++i) {
    for (std::size_t k = i + 1; k < std::size(kOpcodes); ++k) {
      if (kOpcodes[i].opcode == kOpcodes[k].opcode) return false;
    }
  }
  return true;
}
static_assert(table_is_consistent());

}  // namespace

// The position in the array is the opcode, so an entry may be neither removed nor reordered, and
// gaps need their empty string. LOOKUP is at 1 and OPEN at 14. A gap and a number past the end
// both give an empty view, which callers have to expect.
std::string_view kernel_name(std::uint32_t opcode) {
  // By number, as <linux/fuse.h> names them (without FUSE_); gaps are
  // numbers it does not use.
  static constexpr std::string_view kNames[] = {
    "",
    "LOOKUP",
    "FORGET",
    "GETATTR",
    "SETATTR",
    "READLINK",
    "SYMLINK",
    "",
    "MKNOD",
    "MKDIR",
    "UNLINK",
    "RMDIR",
    "RENAME",
    "LINK",
    "OPEN",
    "READ",
    "WRITE",
    "STATFS",
    "RELEASE",
    "",
    "FSYNC",
    "SETXATTR",
    "GETXATTR",
    "LISTXATTR",
    "REMOVEXATTR",
    "FLUSH",
    "INIT",
    "OPENDIR",
    "READDIR",
    "RELEASEDIR",
    "FSYNCDIR",
    "GETLK",
    "SETLK",
    "SETLKW",
    "ACCESS",
    "CREATE",
    "INTERRUPT",
    "BMAP",
    "DESTROY",
    "IOCTL",
    "POLL",
    "NOTIFY_REPLY",
    "BATCH_FORGET",
    "FALLOCATE",
    "READDIRPLUS",
    "RENAME2",
    "LSEEK",
    "COPY_FILE_RANGE",
    "SETUPMAPPING",
    "REMOVEMAPPING",
    "SYNCFS",
    "TMPFILE",
  };
  return opcode < std::size(kNames) ? kNames[opcode] : std::string_view();
}

// The result refers to a constant of static storage, so it may be kept for as long as the program
// runs. A linear search is enough for a table this short, and rows may stand in any order.
const OpcodeInfo& opcode_info(std::uint32_t opcode) {
  for (const OpcodeInfo& info : kOpcodes) {
    if (info.opcode == opcode) return info;
  }
  return kUnlisted;
}

namespace {

std::expected<Request, DecodeError> decode_operation(const RequestHeader& header, std::span<const std::byte> body) {
  const OpcodeInfo& info = opcode_info(header.opcode);
  // A null decoder covers unlisted opcodes as well as listed ones such as STATFS and INIT. None of
  // these can fail here, whatever their body holds; what happens to them is decided by the table's
  // action and default answer.
  if (info.decode == nullptr) return Request{header, Unhandled{header.opcode, header.nodeid}};
  auto operation = info.decode(header, body);
  if (!operation) return std::unexpected(std::move(operation.error()));
  return Request{header, std::move(*operation)};
}

}  // namespace

std::expected<Request, DecodeError> decode_request(std::span<const std::byte> request) {
  auto header = decode_header(request);
  if (!header) return std::unexpected(header.error());
  // decode_header has already proved that the span holds a whole header, which subspan requires.
  return decode_operation(*header, request.subspan(sizeof(fuse_in_header)));
}

// For a header and arguments held in separate places. The length in the header still counts both:
// with a 40-byte header and 16 bytes of arguments, len must be 56.
std::expected<Request, DecodeError> decode_request(const fuse_in_header& raw, std::span<const std::byte> arguments) {
  if (raw.len != sizeof raw + arguments.size()) {
    return std::unexpected(
        DecodeError{DecodeError::Kind::LengthMismatch,
                    fmt::format("request header says {} bytes, {} came with it", raw.len, sizeof raw + arguments.size())});
  }
  return decode_operation(RequestHeader{raw.len, raw.opcode, raw.unique, raw.nodeid, raw.uid, raw.gid, raw.pid},
                          arguments);
}

// Gives the unique of the request to be interrupted, taken from the body. The unique in the
// INTERRUPT's own header is a different number.
std::expected<std::uint64_t, DecodeError> decode_interrupt(std::span<const std::byte> body) {
  constexpr std::size_t kInterruptFields = sizeof(fuse_interrupt_in);
  if (body.size() < kInterruptFields) return truncated_body(FUSE_INTERRUPT, kInterruptFields, body.size());
  return load<std::uint64_t>(body, offsetof(fuse_interrupt_in, unique));
}

std::expected<InitRequest, DecodeError> decode_init(std::span<const std::byte> body) {
  if (body.size() < kInitFields) return truncated_body(FUSE_INIT, kInitFields, body.size());
  // The offsets 0, 4, 8 and 12 are the four leading 32-bit fields, which the check above has
  // covered.
  InitRequest request{load<std::uint32_t>(body, 0), load<std::uint32_t>(body, 4), load<std::uint32_t>(body, 8),
                      load<std::uint32_t>(body, 12)};
  constexpr std::size_t kFlags2End = offsetof(fuse_init_in, flags2) + sizeof(std::uint32_t);
  // Two conditions guard flags2: the kernel must say that it filled the field, and the body must
  // reach its end at byte 20. A 16-byte body from an older kernel is still accepted and leaves
  // flags2 at its initial value.
  if ((request.flags & ring_abi::kInitExt) && body.size() >= kFlags2End) {
    request.flags2 = load<std::uint32_t>(body, offsetof(fuse_init_in, flags2));
  }
  return request;
}

bool ring_offered(const InitRequest& request) {
  // Bits in flags2 mean nothing unless the extension flag is set in flags, so both are tested.
  return (request.flags & ring_abi::kInitExt) && (request.flags2 & ring_abi::kOverIoUring);
}

// Decides in order: a newer major gets our version alone, an older major or too low a minor is
// refused with EPROTO, and the rest is accepted with negotiated limits. The first test has to
// precede the second, as a newer major may come with any minor.
InitDecision init_reply_for(const InitRequest& request, std::size_t page_size, bool take_ring) {
  InitDecision decision;
  if (request.major > kProtocolMajor) {
    // The kernel offers a newer major: name ours and wait for it to retry
    // with that one. Only the version fields mean anything here.
    decision.kind = InitDecision::Kind::AwaitSecondInit;
    decision.reply.major = kProtocolMajor;
    decision.reply.minor = kProtocolMinor;
    // The short form of the reply is 8 bytes, just major and minor.
    decision.reply_size = FUSE_COMPAT_INIT_OUT_SIZE;
    return decision;
  }
  if (request.major < kProtocolMajor || request.minor < kMinimumMinor) {
    decision.kind = InitDecision::Kind::Refuse;
    decision.error = EPROTO;
    return decision;
  }

  // Capabilities we can use, asked for only when the kernel offers them.
  // READDIRPLUS hands the kernel each name's attributes with the listing,
  // so that `ls -l` needs no lookup per name.
  constexpr std::uint32_t kWanted = FUSE_ASYNC_READ | FUSE_ATOMIC_O_TRUNC | FUSE_AUTO_INVAL_DATA | FUSE_ASYNC_DIO |
                                    FUSE_PARALLEL_DIROPS | FUSE_HANDLE_KILLPRIV | FUSE_MAX_PAGES |
                                    FUSE_DO_READDIRPLUS | FUSE_READDIRPLUS_AUTO;
  // Intersecting with the offer keeps us from claiming a feature the kernel lacks. FUSE_BIG_WRITES
  // is the exception and is set whether offered or not.
  std::uint32_t flags = (request.flags & kWanted) | FUSE_BIG_WRITES;

  auto& out = decision.reply;
  out.major = kProtocolMajor;
  // Both sides then speak the lower minor, so neither uses structures the other does not know.
  out.minor = std::min(request.minor, kProtocolMinor);
  out.max_readahead = request.max_readahead;
  out.flags = flags;
  out.max_background = kMaxBackground;
  out.congestion_threshold = kCongestionThreshold;
  out.max_write = kMaxWrite;
  // In nanoseconds: timestamps are kept at full resolution.
  out.time_gran = 1;
  if (flags & FUSE_MAX_PAGES) {
    // Rounds up, so that the last partial page is counted: a limit of 4097 bytes with 4096-byte
    // pages would give (4096 / 4096) + 1 = 2. The cap that follows is the largest value the 16-bit
    // field can hold.
    const std::size_t pages = (kMaxWrite - 1) / page_size + 1;
    out.max_pages = static_cast<std::uint16_t>(std::min<std::size_t>(pages, 65535));
  }
  // Must follow the general limits, since it overwrites max_write and max_pages. Wanting the ring
  // is not enough: the kernel must have offered it in this same request.
  if (take_ring && ring_offered(request)) {
    // Every entry's payload buffer must hold max_write and max_pages pages:
    // a read-only mount has no writes, and reads of more than a MiB at once
    // gain nothing, so both are kept to the payload the entries have.
    out.flags |= ring_abi::kInitExt;
    // Takes effect only together with the extension flag set just above, without which the kernel
    // ignores flags2.
    out.flags2 |= ring_abi::kOverIoUring;
    out.max_write = static_cast<std::uint32_t>(kRingPayloadSize);
    // Rounds down, unlike the computation above, because the pages must fit in the payload buffer:
    // 10000 bytes would hold 2 pages of 4096, not 3.
    if (flags & FUSE_MAX_PAGES) out.max_pages = static_cast<std::uint16_t>(kRingPayloadSize / page_size);
  }
  decision.kind = InitDecision::Kind::Accept;
  // From minor 23 on the kernel reads the whole structure; fields it does
  // not know at its minor are zero.
  decision.reply_size = sizeof(fuse_init_out);
  return decision;
}

// Takes a complete structure, with no check for a short body. take_ring is left at its declared
// default.
InitDecision init_reply_for(const fuse_init_in& request, std::size_t page_size) {
  return init_reply_for(InitRequest{request.major, request.minor, request.max_readahead, request.flags, request.flags2},
                        page_size);
}

fuse_attr encode_attr(const FileAttributes& a) {
  // Zeroed first, so fields not assigned below reach the kernel as 0 and not as leftover stack
  // bytes. The other encoders start the same way.
  fuse_attr out{};
  out.ino = a.ino;
  out.size = a.size;
  out.blocks = a.blocks;
  // The wire field is unsigned. A time before 1970 goes out as its two's complement, so -1 second
  // becomes 2^64 - 1, which the kernel turns back into a signed value.
  out.atime = static_cast<std::uint64_t>(a.atime.seconds);
  out.mtime = static_cast<std::uint64_t>(a.mtime.seconds);
  out.ctime = static_cast<std::uint64_t>(a.ctime.seconds);
  out.atimensec = a.atime.nanoseconds;
  out.mtimensec = a.mtime.nanoseconds;
  out.ctimensec = a.ctime.nanoseconds;
  out.mode = a.mode;
  out.nlink = a.nlink;
  out.uid = a.uid;
  out.gid = a.gid;
  out.rdev = a.rdev;
  out.blksize = a.blksize;
  return out;
}

// entry_valid says how long the kernel may trust the name, attr_valid how long it may trust the
// attributes; the two are independent, and each is split into seconds and nanoseconds.
fuse_entry_out encode_entry(const EntryReply& reply) {
  fuse_entry_out out{};
  out.nodeid = reply.node_id;
  out.generation = reply.generation;
  out.entry_valid = reply.entry_valid.seconds;
  out.attr_valid = reply.attr_valid.seconds;
  out.entry_valid_nsec = reply.entry_valid.nanoseconds;
  out.attr_valid_nsec = reply.attr_valid.nanoseconds;
  out.attr = encode_attr(reply.attr);
  return out;
}

fuse_attr_out encode_attr_out(const AttrReply& reply) {
  fuse_attr_out out{};
  out.attr_valid = reply.attr_valid.seconds;
  out.attr_valid_nsec = reply.attr_valid.nanoseconds;
  out.attr = encode_attr(reply.attr);
  return out;
}

fuse_open_out encode_open(const OpenReply& reply) {
  fuse_open_out out{};
  out.fh = reply.fh;
  out.open_flags = reply.open_flags;
  return out;
}

std::vector<std::byte> encode_inval_entry(std::uint64_t parent, std::string_view name) {
  fuse_out_header header{};
  fuse_notify_inval_entry_out body{};
  // The name is followed by a NUL byte, which namelen does not count.
  header.len = static_cast<std::uint32_t>(sizeof header + sizeof body + name.size() + 1);
  // In a message with unique 0 the kernel reads the error field as a notification code. The code
  // is positive, whereas errors in replies are negative.
  header.error = FUSE_NOTIFY_INVAL_ENTRY;
  header.unique = 0;
  body.parent = parent;
  body.namelen = static_cast<std::uint32_t>(name.size());
  // The vector starts out zeroed, which already supplies the closing NUL, so only the name's own
  // bytes are copied. For "a.txt" the message is 16 + 16 + 5 + 1 = 38 bytes, with a namelen of 5.
  std::vector<std::byte> message(header.len);
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + sizeof header, &body, sizeof body);
  std::memcpy(message.data() + sizeof header + sizeof body, name.data(), name.size());
  return message;
}

InvalInodeNotification encode_inval_inode(std::uint64_t ino) {
  InvalInodeNotification out{};
  // The length is fixed at 16 + 24 = 40 bytes, as no name follows. Header and body are separate
  // members, so a sender can pass them on as two pieces.
  out.header.len = sizeof(out.header) + sizeof(out.body);
  out.header.error = FUSE_NOTIFY_INVAL_INODE;
  out.header.unique = 0;
  out.body.ino = ino;
  // A negative offset: the attributes only. Dropping pages as well would
  // make the kernel wait for every locked page of the file, that is for
  // the reads of it in flight, and one that never ends would hold the
  // notification (and the unmount after it) for good.
  out.body.off = -1;
  // Has no effect while the offset is negative, since no page range is then dropped.
  out.body.len = 0;
  return out;
}

// Block and inode counts stay 0, so tools show a filesystem without capacity or free space. The
// block size is nonzero because programs multiply and divide by it.
fuse_statfs_out default_statfs() {
  fuse_statfs_out out{};
  out.st.bsize = 512;
  out.st.frsize = 512;
  out.st.namelen = 255;
  return out;
}

fuse_out_header encode_out_header(std::uint64_t unique, int errno_value, std::size_t body_size) {
  // The kernel rejects a reply whose error is outside -511 to 0, which would leave the caller
  // waiting, so an impossible value is sent as EIO. Passing an already negated errno such as -2
  // therefore yields EIO, not ENOENT.
  if (errno_value < 0 || errno_value >= 512) errno_value = EIO;
  fuse_out_header out{};
  // body_size counts what follows the header, so a bare error reply passes 0 and gets a length of
  // 16.
  out.len = static_cast<std::uint32_t>(sizeof(fuse_out_header) + body_size);
  // The protocol wants the errno negated: ENOENT (2) is sent as -2, and 0 means success.
  out.error = -errno_value;
  out.unique = unique;
  return out;
}

}  // namespace dravik::fuse
