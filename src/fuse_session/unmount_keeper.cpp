#include "fuse_session/unmount_keeper.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fuse_session/mount.hpp"

namespace dravik::fuse {

namespace {

// How long the child waits for the connection to end after we are gone.
// The kernel ends it within milliseconds once the rings are torn down.
constexpr unsigned kConnectionEndLimitSeconds = 10;
constexpr auto kReapTimeout = std::chrono::seconds(2);

std::string error_text(int error) { return std::error_code(error, std::system_category()).message(); }

void close_all_but(int first, int second) {
  const int low = std::min(first, second);
  const int high = std::max(first, second);
  if (low > 0) ::close_range(0, static_cast<unsigned>(low - 1), 0);
  if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
  ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
}

// The child, forked from a threaded process: system calls only, no memory
// allocated, no locks taken.
[[noreturn]] void keep(int socket_fd, int link_fd, const char* mountpoint) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // A terminal's ^C or a service manager's SIGTERM reaches the whole
  // process group; the program handles them and ends the session itself.
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::sigaction(signal_number, &ignore, nullptr);
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  ::sigaction(SIGALRM, &fatal, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Not the device, the rings or anything else of the program: holding
  // the device would keep the connection alive.
  close_all_but(socket_fd, link_fd);
  // Told apart from the program itself in ps and top.
  ::prctl(PR_SET_NAME, "dravik-keeper", 0, 0, 0);

  char byte;
  ssize_t n;
  do {
    n = ::read(link_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);

  ::alarm(kConnectionEndLimitSeconds);
  for (;;) {
    // An open waits while the connection lives on unserved. ENOTCONN is
    // the connection ended, which is what the watcher looks for. A request
    // made while the rings are torn down fails at once with ECANCELED, and
    // one that waited fails with ECONNABORTED as the connection ends: look
    // again.
    const int fd = ::open(mountpoint, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ECANCELED && errno != ECONNABORTED && errno != EINTR) ::_exit(0);
    } else {
      struct statfs filesystem {};
      const bool fuse = ::fstatfs(fd, &filesystem) == 0 && filesystem.f_type == FUSE_SUPER_MAGIC;
      ::close(fd);
      if (!fuse) ::_exit(0);  // unmounted already: a plain directory
      // Still answered: another process holds the device.
    }
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::expected<UnmountKeeper, std::string> UnmountKeeper::start(int socket_fd,
                                                               const std::filesystem::path& mountpoint) {
  // A socket pair rather than a pipe: the byte of an orderly end is sent
  // without SIGPIPE should the child be gone.
  int link_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link_fds) != 0) {
    return std::unexpected(fmt::format("creating a socket pair failed: {}", error_text(errno)));
  }
  const std::string path = mountpoint.string();
  // fork rather than _Fork: the libraries' and sanitizers' fork handlers
  // leave their locks usable in the child.
  const pid_t pid = ::fork();
  if (pid == 0) keep(socket_fd, link_fds[0], path.c_str());
  const int error = errno;
  ::close(link_fds[0]);
  if (pid < 0) {
    ::close(link_fds[1]);
    return std::unexpected(fmt::format("starting a process failed: {}", error_text(error)));
  }
  return UnmountKeeper(pid, link_fds[1]);
}

UnmountKeeper::UnmountKeeper(UnmountKeeper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), link_fd_(std::exchange(other.link_fd_, -1)) {}

UnmountKeeper& UnmountKeeper::operator=(UnmountKeeper&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    link_fd_ = std::exchange(other.link_fd_, -1);
  }
  return *this;
}

UnmountKeeper::~UnmountKeeper() { release(); }

void UnmountKeeper::release() {
  if (link_fd_ >= 0) {
    const char byte = 0;
    ssize_t written;
    do {
      written = ::send(link_fd_, &byte, 1, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    ::close(std::exchange(link_fd_, -1));
  }
  if (pid_ > 0) {
    reap_child(pid_, kReapTimeout);
    pid_ = -1;
  }
}

}  // namespace dravik::fuse
