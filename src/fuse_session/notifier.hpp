// The session's Notifier: notifications go to the device from a thread of
// their own, so that a request lane never waits for the kernel to take
// one (the kernel takes some only once it can lock what requests in flight
// hold).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  void invalidate_entry(std::uint64_t parent, std::string name) override;
  // Drops what is still queued and ends the thread once the notification
  // being written (if any) is in; later notifications are dropped.
  void stop();

 private:
  // An inode's attributes, or (with a name) a name in the directory `ino`.
  struct Notice {
    std::uint64_t ino = 0;
    std::optional<std::string> name;
  };
  void queue(Notice notice);
  void run();

  std::shared_ptr<ReplyChannel> channel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Notice> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dravik::fuse
