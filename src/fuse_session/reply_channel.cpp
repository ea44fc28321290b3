/*
 * Sends FUSE replies through a shared descriptor and turns failures into std::error_code. send
 * builds its vector list before taking the lock, then holds the lock in shared mode across the
 * write. close takes it exclusively, so the descriptor cannot go away in the middle of a write.
 * Failures of the system call keep their errno, while the channel's own use the category defined
 * here.
 */
#include "fuse_session/reply_channel.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace dravik::fuse {

namespace {

class ReplyFailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dravik::fuse::reply"; }
  std::string message(int value) const override {
    switch (static_cast<ReplyFailure>(value)) {
      case ReplyFailure::AlreadyReplied:
        return "request already replied to";
      case ReplyFailure::ChannelClosed:
        return "FUSE device closed";
      case ReplyFailure::ShortWrite:
        return "FUSE device took part of a reply";
    }
    return "unknown reply failure";
  }
};

}  // namespace

// Error categories compare by address, so every code must refer to this one instance.
const std::error_category& reply_failure_category() {
  static const ReplyFailureCategory category;
  return category;
}

std::error_code make_error_code(ReplyFailure failure) {
  return {static_cast<int>(failure), reply_failure_category()};
}

ReplyChannel::ReplyChannel(int fd) : fd_(fd) {}

ReplyChannel::~ReplyChannel() { close(); }

void ReplyChannel::close() {
  std::unique_lock lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    // The -1 makes a second close, such as the destructor's, do nothing and lets send detect the
    // closed channel.
    fd_ = -1;
  }
}

int ReplyChannel::fd() const {
  std::shared_lock lock(mutex_);
  // The lock ends with the return, so a close may follow before the caller uses the number.
  return fd_;
}

std::expected<void, std::error_code> ReplyChannel::send(std::span<const std::byte> header,
                                                        std::span<const std::span<const std::byte>> body) {
  std::size_t total = header.size();
  for (const auto& piece : body) total += piece.size();

  // Small replies (all but READ and READDIR data) fit the stack array.
  constexpr std::size_t kInline = 8;
  // The header takes one slot, so up to seven body pieces fit without a heap allocation.
  iovec inline_vectors[kInline];
  // Both vectors are declared outside the branches because the iovecs may point into them until
  // writev returns.
  std::vector<iovec> many;
  std::vector<std::byte> gathered;
  iovec* vectors = inline_vectors;
  int count = 0;

  // iovec has no const form; writev only reads the bytes.
  auto make = [](std::span<const std::byte> bytes) {
    return iovec{const_cast<std::byte*>(bytes.data()), bytes.size()};
  };

  if (body.size() + 1 <= kInline) {
    vectors[count++] = make(header);
    for (const auto& piece : body) vectors[count++] = make(piece);
  } else if (body.size() + 1 <= IOV_MAX) {
    many.reserve(body.size() + 1);
    many.push_back(make(header));
    for (const auto& piece : body) many.push_back(make(piece));
    vectors = many.data();
    count = static_cast<int>(many.size());
  } else {
    // More pieces than writev accepts (many tiny directory records): one
    // copy into a single buffer keeps the reply a single write.
    gathered.reserve(total - header.size());
    for (const auto& piece : body) gathered.insert(gathered.end(), piece.begin(), piece.end());
    vectors[count++] = make(header);
    vectors[count++] = make(gathered);
  }

  std::shared_lock lock(mutex_);
  if (fd_ < 0) return std::unexpected(make_error_code(ReplyFailure::ChannelClosed));
  ssize_t written;
  // A signal that interrupts the call before anything is written leads to a retry with the same
  // vectors.
  do {
    written = ::writev(fd_, vectors, count);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // The remainder is not sent on, since a second write would reach the device as a separate reply.
  if (static_cast<std::size_t>(written) != total) return std::unexpected(make_error_code(ReplyFailure::ShortWrite));
  return {};
}

}  // namespace dravik::fuse
