/*
 * Encodes directory listings in the kernel's fuse_dirent layout and decodes them again, renders
 * decoded operations as text, and sends a request's one answer through its sink. A handler answers
 * in one of two ways: it passes a reply value or pieces of data, which meet in send, or it asks
 * reply_buffer for memory, fills it and finishes with reply_in_place. Both ways check and set the
 * same replied_ flag, so a second answer fails with AlreadyReplied. The memory lies in the sink or
 * in a buffer of the context's own, and goes back when the context is destroyed or assigned over.
 */
#include "fuse_session/types.hpp"

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"
#include "log/log.hpp"

namespace dravik::fuse {

namespace {

// The bytes before the name in a record: 24, from two 64-bit fields and two 32-bit ones.
constexpr std::size_t kDirentHeader = offsetof(fuse_dirent, name);

// Rounds up to a multiple of 8, the alignment the kernel expects of records: a 5-byte name gives
// 24 + 5 = 29, padded to 32, while 32 stays 32.
std::size_t padded(std::size_t length) { return (length + 7) & ~std::size_t{7}; }

// The span borrows the value, which must outlive its use; the callers here keep theirs in a local
// until the send returns.
template <typename T>
std::span<const std::byte> as_bytes_of(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<const std::byte*>(&value), sizeof(T)};
}

// Copies the field out rather than casting the pointer, since the memory holds plain bytes and no
// T object.
template <typename T>
T field_at(const std::byte* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

}  // namespace

DirectoryEntry::DirectoryEntry(std::uint64_t ino, std::uint64_t offset, std::uint32_t type, std::string_view name)
    : size_(padded(kDirentHeader + name.size())) {
  // Value-initialised, so the padding after the name is zero.
  bytes_ = std::make_unique<std::byte[]>(size_);
  fuse_dirent head{};
  head.ino = ino;
  head.off = offset;
  // The length without the padding, so that name() gives back exactly the bytes put in.
  head.namelen = static_cast<std::uint32_t>(name.size());
  head.type = type;
  std::memcpy(bytes_.get(), &head, kDirentHeader);
  if (!name.empty()) std::memcpy(bytes_.get() + kDirentHeader, name.data(), name.size());
}

std::uint64_t DirectoryEntry::ino() const { return field_at<std::uint64_t>(bytes_.get(), offsetof(fuse_dirent, ino)); }
std::uint64_t DirectoryEntry::offset() const {
  return field_at<std::uint64_t>(bytes_.get(), offsetof(fuse_dirent, off));
}
std::uint32_t DirectoryEntry::type() const {
  return field_at<std::uint32_t>(bytes_.get(), offsetof(fuse_dirent, type));
}
// The view points into the entry's own bytes and is valid only while they are. No zero need follow
// it: an 8-byte name fills its 32-byte record to the end.
std::string_view DirectoryEntry::name() const {
  const auto length = field_at<std::uint32_t>(bytes_.get(), offsetof(fuse_dirent, namelen));
  return {reinterpret_cast<const char*>(bytes_.get()) + kDirentHeader, length};
}

DirectoryReply::DirectoryReply(std::uint32_t size, bool plus) : limit_(size), plus_(plus) {
  // The kernel's buffer: the reply never grows past it.
  bytes_.reserve(size);
}

// Counts what add would append, so the two must compute a record's size alike: the padded name
// record and, in a plus reply, the fuse_entry_out before it.
bool DirectoryReply::fits(std::string_view name) const {
  const std::size_t head = plus_ ? sizeof(fuse_entry_out) : 0;
  return bytes_.size() + head + padded(kDirentHeader + name.size()) < limit_;
}

// Appends a whole record or, when it returns false, changes nothing, so the caller can stop there
// and send what it has. The entry is used only in a plus reply.
bool DirectoryReply::add(std::uint64_t ino, std::uint64_t offset, std::uint32_t type, std::string_view name,
                         const EntryReply* entry) {
  if (!fits(name)) return false;
  const std::size_t head = plus_ ? sizeof(fuse_entry_out) : 0;
  const std::size_t record = head + padded(kDirentHeader + name.size());
  const std::size_t at = bytes_.size();
  // Value-initialised, so the padding after the name is zero.
  bytes_.resize(at + record);
  std::byte* out = bytes_.data() + at;
  if (plus_) {
    // Without an entry the attributes are all zero; a node id of 0 tells the kernel that this
    // record carries no lookup result, and the name is still listed.
    const fuse_entry_out encoded = entry ? encode_entry(*entry) : fuse_entry_out{};
    std::memcpy(out, &encoded, sizeof encoded);
    out += sizeof encoded;
  }
  fuse_dirent dirent{};
  dirent.ino = ino;
  dirent.off = offset;
  dirent.namelen = static_cast<std::uint32_t>(name.size());
  dirent.type = type;
  std::memcpy(out, &dirent, kDirentHeader);
  if (!name.empty()) std::memcpy(out + kDirentHeader, name.data(), name.size());
  return true;
}

// Walks records in the layout that add writes. Empty input gives an empty list; a record cut
// short, even in its final padding, gives nullopt for the whole input. Names are copied, so the
// records may outlive the bytes.
std::optional<std::vector<DirectoryRecord>> read_directory_reply(std::span<const std::byte> bytes, bool plus) {
  const std::size_t head = plus ? sizeof(fuse_entry_out) : 0;
  std::vector<DirectoryRecord> records;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The fixed part must be there before namelen can be read. The subtraction cannot wrap, since
    // at never passes the end.
    if (bytes.size() - at < head + kDirentHeader) return std::nullopt;
    DirectoryRecord record;
    if (plus) {
      fuse_entry_out entry;
      std::memcpy(&entry, bytes.data() + at, sizeof entry);
      record.entry = entry;
    }
    fuse_dirent dirent;
    std::memcpy(&dirent, bytes.data() + at + head, kDirentHeader);
    const std::size_t length = head + padded(kDirentHeader + dirent.namelen);
    // namelen comes from the input, so the whole record is checked before the name is copied.
    if (bytes.size() - at < length) return std::nullopt;
    record.ino = dirent.ino;
    record.offset = dirent.off;
    record.type = dirent.type;
    record.name.assign(reinterpret_cast<const char*>(bytes.data() + at + head + kDirentHeader), dirent.namelen);
    records.push_back(std::move(record));
    // At least 24 even for an empty name, so the loop always moves on.
    at += length;
  }
  return records;
}

namespace {

// The fields of each operation, as its debug rendering lists them.
std::string fields(const Lookup& op) { return fmt::format("parent: {}, name: {}", op.parent, log::quoted(op.name)); }
std::string fields(const Getattr& op) {
  return op.fh ? fmt::format("ino: {}, fh: {}", op.ino, *op.fh) : fmt::format("ino: {}", op.ino);
}
std::string fields(const Opendir& op) { return fmt::format("ino: {}, flags: {}", op.ino, op.flags); }
std::string fields(const Readdir& op) {
  return fmt::format("ino: {}, fh: {}, offset: {}, size: {}, is_plus: {}", op.ino, op.fh, op.offset, op.size,
                     op.is_plus);
}
std::string fields(const Releasedir& op) { return fmt::format("ino: {}, fh: {}", op.ino, op.fh); }
std::string fields(const Open& op) { return fmt::format("ino: {}, flags: {}", op.ino, op.flags); }
std::string fields(const Release& op) { return fmt::format("ino: {}, fh: {}", op.ino, op.fh); }
std::string fields(const Read& op) {
  return fmt::format("ino: {}, fh: {}, offset: {}, size: {}", op.ino, op.fh, op.offset, op.size);
}
std::string fields(const Forget& op) { return fmt::format("ino: {}, nlookup: {}", op.ino, op.nlookup); }
std::string fields(const BatchForget& op) { return fmt::format("nodes: {}", op.nodes.size()); }
std::string fields(const Unhandled& op) { return fmt::format("opcode: {}, ino: {}", op.opcode, op.ino); }

// Takes the name from the opcode's row in the table; for Unhandled the plain overload below is
// preferred to this template.
template <typename Op>
std::string_view name_of(const Op&) {
  return opcode_info(Op::kOpcode).name;
}
std::string_view name_of(const Unhandled&) { return Unhandled::kName; }

}  // namespace

// A Release of inode 5 with handle 3 gives its name, then { ino: 5, fh: 3 }. Each alternative of
// Operation needs a fields overload and a name, or this does not compile.
std::string debug_string(const Operation& operation) {
  return std::visit([](const auto& op) { return fmt::format("{} {{ {} }}", name_of(op), fields(op)); }, operation);
}

RequestContext::RequestContext(std::shared_ptr<ReplySink> sink, std::uint64_t unique, runtime::Lane* lane)
    : channel_(std::move(sink)), unique_(unique), lane_(lane) {}

// in_sink_ is taken from the other context, so that only one of the two releases the sink's space.
RequestContext::RequestContext(RequestContext&& other) noexcept
    : channel_(std::move(other.channel_)),
      unique_(other.unique_),
      lane_(other.lane_),
      replied_(other.replied_),
      in_sink_(std::exchange(other.in_sink_, false)),
      buffer_(std::move(other.buffer_)) {
  // The moved-from context can no longer reply, and must not look unanswered.
  other.replied_ = true;
}

RequestContext& RequestContext::operator=(RequestContext&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten: it needs the old sink and lane to hand the old
    // memory back.
    release_buffer();
    channel_ = std::move(other.channel_);
    unique_ = other.unique_;
    lane_ = other.lane_;
    replied_ = other.replied_;
    in_sink_ = std::exchange(other.in_sink_, false);
    buffer_ = std::move(other.buffer_);
    other.replied_ = true;
  }
  return *this;
}

// Only hands memory back; an unanswered request gets no reply from here.
RequestContext::~RequestContext() { release_buffer(); }

void RequestContext::release_buffer() {
  // Nothing writes into the reply's memory once its request's task ends
  // (the context lives in the task): the sink may let go of it, and the
  // lane may hand the buffer to its next reply.
  if (std::exchange(in_sink_, false) && channel_) channel_->release_space();
  if (buffer_.capacity() == 0) return;
  if (lane_ != nullptr) lane_->give_back(std::move(buffer_));
  buffer_ = runtime::ReplyBuffer();
}

// The first call chooses between the sink's memory and a buffer of the context's own, and later
// calls keep to that choice. An empty span from the sink means it offers no space.
std::span<std::byte> RequestContext::reply_buffer(std::size_t size) {
  if (in_sink_ || buffer_.capacity() != 0) return in_sink_ ? channel_->reply_space(size) : buffer_.span(size);
  if (channel_) {
    if (auto space = channel_->reply_space(size); !space.empty()) {
      in_sink_ = true;
      return space;
    }
  }
  buffer_ = lane_ != nullptr ? lane_->take_buffer(size) : runtime::ReplyBuffer(size);
  return buffer_.span(size);
}

// Here size is the length of the body to send. A body in the sink's memory is already in place, so
// only the header is passed along; one in the context's own buffer goes through send as a single
// piece.
RequestContext::Result RequestContext::reply_in_place(std::size_t size) {
  if (!in_sink_) {
    const std::span<const std::byte> pieces[] = {buffer_.span(size)};
    return send(pieces, 0);
  }
  // This path bypasses send, so it keeps the one-reply rule itself. It needs no check for a null
  // sink, since in_sink_ is set only after a sink gave space.
  if (replied_) return std::unexpected(make_error_code(ReplyFailure::AlreadyReplied));
  replied_ = true;
  const auto header = encode_out_header(unique_, 0, size);
  return channel_->send_in_place(as_bytes_of(header), size);
}

RequestContext::Result RequestContext::reply(const EntryReply& reply) {
  const auto out = encode_entry(reply);
  const std::span<const std::byte> pieces[] = {as_bytes_of(out)};
  return send(pieces, 0);
}

RequestContext::Result RequestContext::reply(const AttrReply& reply) {
  const auto out = encode_attr_out(reply);
  const std::span<const std::byte> pieces[] = {as_bytes_of(out)};
  return send(pieces, 0);
}

RequestContext::Result RequestContext::reply(const OpenReply& reply) {
  const auto out = encode_open(reply);
  const std::span<const std::byte> pieces[] = {as_bytes_of(out)};
  return send(pieces, 0);
}

// An empty listing is sent as a success without a body, which the kernel takes as the end of the
// directory.
RequestContext::Result RequestContext::reply(const DirectoryReply& reply) {
  const std::span<const std::byte> pieces[] = {reply.bytes()};
  return send(pieces, 0);
}

RequestContext::Result RequestContext::reply_data(std::span<const std::span<const std::byte>> pieces) {
  return send(pieces, 0);
}

RequestContext::Result RequestContext::reply_empty() { return send({}, 0); }

RequestContext::Result RequestContext::reply_error(int errno_value) {
  // An errno of 0 would read as success with no body; the kernel would take
  // that for a (wrong) answer, so it is sent as EIO.
  return send({}, errno_value == 0 ? EIO : errno_value);
}

RequestContext::Result RequestContext::send(std::span<const std::span<const std::byte>> body, int error) {
  if (replied_) return std::unexpected(make_error_code(ReplyFailure::AlreadyReplied));
  // Marked before writing: a reply the device refused is not followed by
  // another one.
  replied_ = true;
  // Comes after the flag is set, so a context without a sink reports ChannelClosed once and
  // AlreadyReplied from then on.
  if (!channel_) return std::unexpected(make_error_code(ReplyFailure::ChannelClosed));
  std::size_t body_size = 0;
  // The header carries the size of the whole body, however many pieces it comes in: 4096 and 100
  // bytes count as 4196.
  for (const auto& piece : body) body_size += piece.size();
  const auto header = encode_out_header(unique_, error, body_size);
  return channel_->send(as_bytes_of(header), body);
}

}  // namespace dravik::fuse
