/*
 * Callers put notices on a queue under a mutex; one thread takes them in order, encodes each as an
 * inode or a name notification and sends it through the reply channel. A send that fails is traced
 * and not retried, and the caller is never told. A stopping flag under the same mutex ends both
 * sides: once it is set, new notices are dropped and the thread leaves its loop.
 */
#include "fuse_session/notifier.hpp"

#include <span>

#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"
#include "log/log.hpp"

namespace dravik::fuse {

namespace {
constexpr std::string_view kTarget = "dravik::fuse_session";
}  // namespace

// The thread starts in the initializer list and uses the mutex, queue and flag at once, so thread_
// must stay the last member declared.
DeviceNotifier::DeviceNotifier(std::shared_ptr<ReplyChannel> channel)
    : channel_(std::move(channel)), thread_([this] { run(); }) {}

DeviceNotifier::~DeviceNotifier() { stop(); }

void DeviceNotifier::invalidate_inode(std::uint64_t ino) { queue(Notice{ino, std::nullopt}); }

void DeviceNotifier::invalidate_entry(std::uint64_t parent, std::string name) {
  queue(Notice{parent, std::move(name)});
}

void DeviceNotifier::queue(Notice notice) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(notice));
  }
  wake_.notify_one();
}

void DeviceNotifier::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the thread cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  // Waits for a send in progress. The joinable() test lets the destructor call this again after an
  // explicit stop().
  if (thread_.joinable()) thread_.join();
}

void DeviceNotifier::run() {
  for (;;) {
    Notice notice;
    {
      // Released before the send, so callers can go on queueing while the kernel holds a message
      // up.
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      notice = std::move(queue_.front());
      queue_.pop_front();
    }
    // ENOENT: the kernel no longer knows the inode (or the name), nothing
    // to drop.
    if (notice.name) {
      // The kernel takes the directory's lock for it: a lookup in flight
      // there is answered first, by a lane, never by this thread.
      const auto message = encode_inval_entry(notice.ino, *notice.name);
      constexpr std::size_t kHeader = sizeof(fuse_out_header);
      const std::span<const std::byte> body[] = {std::span(message).subspan(kHeader)};
      auto sent = channel_->send(std::span(message).first(kHeader), body);
      if (!sent) {
        log::trace(kTarget, "invalidate_entry: {} in {} not taken: {}", log::quoted(*notice.name), notice.ino,
                   sent.error().message());
      }
      continue;
    }
    const auto message = encode_inval_inode(notice.ino);
    const std::span<const std::byte> body[] = {
        std::as_bytes(std::span(&message.body, 1)),
    };
    auto sent = channel_->send(std::as_bytes(std::span(&message.header, 1)), body);
    if (!sent) log::trace(kTarget, "invalidate_inode: {} not taken: {}", notice.ino, sent.error().message());
  }
}

}  // namespace dravik::fuse
