/*
 * Starts test programs through posix_spawn with both output streams on pipes, collects what they
 * write, and adds helpers for temporary directories and files. The BackgroundProcess constructor
 * spawns the child and then starts a watcher thread, which alone reads the pipes and calls
 * waitpid. Callers meet that thread through mutex_, changed_ and result_. The destructor kills a
 * child not yet reaped, joins the watcher and only then looks for a sanitizer report. run_process
 * wraps one such object and turns a missed deadline into a kill.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

extern char** environ;

namespace dravik::testing {

namespace {

std::system_error errno_error(const std::string& what) { return {errno, std::generic_category(), what}; }

// Owns one file descriptor, with -1 standing for none. release() hands it over and leaves -1,
// which the destructor skips.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The child's environment: the current one with the options' changes.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : options.env) {
    // The character after the name must be '=', so setting PATH drops PATH=/bin but keeps
    // PATH_X=1, where index 4 holds '_'. Erasing before adding means that when options.env lists a
    // name twice, the later entry wins.
    std::erase_if(entries, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers lead into the strings of texts, so the vector must outlive them and stay unchanged
// until the spawn call returns. The closing null pointer marks the end of the array.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
};

// The posix_spawn functions return their error number instead of setting errno, so errno_error
// would not do here.
void throw_if(int error, const std::string& what) {
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

// Appends what is readable now; false once the pipe has reached its end or
// failed (the descriptor is then closed and set to -1).
bool read_available(int& fd, std::string& sink, std::mutex& mutex) {
  char buffer[65536];
  ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count > 0) {
    std::lock_guard lock(mutex);
    sink.append(buffer, static_cast<size_t>(count));
    return true;
  }
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  ::close(fd);
  fd = -1;
  return false;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = "/tmp/dravik-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw errno_error("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // FTW_MOUNT keeps the walk on this file system, so a mount left below the
  // directory is neither entered nor touched; FTW_DEPTH removes contents
  // before their directory.
  ::nftw(
      path_.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) {
        ::remove(entry);
        // Returning 0 keeps the walk going even when one entry could not be removed.
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

const std::filesystem::path& TempDir::path() const { return path_; }

BackgroundProcess::BackgroundProcess(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program to run");
  program_ = options.argv[0];

  int out_pipe[2];
  int err_pipe[2];
  // Both ends go into guards before the next call that can throw, so a failure further down closes
  // them.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw errno_error("pipe2");
  Descriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw errno_error("pipe2");
  Descriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

  // File actions run in the child in the order they are added. The closing from 3 upwards has to
  // come last, since it also closes the pipe descriptors that the dup2 steps copy from.
  SpawnActions actions;
  throw_if(::posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
           "posix_spawn_file_actions_addopen");
  throw_if(::posix_spawn_file_actions_adddup2(&actions.actions, out_write.get(), STDOUT_FILENO),
           "posix_spawn_file_actions_adddup2");
  throw_if(::posix_spawn_file_actions_adddup2(&actions.actions, err_write.get(), STDERR_FILENO),
           "posix_spawn_file_actions_adddup2");
  if (!options.cwd.empty()) {
    throw_if(::posix_spawn_file_actions_addchdir_np(&actions.actions, options.cwd.c_str()),
             "posix_spawn_file_actions_addchdir_np");
  }
  // Descriptors the test process opened without O_CLOEXEC (another test's
  // pipes, a FUSE device) must not keep anything open in the child.
  throw_if(::posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1),
           "posix_spawn_file_actions_addclosefrom_np");

  // The child starts with default signal dispositions and nothing blocked,
  // whatever the test process did with its own.
  SpawnAttributes attributes;
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  throw_if(::posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals), "posix_spawnattr_setsigdefault");
  throw_if(::posix_spawnattr_setsigmask(&attributes.attributes, &no_signals), "posix_spawnattr_setsigmask");
  // Without these flags the two signal sets stored above are ignored.
  throw_if(::posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
           "posix_spawnattr_setflags");

  std::vector<std::string> arguments = options.argv;
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argv = c_strings(arguments);
  std::vector<char*> envp = c_strings(environment);
  pid_t pid = -1;
  throw_if(::posix_spawnp(&pid, argv[0], &actions.actions, &attributes.attributes, argv.data(), envp.data()),
           "cannot start " + options.argv[0]);

  // These members are set before the thread starts, so the watcher can read them without the lock.
  // From here on it is the watcher that closes the read ends.
  pid_ = pid;
  out_fd_ = out_read.release();
  err_fd_ = err_read.release();
  // The write ends are closed here by their guards, so the pipes reach
  // their end when the child (and whatever inherited them) is gone.
  watcher_ = std::thread([this] { watch(); });
}

BackgroundProcess::~BackgroundProcess() {
  {
    // Holding the mutex keeps the watcher from reaping between the check and the kill. After the
    // join result_ has no other writer, so it is read without the lock.
    std::lock_guard lock(mutex_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  if (watcher_.joinable()) watcher_.join();
  // Every child's output passes here once, whatever the test looked at.
  if (auto report = sanitizer_report(result_.err)) {
    ADD_FAILURE() << "sanitizer report on the standard error of " << program_ << ":\n" << *report;
  }
}

void BackgroundProcess::watch() {
  // Reaping is checked every few milliseconds rather than waited for, so
  // output keeps flowing while the child runs and a child whose output is
  // still held open by a grandchild is noticed all the same.
  constexpr int kPollMilliseconds = 10;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
    int ready = ::poll(fds, count, kPollMilliseconds);
    if (ready > 0) {
      bool appended = false;
      for (nfds_t i = 0; i < count; ++i) {
        // A hang-up sets revents too, though only POLLIN was asked for; the read then returns 0
        // and read_available closes the descriptor.
        if (fds[i].revents == 0) continue;
        bool is_out = fds[i].fd == out_fd_;
        int& fd = is_out ? out_fd_ : err_fd_;
        read_available(fd, is_out ? result_.out : result_.err, mutex_);
        appended = true;
      }
      if (appended) changed_.notify_all();
    } else if (count == 0) {
      // Both pipes closed while the child still runs: only reaping is left.
      ::usleep(kPollMilliseconds * 1000);
    }

    // waitpid and the change of reaped_ share one critical section. Once the child is collected
    // the system may give its pid to another process, so send_signal and the destructor must not
    // see reaped_ still false.
    std::unique_lock lock(mutex_);
    int status = 0;
    pid_t waited = ::waitpid(pid_, &status, WNOHANG);
    // A return of 0 means still running. ECHILD means there is no child left to collect; the loop
    // ends then too, with exit_status left at -1 and signal at 0.
    if (waited != pid_ && !(waited < 0 && errno == ECHILD)) continue;
    reaped_ = true;
    if (waited == pid_ && WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
    if (waited == pid_ && WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    // The drain below takes the same non-recursive mutex for its appends, so it must be free here.
    lock.unlock();

    // Everything the child wrote is in the pipes by now; take what is
    // there without waiting for a grandchild that may hold them open.
    for (int* fd : {&out_fd_, &err_fd_}) {
      if (*fd < 0) continue;
      ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
      std::string& sink = fd == &out_fd_ ? result_.out : result_.err;
      for (;;) {
        char buffer[65536];
        ssize_t got = ::read(*fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // With O_NONBLOCK set, an empty pipe that a grandchild still holds open gives -1 with
        // EAGAIN, which ends the drain just as the end of the pipe does.
        if (got <= 0) break;
        std::lock_guard append_lock(mutex_);
        sink.append(buffer, static_cast<size_t>(got));
      }
      ::close(*fd);
      *fd = -1;
    }
    lock.lock();
    // Set after the drain, so that wait_for hands out the drained output too, and under the lock,
    // so that a waiter cannot miss the wake-up between its check and its sleep.
    finished_ = true;
    lock.unlock();
    changed_.notify_all();
    return;
  }
}

pid_t BackgroundProcess::pid() const { return pid_; }

std::optional<std::string> sanitizer_report(std::string_view err) {
  // The first line of a report of ThreadSanitizer, AddressSanitizer (and
  // LeakSanitizer) and UndefinedBehaviorSanitizer.
  constexpr std::string_view kMarkers[] = {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                                           "ERROR: LeakSanitizer:", ": runtime error: "};
  std::size_t first = std::string_view::npos;
  for (std::string_view marker : kMarkers) first = std::min(first, err.find(marker));
  if (first == std::string_view::npos) return std::nullopt;
  // In "starting\na.cpp:3:5: runtime error: x" the marker is at 18 and the line feed before it at
  // 8, so the report starts at 9 and keeps the file name.
  std::size_t line_start = err.rfind('\n', first);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  return std::string(err.substr(line_start, 8192));
}

void BackgroundProcess::send_signal(int signal) {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, signal);
}

std::optional<ProcessResult> BackgroundProcess::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return finished_; })) return std::nullopt;
  return result_;
}

bool BackgroundProcess::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto found = [&] {
    return result_.err.find(needle) != std::string::npos || result_.out.find(needle) != std::string::npos;
  };
  // The search covers all output since the start, so a needle printed before the call counts as
  // well. found() runs once more afterwards because the wait also ends on finished_ or the
  // timeout.
  changed_.wait_for(lock, timeout, [&] { return finished_ || found(); });
  return found();
}

std::string BackgroundProcess::err_so_far() const {
  std::lock_guard lock(mutex_);
  return result_.err;
}

std::string BackgroundProcess::out_so_far() const {
  std::lock_guard lock(mutex_);
  return result_.out;
}

ProcessResult run_process(const ProcessOptions& options) {
  BackgroundProcess process(options);
  if (auto result = process.wait_for(options.timeout)) return *result;
  process.send_signal(SIGKILL);
  ProcessResult result;
  // The kill takes effect a little later, so the result is awaited again. Should it not come
  // within 10 seconds, the output so far is returned with exit_status and signal at their
  // defaults.
  if (auto killed = process.wait_for(std::chrono::seconds(10))) {
    result = *killed;
  } else {
    result.err = process.err_so_far();
    result.out = process.out_so_far();
  }
  result.timed_out = true;
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw errno_error("open " + path.string());
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw errno_error("read " + path.string());
    if (count == 0) return content;
    content.append(buffer, static_cast<size_t>(count));
  }
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) out.insert(line);
  return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  // Each draw fills 8 bytes and the last may be cut: size 10 takes two draws, 8 bytes and then 2.
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t value = generator();
    std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw errno_error("open " + path.string());
  while (!content.empty()) {
    ssize_t count = ::write(fd.get(), content.data(), content.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw errno_error("write " + path.string());
    content.remove_prefix(static_cast<size_t>(count));
  }
  // close can report a delayed write error, which the guard's destructor would drop. release()
  // comes first, so the guard does not close the number a second time.
  if (::close(fd.release()) != 0) throw errno_error("close " + path.string());
}

ReadOutcome read_on(int fd, std::uint64_t limit, std::size_t step) {
  ReadOutcome out;
  std::string chunk(step, '\0');
  while (out.bytes.size() < limit) {
    // With limit 10 and step 4 the reads ask for 4, 4 and 2 bytes, if each is filled. A failing
    // read, EINTR included, ends the loop and keeps the bytes gathered before it.
    const ssize_t got = ::read(fd, chunk.data(), std::min<std::uint64_t>(step, limit - out.bytes.size()));
    if (got < 0) {
      out.error = errno;
      break;
    }
    if (got == 0) break;
    out.bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace dravik::testing
