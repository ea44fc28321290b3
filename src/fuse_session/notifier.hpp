// The session's Notifier: notifications go to the device from a thread of
// their own. The kernel takes FUSE_NOTIFY_INVAL_INODE only once it can lock
// the file's cached pages, and pages being read ahead stay locked until
// their READ is answered; written from a request lane, the notification
// could wait for a READ that only that lane would answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "fuse_session/types.hpp"

namespace dravik::fuse {

class ReplyChannel;

class DeviceNotifier final : public Notifier {
 public:
  explicit DeviceNotifier(std::shared_ptr<ReplyChannel> channel);
  ~DeviceNotifier() override;
  DeviceNotifier(const DeviceNotifier&) = delete;
  DeviceNotifier& operator=(const DeviceNotifier&) = delete;

  void invalidate_inode(std::uint64_t ino) override;
  // Drops what is still queued and ends the thread once the notification
  // being written (if any) is in; later notifications are dropped.
  void stop();

 private:
  void run();

  std::shared_ptr<ReplyChannel> channel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::uint64_t> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dravik::fuse
