// FuseSession: mounts through the fusermount helper, completes INIT and
// serves the kernel's requests from /dev/fuse.
//
// The layer has three parts: protocol.hpp turns bytes into typed requests
// and replies into bytes, mount.hpp talks to the helper, and this session
// ties them together. serve is one coroutine that reads one request at a
// time into one large buffer (the kernel refuses smaller reads), copies the
// request's own bytes out and runs it as a task of its own on the runtime's
// executor, so requests are handled on any worker thread and answered in any
// order. Requests the filesystem leaves unanswered get the default answer:
// ENOSYS, a fixed statfs for STATFS, nothing for FORGET, BATCH_FORGET and
// INTERRUPT.
//
// Lifetime: unmount (or the destructor) removes the mount and closes the
// device; call it after serve has returned. Replies that arrive later fail
// with ReplyFailure::ChannelClosed. The executor given to mount must outlive
// the request tasks, i.e. the runtime outlives the session's use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fuse_session/types.hpp"

namespace dravik::fuse {

// A failure of mount, INIT or serving: what failed, and the operating
// system's error when there is one.
struct SessionError {
  std::string kind;            // e.g. "MountHelper", "Init", "Io"
  std::string message;         // human-readable detail
  std::error_code os_error;    // empty when none
  // "Io { code: 2, message: \"No such file or directory\" }" style rendering
  // for the "Error: " line.
  std::string debug() const;
};

// What INIT settled: the kernel's offer and our answer.
struct NegotiatedInit {
  std::uint32_t kernel_major = 0;
  std::uint32_t kernel_minor = 0;
  std::uint32_t kernel_max_readahead = 0;
  std::uint32_t kernel_flags = 0;
  std::uint32_t minor = 0;  // the protocol minor in use
  std::uint32_t flags = 0;  // the capability flags we asked for
  std::uint32_t max_write = 0;
  std::uint16_t max_pages = 0;
};

class FuseSession {
 public:
  // Runs the mount helper with the option arguments, "--" and the mount point,
  // receives the device descriptor and answers INIT.
  static boost::asio::awaitable<std::expected<std::unique_ptr<FuseSession>, SessionError>> mount(
      boost::asio::any_io_executor executor, std::filesystem::path mountpoint, std::vector<std::string> options);

  // Serves a descriptor that is already past INIT (or a stand-in for the
  // device, such as a SOCK_SEQPACKET socket in tests), taking ownership of
  // it. Nothing is mounted, so unmount only closes it.
  static std::unique_ptr<FuseSession> adopt(boost::asio::any_io_executor executor, int device_fd);

  ~FuseSession();

  // Reads requests one at a time and runs one task per request (at most
  // 1024 at once). Returns success when the kernel ends the session
  // (ENODEV) or when cancelled (promptly: every wait in it is cancellable),
  // and a SessionError on another read error. Request tasks still running
  // keep the filesystem alive and finish on their own.
  boost::asio::awaitable<std::expected<void, SessionError>> serve(std::shared_ptr<Filesystem> filesystem);

  // Lazy, quiet unmount through the helper (outcome ignored), then closes
  // the device.
  void unmount();

  const NegotiatedInit& negotiated() const;
  const std::filesystem::path& mountpoint() const;

 private:
  struct Impl;
  explicit FuseSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravik::fuse
