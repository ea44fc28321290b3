// Keeps the mount helper's socket (mount.hpp) open past this process's
// death until the kernel has ended the FUSE connection, so that the
// helper's auto_unmount watcher removes the mount of a killed program.
//
// The watcher wakes when our end of its socket closes and opens the mount
// point: only ENOTCONN, a connection that has ended, makes it unmount; an
// open that succeeds or fails otherwise leaves the mount alone. Through
// /dev/fuse the device closes with the socket, as the process dies, and the
// connection has ended by the time the watcher looks. Over io_uring the
// kernel lets go of the device only after it has torn the rings down, from
// a worker a moment later; the watcher's open then waits for the
// connection, fails with ECONNABORTED as the connection ends, and the dead
// mount stays until someone unmounts it lazily.
//
// So, while requests come over the ring, a small child process holds a
// copy of our end. It waits on a socket of its own whose other end only
// we hold: a byte is the session ending in order (it exits at once; the
// session closes its own copy after its unmount); the end of that socket
// without a byte is this process gone. It then opens the mount point itself, which returns once the
// connection has ended, and exits, which closes the socket's last copy.
// Should the connection not end (something else holds the device), an
// alarm ends the wait, and the watcher finds the mount as it is.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace dravik::fuse {

class UnmountKeeper {
 public:
  UnmountKeeper() = default;
  // Starts the child with a copy of `socket_fd`; `mountpoint` is the
  // mount's absolute path. The error says what could not be made.
  static std::expected<UnmountKeeper, std::string> start(int socket_fd, const std::filesystem::path& mountpoint);

  UnmountKeeper(UnmountKeeper&& other) noexcept;
  UnmountKeeper& operator=(UnmountKeeper&& other) noexcept;
  UnmountKeeper(const UnmountKeeper&) = delete;
  UnmountKeeper& operator=(const UnmountKeeper&) = delete;
  ~UnmountKeeper();

  // The session is ending in order: the child closes its copy and is
  // reaped. Nothing once released, or when never started.
  void release();

  pid_t pid() const { return pid_; }

 private:
  UnmountKeeper(pid_t pid, int link_fd) : pid_(pid), link_fd_(link_fd) {}

  pid_t pid_ = -1;
  int link_fd_ = -1;  // ours: its close without a byte tells the child we are gone
};

}  // namespace dravik::fuse
