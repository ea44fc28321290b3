// The client side of the fusermount helper: the unprivileged way to mount
// a FUSE filesystem and to remove it again.
//
// Mounting: the helper opens /dev/fuse, mounts it and passes the descriptor
// back over a Unix socket whose number it finds in _FUSE_COMMFD, as one
// byte with an SCM_RIGHTS message. With "auto_unmount" the helper then
// stays behind as a watcher (this one as our child, other versions fork)
// and removes the mount once our end of that socket closes, so the socket
// is kept open for the whole session and closed only at its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fuse_session/session.hpp"

namespace dravik::fuse {

// The helper's names, in the order they are looked for.
inline constexpr std::string_view kHelperNames[] = {"fusermount3", "fusermount"};

// Looks for an executable fusermount3, then fusermount, in the directories
// of a PATH value (empty entries are skipped, not taken as ".").
std::optional<std::filesystem::path> find_mount_helper(std::string_view path_variable);

// What a successful helper run leaves us: the FUSE device (close-on-exec,
// non-blocking), our end of the socket pair, and the helper's process.
struct MountedDevice {
  int device_fd = -1;
  int socket_fd = -1;
  pid_t helper_pid = -1;
};

// Runs `helper OPTIONS... -- MOUNTPOINT` and receives the device. A helper
// that cannot be started, or that exits without passing a descriptor, is a
// MountHelper error carrying what the helper wrote to its standard error.
boost::asio::awaitable<std::expected<MountedDevice, SessionError>> run_mount_helper(
    boost::asio::any_io_executor executor, const std::filesystem::path& helper,
    const std::filesystem::path& mountpoint, const std::vector<std::string>& options);

// Runs `helper -u -q -z -- MOUNTPOINT` and waits up to `timeout` for it
// (then kills it). The outcome is not reported: the mount may already be
// gone.
void run_unmount_helper(const std::filesystem::path& helper, const std::filesystem::path& mountpoint,
                        std::chrono::milliseconds timeout);

// Waits up to `timeout` for the child to exit and reaps it. Returns its
// wait status, or nothing if it is still running (or was reaped elsewhere).
std::optional<int> reap_child(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace dravik::fuse
