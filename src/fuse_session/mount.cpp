/*
 * Mounts and unmounts a FUSE filesystem by running an external program, and takes over the device
 * descriptor that program sends back. find_mount_helper picks the program; run_mount_helper spawns
 * it with one end of a socket pair and awaits its message on the other, and on success device,
 * socket and pid go to the caller, who then owns them. When no descriptor comes, the child is
 * reaped first and what it wrote becomes the error text. Unmounting blocks its thread: it spawns,
 * polls for the exit and kills at the deadline. Both directions share SpawnSetup and the single
 * look at a child in child_wait_over.
 */
#include "fuse_session/mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fuse_session/borrowed_descriptor.hpp"
#include "fuse_session/unique_fd.hpp"
#include "log/log.hpp"

extern char** environ;

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";

SessionError helper_error(std::string message, int error = 0) {
  SessionError result{SessionError::Kind::MountHelper, std::move(message), {}};
  // With error 0 os_error keeps its default, so a failure the helper explained in words carries no
  // system error.
  if (error != 0) result.os_error = std::error_code(error, std::system_category());
  return result;
}

// Spawn set-up shared by mount and unmount: standard input from /dev/null,
// standard output and error into `output` (or /dev/null), default signal
// dispositions and an empty signal mask whatever ours are (the program
// ignores SIGPIPE, which would otherwise be inherited).
class SpawnSetup {
 public:
  explicit SpawnSetup(int output) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
      // The copies made by dup2 do not inherit close-on-exec, so a descriptor opened with that
      // flag still reaches the helper as its 1 and 2, while the original number is closed at exec.
      posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions_, output, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but leaves ignored ones ignored, so each signal that
    // must work in the helper has to be listed here.
    for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, signal);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setsigmask(&attributes_, &empty);
    // Without these two flags posix_spawn ignores the sets stored just above.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  // Keeps `fd` open across exec (dup2 onto itself clears close-on-exec).
  void pass(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, fd); }

  // Returns 0 or an error number, as posix_spawn does, instead of setting errno. The program is
  // taken by its path with no PATH search, and `arguments` must include argv[0]. The argv pointers
  // point into `arguments`, which only has to outlive this call.
  int spawn(pid_t& pid, const std::filesystem::path& program, const std::vector<std::string>& arguments,
            char* const* environment) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environment);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// What the helper wrote, as one line: its messages end in line feeds, and
// there may be several.
std::string read_output(int fd) {
  // The helper's descriptors share one file offset with ours, so the text is read with pread from
  // an offset of its own: that finds the beginning and does not move the place where a helper
  // still running writes next. No further chunk is read once 8192 bytes are there.
  std::string text;
  char chunk[1024];
  off_t offset = 0;
  while (text.size() < 8192) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  std::string line;
  std::size_t start = 0;
  // Blank lines vanish and the others are joined: "a\n\nb\r\n" gives the parts "a", "" and "b\r",
  // and so the line "a; b". A last line without a line feed ends at the end of the text.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto part = std::string_view(text).substr(start, end - start);
    while (!part.empty() && (part.back() == '\r' || part.back() == ' ')) part.remove_suffix(1);
    if (!part.empty()) {
      if (!line.empty()) line += "; ";
      line += part;
    }
    start = end + 1;
  }
  return line;
}

// Fallback wording for a helper that wrote nothing. An empty status means the child was not
// reaped, so nothing can be said about how it ended.
std::string describe_status(const std::filesystem::path& helper, std::optional<int> status) {
  const auto name = helper.filename().string();
  if (!status) return fmt::format("{} did not pass a device descriptor", name);
  if (WIFEXITED(*status)) {
    return fmt::format("{} exited with status {} without passing a device descriptor", name, WEXITSTATUS(*status));
  }
  if (WIFSIGNALED(*status)) {
    return fmt::format("{} was killed by signal {} before passing a device descriptor", name, WTERMSIG(*status));
  }
  return fmt::format("{} did not pass a device descriptor", name);
}

// One received byte with the device descriptor, or why there is none.
enum class Receive { Descriptor, Again, Failed };

// Expects device_fd to be negative on entry, since that is how the first descriptor is told from
// strays. On end of file, or when data comes without a descriptor, it fails with `error`
// untouched, so the caller's 0 then means that no system call failed.
Receive receive_descriptor(int socket_fd, int& device_fd, int& error) {
  char byte = 0;
  iovec vector{&byte, 1};
  // Room for more than the one descriptor expected, so that extra ones arrive and can be closed.
  // The alignment is needed because the CMSG macros read cmsghdr structures straight out of this
  // buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_DONTWAIT is needed because the socket itself is created blocking. MSG_CMSG_CLOEXEC marks
  // the descriptor while it is being received, so a child started by another thread at that moment
  // cannot inherit it.
  const ssize_t n = ::recvmsg(socket_fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Receive::Again;
    error = errno;
    return Receive::Failed;
  }
  if (n == 0) return Receive::Failed;  // EOF: the helper gave up
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The header's own length is taken off first: on 64-bit Linux one descriptor gives cmsg_len
    // 20, and (20 - 16) / 4 is 1.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (device_fd < 0) {
        device_fd = fd;
      } else {
        ::close(fd);  // never more than one is sent; do not leak strays
      }
    }
  }
  return device_fd >= 0 ? Receive::Descriptor : Receive::Failed;
}

// One look at a child, for the waits below: false while it runs and the
// deadline has not passed; true once the wait is over, with the wait status
// in `reaped` when the child was reaped.
bool child_wait_over(pid_t pid, std::chrono::steady_clock::time_point deadline, std::optional<int>& reaped) {
  // The child is looked at before the clock, so one that has already exited is reaped even when
  // the deadline has passed, and a zero timeout still gives one look. A waitpid failure other than
  // EINTR, such as ECHILD, ends the wait with `reaped` left empty.
  int status = 0;
  const pid_t result = ::waitpid(pid, &status, WNOHANG);
  if (result == pid) reaped = status;
  return result == pid || (result < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline;
}

// Waits for a child that is about to exit, without blocking the thread.
asio::awaitable<std::optional<int>> reap_child_async(pid_t pid, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<int> reaped;
  for (;;) {
    if (child_wait_over(pid, deadline, reaped)) co_return reaped;
    // Polls every 5 ms. The result of the timer wait is dropped: whatever it is, the next step is
    // another look at the child.
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Our environment with _FUSE_COMMFD set to the helper's end of the pair.
struct Environment {
  // `pointers` points into the strings of `entries`, so it is valid only while this object lives
  // and `entries` is unchanged.
  std::vector<std::string> entries;
  std::vector<char*> pointers;

  explicit Environment(int commfd) {
    constexpr std::string_view kName = "_FUSE_COMMFD=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      // An inherited value is left out, since with two entries of the same name it would be open
      // which one the helper reads.
      if (std::string_view(*entry).starts_with(kName)) continue;
      entries.emplace_back(*entry);
    }
    entries.push_back(fmt::format("{}{}", kName, commfd));
    // Pointers are taken once all entries are in: an earlier push_back could still reallocate the
    // vector and move the characters of short strings.
    for (auto& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
  }
};

}  // namespace

std::optional<std::filesystem::path> find_mount_helper(std::string_view path_variable) {
  // The name is the outer loop, so a fusermount3 in the last directory wins over a fusermount in
  // the first.
  for (auto name : kHelperNames) {
    std::size_t start = 0;
    while (start <= path_variable.size()) {
      auto end = path_variable.find(':', start);
      if (end == std::string_view::npos) end = path_variable.size();
      const auto directory = path_variable.substr(start, end - start);
      // For "/usr/bin::/bin" (14 characters) start goes 0, 9, 10, 15: the empty entry at 9 is
      // skipped, and 15 ends the loop.
      start = end + 1;
      if (directory.empty()) continue;
      std::filesystem::path candidate = std::filesystem::path(directory) / name;
      std::error_code error;
      // With the error_code overload, a directory that is missing or cannot be searched counts as
      // no match instead of throwing.
      if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

// The path and option parameters are references used across suspensions, so the caller must keep
// them alive until the awaitable has finished.
asio::awaitable<std::expected<MountedDevice, SessionError>> run_mount_helper(
    asio::any_io_executor executor, const std::filesystem::path& helper, const std::filesystem::path& mountpoint,
    const std::vector<std::string>& options) {
  int pair[2];
  // Both ends are close-on-exec, and the helper is then given just its own. If it also held a copy
  // of ours, a helper that stays behind would not see us close the socket.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    co_return std::unexpected(helper_error("creating the socket pair for the mount helper", errno));
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);

  // The helper's output goes to an anonymous file rather than a pipe: with
  // auto_unmount the helper lives on and would hold a pipe open forever.
  UniqueFd output(::memfd_create("fusermount-output", MFD_CLOEXEC));
  if (output.get() < 0) co_return std::unexpected(helper_error("creating the mount helper's output file", errno));

  std::vector<std::string> arguments{helper.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  // Ends the options, so a mountpoint starting with a dash is not read as one.
  arguments.push_back("--");
  arguments.push_back(mountpoint.string());

  Environment environment(theirs.get());
  SpawnSetup setup(output.get());
  // Keeps the same descriptor number in the child, which is the number the environment variable
  // names.
  setup.pass(theirs.get());
  pid_t pid = -1;
  if (int error = setup.spawn(pid, helper, arguments, environment.pointers.data()); error != 0) {
    co_return std::unexpected(helper_error(fmt::format("running {}", helper.string()), error));
  }
  // Only the helper may hold its end, or its exit would not show as EOF.
  theirs.reset();
  log::trace(kTarget, "run_mount_helper: started {} (pid {})", helper.string(), pid);

  int device_fd = -1;
  int receive_error = 0;
  Receive outcome;
  {
    // The block ends the asio wrapper's life before `ours` is released to the caller at the end.
    BorrowedDescriptor socket(executor, ours.get());
    for (;;) {
      // Tries to receive before it waits, so a message already there costs no wait, and a wake-up
      // without data just leads to another wait.
      outcome = receive_descriptor(ours.get(), device_fd, receive_error);
      if (outcome != Receive::Again) break;
      auto [error] = co_await socket.get().async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (error) {
        receive_error = error.value();
        outcome = Receive::Failed;
        break;
      }
    }
  }

  if (outcome != Receive::Descriptor) {
    // The helper is on its way out; its status and words explain why.
    const auto status = co_await reap_child_async(pid, std::chrono::seconds(5));
    // Read after the wait for the child, when the helper has normally written all it will. If it
    // is still running after the five seconds, whatever is there by then is used.
    std::string message = read_output(output.get());
    if (message.empty()) message = describe_status(helper, status);
    log::trace(kTarget, "run_mount_helper: no device descriptor: {}", message);
    co_return std::unexpected(helper_error(std::move(message), receive_error));
  }

  UniqueFd device(device_fd);
  const int descriptor_flags = ::fcntl(device.get(), F_GETFD);
  const int status_flags = ::fcntl(device.get(), F_GETFL);
  if (descriptor_flags < 0 || status_flags < 0 || ::fcntl(device.get(), F_SETFD, descriptor_flags | FD_CLOEXEC) != 0 ||
      ::fcntl(device.get(), F_SETFL, status_flags | O_NONBLOCK) != 0) {
    // Saved first, because the spawn and the waits below may overwrite errno. The unmount blocks
    // this thread until the helper ends or its time is up.
    const int error = errno;
    // The mount exists: remove it, as nobody will serve it.
    run_unmount_helper(helper, mountpoint, std::chrono::seconds(10));
    co_return std::unexpected(io_error("configuring the FUSE device", error));
  }
  log::trace(kTarget, "run_mount_helper: received device descriptor {}", device.get());
  // The helper is not reaped on this path, as it may live on as the watcher: its pid and both
  // descriptors become the caller's to look after.
  co_return MountedDevice{device.release(), ours.release(), pid};
}

void run_unmount_helper(const std::filesystem::path& helper, const std::filesystem::path& mountpoint,
                        std::chrono::milliseconds timeout) {
  SpawnSetup setup(-1);
  pid_t pid = -1;
  const std::vector<std::string> arguments{helper.string(), "-u", "-q", "-z", "--", mountpoint.string()};
  if (setup.spawn(pid, helper, arguments, environ) != 0) {
    log::trace(kTarget, "run_unmount_helper: could not run {}", helper.string());
    return;
  }
  if (!reap_child(pid, timeout)) {
    log::trace(kTarget, "run_unmount_helper: {} did not finish in time; killing it", helper.string());
    ::kill(pid, SIGKILL);
    // Collects the killed child so that it leaves no zombie, again with a limit so that the caller
    // cannot hang here.
    reap_child(pid, std::chrono::seconds(1));
  }
}

// The blocking counterpart of reap_child_async: it sleeps on the calling thread between looks.
std::optional<int> reap_child(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<int> reaped;
  for (;;) {
    if (child_wait_over(pid, deadline, reaped)) return reaped;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace dravik::fuse
