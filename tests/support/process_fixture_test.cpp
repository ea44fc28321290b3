// The shared process fixtures that the binary-driven tests stand on:
// output, statuses, signals, timeouts, environment and working directory.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <filesystem>

#include "support/process.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

// The script is passed as one argument to sh -c, so quoting, redirections and traps in it are the
// shell's to interpret.
ProcessOptions shell(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}}; }

TEST(RunProcess, CollectsBothStreamsAndTheExitStatus) {
  // More than a pipe buffer on each stream, so a reader that waits for the
  // end before draining would deadlock.
  ProcessResult result = run_process(
      shell("head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; echo end; exit 3"));
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timed_out);
  // The exact comparison shows that neither stream lost bytes or leaked into the other, and that
  // the short "end" written last was drained as well.
  EXPECT_EQ(result.out, std::string(200000, 'o') + "end\n");
  EXPECT_EQ(result.err, std::string(200000, 'e'));
}

// cat returns at once only if its input is at its end. With an inherited terminal it could wait
// for typing, and the timeout would then report that.
TEST(RunProcess, StandardInputIsEmpty) {
  ProcessOptions options = shell("cat; echo eof");
  options.timeout = 10s;
  ProcessResult result = run_process(options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "eof\n");
}

TEST(RunProcess, KillsAtTheTimeout) {
  auto start = std::chrono::steady_clock::now();
  // exec makes sleep take over the shell's pid, so SIGKILL hits the sleeping program itself and
  // leaves no orphan behind.
  ProcessOptions options = shell("echo started; exec sleep 30");
  options.timeout = 300ms;
  ProcessResult result = run_process(options);
  // Well below the 30 seconds of the sleep, so passing means the kill ended the run, while a slow
  // machine still has plenty of room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.exit_status, -1);
  EXPECT_EQ(result.out, "started\n");
}

TEST(RunProcess, SetsAndUnsetsEnvironmentAndChangesDirectory) {
  ::setenv("DRAVIK_FIXTURE_INHERITED", "kept", 1);
  ::setenv("DRAVIK_FIXTURE_REMOVED", "present", 1);
  TempDir dir;
  // ${NAME-unset} prints "unset" only when the variable does not exist. A variable that was merely
  // emptied would print nothing and fail the comparison.
  ProcessOptions options =
      shell("echo \"$DRAVIK_FIXTURE_INHERITED ${DRAVIK_FIXTURE_REMOVED-unset} $DRAVIK_FIXTURE_SET\"; pwd");
  options.env = {{"DRAVIK_FIXTURE_REMOVED", std::nullopt}, {"DRAVIK_FIXTURE_SET", "new value"}};
  options.cwd = dir.path();
  ProcessResult result = run_process(options);
  EXPECT_EQ(result.out, "kept unset new value\n" + dir.path().string() + "\n");
}

TEST(RunProcess, ThrowsWhenTheProgramCannotStart) {
  // The exception comes from the BackgroundProcess constructor, before there is a child or a
  // watcher to clean up.
  EXPECT_THROW(run_process({.argv = {"/nonexistent/program"}}), std::system_error);
}

TEST(BackgroundProcess, WaitsForOutputAndDeliversSignals) {
  // "ready" is printed after the trap is installed, so a SIGTERM sent once it is seen cannot
  // arrive too early. The sleeps are short because the shell runs the trap only when the current
  // one ends.
  BackgroundProcess process(shell("trap 'echo got TERM; exit 7' TERM; echo ready >&2; while :; do sleep 0.05; done"));
  ASSERT_TRUE(process.wait_for_output("ready", 10s)) << process.err_so_far();
  // Both short waits are meant to lapse: the process is still running and must survive a wait that
  // times out.
  EXPECT_FALSE(process.wait_for(50ms).has_value());
  EXPECT_FALSE(process.wait_for_output("never printed", 50ms));
  process.send_signal(SIGTERM);
  std::optional<ProcessResult> result = process.wait_for(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_status, 7);
  EXPECT_EQ(result->out, "got TERM\n");
  EXPECT_EQ(result->err, "ready\n");
  EXPECT_EQ(process.err_so_far(), "ready\n");
  process.send_signal(SIGTERM);  // reaped: nothing happens
}

TEST(BackgroundProcess, OutputHeldOpenByAGrandchildDoesNotDelayTheResult) {
  // The background sleep inherits the shell's standard output and keeps the pipe open for five
  // seconds after the shell has exited.
  BackgroundProcess process(shell("sleep 5 & echo parent done"));
  auto start = std::chrono::steady_clock::now();
  std::optional<ProcessResult> result = process.wait_for(10s);
  ASSERT_TRUE(result.has_value());
  // Less than the five seconds of the sleep, so a watcher that waited for the end of the pipe
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(result->out, "parent done\n");
}

TEST(BackgroundProcess, DestructorKillsAndReaps) {
  pid_t pid = 0;
  {
    BackgroundProcess process(shell("exec sleep 30"));
    // Copied out because the object is gone by the time the pid is checked.
    pid = process.pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped: the pid is no longer a child of ours, not even a zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// An instrumented child may report a race or a leak and still end well;
// the report alone fails the test.
TEST(BackgroundProcess, SanitizerReportOfAChildFailsTheTest) {
  const std::vector<std::string> reports = {
      "WARNING: ThreadSanitizer: data race (pid=1)",
      "==1==ERROR: AddressSanitizer: heap-use-after-free",
      "==1==ERROR: LeakSanitizer: detected memory leaks",
      "src/a.cpp:1:2: runtime error: signed integer overflow",
  };
  for (const std::string& report : reports) {
    SCOPED_TRACE(report);
    // Expects exactly one non-fatal failure whose text contains the report. It is raised by the
    // destructor inside run_process, although the shell itself exits with 0.
    EXPECT_NONFATAL_FAILURE(run_process(shell("echo '" + report + "' >&2")), report);
  }
  // The line before the marker is cut off, and the lines after it stay in the report.
  EXPECT_EQ(sanitizer_report("a log line\nWARNING: ThreadSanitizer: x\n  #0 frame\n"),
            "WARNING: ThreadSanitizer: x\n  #0 frame\n");
  EXPECT_EQ(sanitizer_report("[2026-01-01T00:00:00Z WARN  dravik] no report here\n"), std::nullopt);
}

TEST(TempDir, IsRemovedWithItsContents) {
  std::filesystem::path path;
  {
    TempDir dir;
    path = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::create_directories(path / "a" / "b");
    write_file(path / "a" / "b" / "file", "content");
    EXPECT_EQ(read_file(path / "a" / "b" / "file"), "content");
    // A link out of the tree: the cleanup has to remove the link and leave the directory it points
    // to alone.
    std::filesystem::create_symlink("/etc", path / "a" / "link");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists("/etc"));
}

TEST(Files, ReadAndWriteFailuresThrow) {
  EXPECT_THROW(read_file("/nonexistent/file"), std::system_error);
  // O_CREAT makes the file but not its missing parent directory, so the open fails.
  EXPECT_THROW(write_file("/nonexistent/dir/file", "x"), std::system_error);
}

}  // namespace
}  // namespace dravik::testing
