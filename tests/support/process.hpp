// Process fixtures for tests: temporary directories, running a program to
// its end with a timeout, and keeping one running in the background while a
// test talks to it.
//
// Children get /dev/null as standard input and pipes for standard output and
// error; no other descriptor of the test process leaks into them. Every wait
// has a timeout, and a child that is still running when its owner goes away
// is killed and reaped, so a failing test leaves neither processes nor
// zombies behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dravik::testing {

// A fresh directory under /tmp, removed with everything below it when the
// object goes away. The removal never descends into a file system mounted
// below it (a FUSE mount a test left behind is not walked).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const;

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_status = -1;  // the status when the process exited, else -1
  int signal = 0;        // the signal that ended it, else 0
  bool timed_out = false;
  std::string out{};
  std::string err{};
};

struct ProcessOptions {
  // Every member has a default initializer, so designated initializers may
  // leave any of them out without -Wmissing-field-initializers.
  std::vector<std::string> argv{};  // argv[0] is the program path (searched in PATH when it has no "/")
  // Set (value) or unset (nullopt) over the current environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::filesystem::path cwd{};  // empty: inherit
  std::chrono::milliseconds timeout{30000};
};

// Runs the program to its end. Standard input is /dev/null. When it runs
// longer than options.timeout it is killed with SIGKILL and the result has
// timed_out set. Throws std::system_error when the program cannot be started.
ProcessResult run_process(const ProcessOptions& options);

// A program started at construction and watched by a thread of its own,
// which collects its output and reaps it when it ends. options.timeout is
// not used: every wait names its own. A sanitizer report on the program's
// standard error fails the running test when the object goes away, so an
// instrumented dravik cannot race or leak unnoticed in any test.
class BackgroundProcess {
 public:
  // Throws std::system_error when the program cannot be started.
  explicit BackgroundProcess(const ProcessOptions& options);
  // Kills the process with SIGKILL if it is still running, and reaps it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const;
  // Does nothing once the process has been reaped.
  void send_signal(int signal);

  // The result once the process has ended (all of its output included);
  // nullopt if it is still running after the timeout.
  std::optional<ProcessResult> wait_for(std::chrono::milliseconds timeout);
  // True as soon as standard error or standard output contains the needle;
  // false when the timeout passes or the process ends without it.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout);

  std::string err_so_far() const;
  std::string out_so_far() const;

 private:
  void watch();  // the watcher thread's loop

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool reaped_ = false;    // waitpid has collected it: its pid is no longer ours
  bool finished_ = false;  // reaped and its output drained
  ProcessResult result_;   // out and err grow while it runs
  std::thread watcher_;
  std::string program_;
};

// The report (from its first line on, shortened) when the text holds the
// report of a sanitizer.
std::optional<std::string> sanitizer_report(std::string_view err);

// Whole file contents; throws std::system_error on failure.
std::string read_file(const std::filesystem::path& path);
// Creates or truncates the file; throws std::system_error on failure.
void write_file(const std::filesystem::path& path, std::string_view content);

// `size` bytes from a generator seeded with `seed`: file contents that no
// mix-up of offsets or files can reproduce.
std::string random_bytes(std::size_t size, unsigned seed);

// What reading an open descriptor on from where it stands gave: the bytes,
// and the errno of the read that failed (0 when the file ended or `limit`
// bytes came first). Each read asks for at most `step` bytes.
struct ReadOutcome {
  std::string bytes;
  int error = 0;
};
ReadOutcome read_on(int fd, std::uint64_t limit = UINT64_MAX, std::size_t step = std::size_t{1} << 20);

// The lines of a command's output, as a set (ls prints one name a line).
std::set<std::string> lines_of(const std::string& text);

}  // namespace dravik::testing
