// FuseSession: mounts through the fusermount helper, completes INIT and
// serves the kernel's requests from /dev/fuse.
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

class FuseSession {
 public:
  // Runs the mount helper with the option arguments, "--" and the mount point,
  // receives the device descriptor and answers INIT.
  static boost::asio::awaitable<std::expected<std::unique_ptr<FuseSession>, SessionError>> mount(
      boost::asio::any_io_executor executor, std::filesystem::path mountpoint, std::vector<std::string> options);

  ~FuseSession();

  // Reads requests one at a time and runs one task per request (at most
  // 1024 at once). Returns when the kernel ends the session (ENODEV), on
  // another read error, or when cancelled.
  boost::asio::awaitable<std::expected<void, SessionError>> serve(std::shared_ptr<Filesystem> filesystem);

  // Lazy, quiet unmount through the helper (outcome ignored), then closes
  // the device.
  void unmount();

 private:
  struct Impl;
  explicit FuseSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravik::fuse
