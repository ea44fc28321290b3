// The vocabulary the filesystem shares with the FUSE session layer: the
// decoded requests the layer hands over, the replies the filesystem sends
// back, and the RequestContext that carries exactly one reply per request.
#pragma once

#include <linux/fuse.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "runtime/lane.hpp"

namespace dravik::fuse {

struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Validity {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const Validity&, const Validity&) = default;
};

struct FileAttributes {
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  Timestamp atime;
  Timestamp mtime;
  Timestamp ctime;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t rdev = 0;
  std::uint32_t blksize = 0;
  friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

struct EntryReply {
  std::uint64_t node_id = 0;
  std::uint64_t generation = 0;
  Validity entry_valid;
  Validity attr_valid;
  FileAttributes attr;
};

struct AttrReply {
  Validity attr_valid;
  FileAttributes attr;
};

struct OpenReply {
  std::uint64_t fh = 0;
  std::uint32_t open_flags = 0;
};

// Directory entry types as READDIR carries them.
inline constexpr std::uint32_t kTypeUnknown = 0;
inline constexpr std::uint32_t kTypeDirectory = 4;
inline constexpr std::uint32_t kTypeRegular = 8;

// One READDIR record in the kernel's layout: ino (u64), offset (u64),
// name length (u32), type (u32), the name, zero bytes up to a multiple of 8.
// Built once, then shared between a directory snapshot and the replies that
// send it.
class DirectoryEntry {
 public:
  DirectoryEntry(std::uint64_t ino, std::uint64_t offset, std::uint32_t type, std::string_view name);

  std::span<const std::byte> bytes() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }  // padded length
  // The fields read back, for tests.
  std::uint64_t ino() const;
  std::uint64_t offset() const;
  std::uint32_t type() const;
  std::string_view name() const;

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_;
};

using SharedDirectoryEntry = std::shared_ptr<const DirectoryEntry>;

// The records of one READDIR or READDIRPLUS reply, written into one buffer
// as they are added: for READDIR the record alone, for READDIRPLUS the
// name's entry (what a LOOKUP would answer) before it. A record is taken
// only while the reply stays below the size the kernel asked for, so the
// first one refused ends the reply.
class DirectoryReply {
 public:
  DirectoryReply(std::uint32_t size, bool plus);

  bool plus() const { return plus_; }
  // Whether a record of this name would still be taken.
  bool fits(std::string_view name) const;
  // False, and nothing written, when the record does not fit. In a
  // READDIRPLUS reply, a record without an entry ("." and "..", which the
  // kernel never takes one for) carries node id 0: the name only.
  bool add(std::uint64_t ino, std::uint64_t offset, std::uint32_t type, std::string_view name,
           const EntryReply* entry = nullptr);
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
  std::uint32_t limit_;
  bool plus_;
};

// One record of a READDIR or READDIRPLUS reply read back, for tests.
struct DirectoryRecord {
  std::uint64_t ino = 0;
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::string name;
  std::optional<fuse_entry_out> entry;  // READDIRPLUS only
};
// The records of a reply; nullopt when the bytes are not whole records.
std::optional<std::vector<DirectoryRecord>> read_directory_reply(std::span<const std::byte> bytes, bool plus);

// Decoded requests, each with the opcode whose row in the opcode table
// (protocol.hpp) decodes and names it. Names are byte strings exactly as
// the kernel sent them.
struct Lookup {
  static constexpr std::uint32_t kOpcode = FUSE_LOOKUP;
  std::uint64_t parent;
  std::string name;
};
struct Getattr {
  static constexpr std::uint32_t kOpcode = FUSE_GETATTR;
  std::uint64_t ino;
  // The open file the kernel asks through (FUSE_GETATTR_FH), as when a
  // read needs the size; none for stat of a path.
  std::optional<std::uint64_t> fh = std::nullopt;
};
struct Opendir {
  static constexpr std::uint32_t kOpcode = FUSE_OPENDIR;
  std::uint64_t ino;
  std::uint32_t flags;
};
struct Readdir {
  static constexpr std::uint32_t kOpcode = FUSE_READDIR;
  std::uint64_t ino;
  std::uint64_t fh;
  std::uint64_t offset;
  std::uint32_t size;
  bool is_plus;
};
struct Releasedir {
  static constexpr std::uint32_t kOpcode = FUSE_RELEASEDIR;
  std::uint64_t ino;
  std::uint64_t fh;
};
struct Open {
  static constexpr std::uint32_t kOpcode = FUSE_OPEN;
  std::uint64_t ino;
  std::uint32_t flags;
};
struct Release {
  static constexpr std::uint32_t kOpcode = FUSE_RELEASE;
  std::uint64_t ino;
  std::uint64_t fh;
};
struct Read {
  static constexpr std::uint32_t kOpcode = FUSE_READ;
  std::uint64_t ino;
  std::uint64_t fh;
  std::uint64_t offset;
  std::uint32_t size;
};
// The kernel lets go of a node: it drops `nlookup` of the lookups it
// counted (each LOOKUP reply, each READDIRPLUS entry). Never answered.
struct Forget {
  static constexpr std::uint32_t kOpcode = FUSE_FORGET;
  std::uint64_t ino;
  std::uint64_t nlookup;
};
// Several FORGETs in one request.
struct BatchForget {
  static constexpr std::uint32_t kOpcode = FUSE_BATCH_FORGET;
  struct Node {
    std::uint64_t ino;
    std::uint64_t nlookup;
  };
  std::vector<Node> nodes;
};
// Any request the filesystem has no handler for.
struct Unhandled {
  static constexpr std::string_view kName = "Unhandled";
  std::uint32_t opcode;
  std::uint64_t ino;
};

using Operation =
    std::variant<Lookup, Getattr, Opendir, Readdir, Releasedir, Open, Release, Read, Forget, BatchForget, Unhandled>;

// The request's debug rendering, as log lines show it:
//   Lookup { parent: 1, name: "docs" }
//   Readdir { ino: 2, fh: 0, offset: 0, size: 4096, is_plus: false }
std::string debug_string(const Operation& operation);

// The same rendering, made only when a log line that shows it is written,
// so that a request's debug line costs nothing while the filter drops it.
template <typename Op>
struct DebugView {
  const Op& operation;
};
template <typename Op>
DebugView<Op> debug_view(const Op& operation) {
  return {operation};
}

class ReplySink;

// Carries one request's reply back to the kernel, and the lane the request
// runs on down to the code that answers it. A second reply is refused (and
// reported as an error) rather than written.
class RequestContext {
 public:
  using Result = std::expected<void, std::error_code>;

  // `lane` is the lane the request runs on: set for every request a
  // session routes, none for INIT and for tests of the encoding.
  RequestContext(std::shared_ptr<ReplySink> sink, std::uint64_t unique, runtime::Lane* lane = nullptr);
  RequestContext(RequestContext&&) noexcept;
  RequestContext& operator=(RequestContext&&) noexcept;
  ~RequestContext();

  std::uint64_t unique() const { return unique_; }
  bool replied() const { return replied_; }
  runtime::Lane& lane() const { return *lane_; }

  Result reply(const EntryReply& reply);
  Result reply(const AttrReply& reply);
  Result reply(const OpenReply& reply);
  Result reply(const DirectoryReply& reply);
  // A data reply made of pieces sent back to back in one write: file bytes,
  // or READDIR records. No pieces is an empty reply.
  Result reply_data(std::span<const std::span<const std::byte>> pieces);
  Result reply_empty();
  // errno is positive (ENOENT, EIO, ...).
  Result reply_error(int errno_value);

  // Memory for a data reply of up to `size` bytes (fewer when the reply
  // cannot be longer), where its bytes are written as they arrive; then
  // reply_in_place sends the first `size` of them, with no copy. Over the
  // ring it is the entry's own payload, which the kernel reads the reply
  // from; through the device a buffer the lane keeps for replies.
  std::span<std::byte> reply_buffer(std::size_t size);
  Result reply_in_place(std::size_t size);

 private:
  Result send(std::span<const std::span<const std::byte>> body, int error);
  void release_buffer();

  std::shared_ptr<ReplySink> channel_;
  std::uint64_t unique_;
  runtime::Lane* lane_ = nullptr;
  bool replied_ = false;
  // What reply_buffer handed out: the sink's own memory, or this buffer.
  bool in_sink_ = false;
  runtime::ReplyBuffer buffer_;
};

// Open flags of an OPEN reply: keep the pages the kernel has cached of the
// file (they are still the file's).
inline constexpr std::uint32_t kKeepCache = FOPEN_KEEP_CACHE;
// Open flags of an OPEN reply: this open's reads bypass the page cache.
inline constexpr std::uint32_t kDirectIo = FOPEN_DIRECT_IO;

// Tells the kernel of changes it cannot see for itself. Notifications are
// written to the device apart from the request lanes, so calling them never
// blocks; they are dropped once the session has ended.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // FUSE_NOTIFY_INVAL_INODE for the file's attributes: the kernel asks for
  // them again. (Its cached pages stay: they are all of the inode's one
  // version.)
  virtual void invalidate_inode(std::uint64_t ino) = 0;
  // FUSE_NOTIFY_INVAL_ENTRY: the kernel drops the name from the directory
  // (the next use looks it up again) and, once nothing uses the node, lets
  // go of it (FORGET).
  virtual void invalidate_entry(std::uint64_t parent, std::string name) = 0;
};

// What serve hands each request to. The result is that of sending the
// reply; leaving a request unanswered lets the session send its default.
class Filesystem {
 public:
  virtual ~Filesystem() = default;
  virtual boost::asio::awaitable<RequestContext::Result> call(RequestContext& context, Operation operation) = 0;
  // Called by serve before the first request, with the notifier of the
  // session's device.
  virtual void attach(std::shared_ptr<Notifier> /*notifier*/) {}
};

}  // namespace dravik::fuse

template <typename Op>
struct fmt::formatter<dravik::fuse::DebugView<Op>> : fmt::formatter<std::string_view> {
  auto format(const dravik::fuse::DebugView<Op>& view, fmt::format_context& context) const {
    const std::string text = dravik::fuse::debug_string(dravik::fuse::Operation(view.operation));
    return fmt::formatter<std::string_view>::format(text, context);
  }
};
