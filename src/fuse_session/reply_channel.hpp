// Where replies go: the write side of the FUSE device (ReplyChannel), or
// a ring entry (ring_source.hpp). The device channel is shared by every
// request in flight.
//
// Each reply is one writev of header and body pieces: the kernel takes a
// reply only whole, and a single writev on /dev/fuse is never interleaved
// with another, so any number of threads may send at once without a lock
// between them. The channel owns the descriptor; close() (at unmount) waits
// for sends already under way and makes later ones fail, and every
// RequestContext holds the channel by shared_ptr, so a late reply can never
// reach a descriptor number the process has since reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <shared_mutex>
#include <span>
#include <system_error>

namespace dravik::fuse {

// Failures of a reply that are not the operating system's.
enum class ReplyFailure {
  AlreadyReplied = 1,  // a request gets one reply; the second is refused unsent
  ChannelClosed,       // the session has closed the device
  ShortWrite,          // the device took only part of the reply
};

const std::error_category& reply_failure_category();
std::error_code make_error_code(ReplyFailure failure);

// What a RequestContext sends its one reply through.
class ReplySink {
 public:
  using Result = std::expected<void, std::error_code>;

  virtual ~ReplySink() = default;
  // Sends one reply: the header (a fuse_out_header), then the body pieces
  // back to back, as one whole reply.
  virtual Result send(std::span<const std::byte> header, std::span<const std::span<const std::byte>> body) = 0;

  // Memory of the sink's own that a data reply of up to `size` bytes can be
  // written into, to go with send_in_place; empty when the sink has none
  // (the device, which gathers a reply from wherever it is). The memory is
  // the request's until release_space: its task may go on writing into it
  // until it ends, so a reply sent another way meanwhile (an INTERRUPT's
  // EINTR) is held back until then.
  virtual std::span<std::byte> reply_space(std::size_t /*size*/) { return {}; }
  // Sends a reply whose body is the first `size` bytes of reply_space.
  virtual Result send_in_place(std::span<const std::byte> /*header*/, std::size_t /*size*/) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  // The request that had reply_space has ended.
  virtual void release_space() {}
};

class ReplyChannel final : public ReplySink {
 public:
  // Takes ownership of fd.
  explicit ReplyChannel(int fd);
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel() override;

  // One write. More pieces than one writev takes are gathered into one
  // buffer.
  std::expected<void, std::error_code> send(std::span<const std::byte> header,
                                            std::span<const std::span<const std::byte>> body) override;

  // Closes the descriptor; idempotent.
  void close();
  // The descriptor (for reading requests), or -1 once closed.
  int fd() const;

 private:
  mutable std::shared_mutex mutex_;
  int fd_;
};

}  // namespace dravik::fuse

template <>
struct std::is_error_code_enum<dravik::fuse::ReplyFailure> : std::true_type {};
