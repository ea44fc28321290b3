/*
 * Queues inode numbers under a mutex and lets one thread turn each into an invalidation message
 * and write it to the reply channel, until stop() discards the queue and joins that thread.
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

// The thread starts here, so thread_ must stay the last member: run() uses the mutex, queue and
// flag at once.
DeviceNotifier::DeviceNotifier(std::shared_ptr<ReplyChannel> channel)
    : channel_(std::move(channel)), thread_([this] { run(); }) {}

DeviceNotifier::~DeviceNotifier() { stop(); }

void DeviceNotifier::invalidate_inode(std::uint64_t ino) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(ino);
  }
  wake_.notify_one();
}

void DeviceNotifier::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  // The joinable test lets the destructor call stop() again after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

void DeviceNotifier::run() {
  for (;;) {
    std::uint64_t ino = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      ino = queue_.front();
      queue_.pop_front();
    }
    // Sent with the mutex released, so a slow write does not block invalidate_inode.
    const auto message = encode_inval_inode(ino);
    const std::span<const std::byte> body[] = {
        std::as_bytes(std::span(&message.body, 1)),
    };
    // ENOENT: the kernel no longer knows the inode, nothing to drop.
    auto sent = channel_->send(std::as_bytes(std::span(&message.header, 1)), body);
    if (!sent) log::trace(kTarget, "invalidate_inode: {} not taken: {}", ino, sent.error().message());
  }
}

}  // namespace dravik::fuse
