// The mount lifetime through a real mount: what the mount table and the
// root show, how each signal and an external unmount end the program, and
// the start-up failures that end it before anything is mounted.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

class Lifecycle : public ::testing::Test {
 protected:
  TempDir tree;
  std::unique_ptr<Nginx> nginx = std::make_unique<Nginx>(NginxOptions{.root = tree.path()});

  DravikOptions options() const { return DravikOptions{.server = nginx->url()}; }
};

TEST_F(Lifecycle, MountsReadOnlyWithItsNameAndAnEmptyRoot) {
  DravikMount mount(options());
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  auto line = mount_table_line(mount.mountpoint());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("dravik-http ", 0), 0u) << *line;
  EXPECT_NE(line->find(" ro,"), std::string::npos) << *line;

  auto stat = mount.run({"stat", "-c", "%f %h %Y %s", mount.mountpoint().string()});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  EXPECT_EQ(stat.out, "41ed 2 0 0\n");  // 040755, two links, the epoch, size 0

  auto ls = mount.run({"ls", "-A", mount.mountpoint().string()});
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_EQ(ls.out, "");

  auto df = mount.run({"df", "-P", mount.mountpoint().string()});
  EXPECT_EQ(df.exit_status, 0) << df.err;
  EXPECT_NE(df.out.find("dravik-http"), std::string::npos) << df.out;

  auto touch = mount.run({"touch", (mount.mountpoint() / "new").string()});
  EXPECT_NE(touch.exit_status, 0);  // read-only

  auto stopped = mount.stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
}

TEST_F(Lifecycle, EachTerminationSignalUnmountsAndExitsWithZero) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    DravikMount mount(options());
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    auto stopped = mount.stop(signal_number);
    ASSERT_TRUE(stopped) << strsignal(signal_number);
    EXPECT_EQ(stopped->exit_status, 0) << strsignal(signal_number) << "\n" << stopped->err;
    EXPECT_FALSE(mount_table_line(mount.mountpoint())) << strsignal(signal_number);
  }
}

TEST_F(Lifecycle, SigpipeIsIgnored) {
  DravikMount mount(options());
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  mount.process().send_signal(SIGPIPE);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(mount.process().wait_for(0ms)) << "SIGPIPE ended the process";
  EXPECT_EQ(mount.run({"stat", mount.mountpoint().string()}).exit_status, 0);
  auto stopped = mount.stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_status, 0);
}

// A termination signal while readers and a tree walk keep requests in
// flight on every thread: the program still unmounts and ends with zero
// (and, built with a sanitizer, reports nothing: that fails any test).
TEST_F(Lifecycle, ATerminationSignalAmidParallelReadsAndAWalkEndsCleanly) {
  constexpr int kReaders = 8;
  for (int reader = 0; reader < kReaders; ++reader) {
    const auto directory = tree.path() / ("r" + std::to_string(reader));
    std::filesystem::create_directories(directory / "sub");
    for (int file = 0; file < 16; ++file) {
      write_file(directory / ("f" + std::to_string(file)), std::string(128 * 1024, static_cast<char>('a' + file)));
    }
  }
  DravikMount mount(options());
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::string root = mount.mountpoint().string();
  std::vector<std::unique_ptr<BackgroundProcess>> load;
  for (int reader = 0; reader < kReaders; ++reader) {
    const std::string directory = root + "/r" + std::to_string(reader);
    load.push_back(std::make_unique<BackgroundProcess>(ProcessOptions{
        .argv = {"/bin/sh", "-c", "while cat " + directory + "/f* >/dev/null; do :; done"}}));
  }
  // Once unmounted, the mount point is an empty directory that find would
  // walk happily for ever.
  load.push_back(std::make_unique<BackgroundProcess>(ProcessOptions{
      .argv = {"/bin/sh", "-c", "while [ -d " + root + "/r0 ] && find " + root + " >/dev/null; do :; done"}}));
  // The signal must come while the load runs: every reader has had a file
  // read from the server, and the walk has reached a directory no reader
  // touches, with every load process still going.
  const auto load_running = [&] {
    std::set<std::string> seen;
    for (const auto& entry : nginx->access_log()) {
      for (int reader = 0; reader < kReaders; ++reader) {
        const std::string directory = "//r" + std::to_string(reader) + "/";
        if (entry.uri.starts_with(directory + "f")) seen.insert(directory);
        if (entry.uri == directory + "sub/") seen.insert("walk");
      }
    }
    return seen.size() == kReaders + 1;
  };
  ASSERT_TRUE(wait_until(load_running, 20s)) << "the readers and the walk did not reach the server";
  for (auto& process : load) ASSERT_FALSE(process->wait_for(0ms)) << "a load process ended before the signal";
  auto stopped = mount.stop(SIGTERM);
  ASSERT_TRUE(stopped) << "still serving after SIGTERM";
  EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
  EXPECT_FALSE(mount_table_line(mount.mountpoint()));
  for (auto& process : load) EXPECT_TRUE(process->wait_for(15s)) << "a reader still runs";
}

TEST_F(Lifecycle, AnExternalUnmountEndsTheProgramWithZero) {
  DravikMount mount(options());
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto unmounted = run_process({.argv = {"fusermount3", "-u", "--", mount.mountpoint().string()}, .timeout = 15s});
  EXPECT_EQ(unmounted.exit_status, 0) << unmounted.err;
  auto ended = mount.process().wait_for(15s);
  ASSERT_TRUE(ended) << "still serving after the unmount";
  EXPECT_EQ(ended->exit_status, 0) << ended->err;
}

TEST_F(Lifecycle, AMissingMountHelperEndsWithStatusOneAndTheErrorLine) {
  DravikOptions without_helper = options();
  without_helper.env.emplace_back("PATH", "");
  DravikMount mount(without_helper, 15s);
  EXPECT_FALSE(mount.mounted());
  auto ended = mount.process().wait_for(15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 1) << ended->err;
  EXPECT_NE(ended->err.find("\nError: "), std::string::npos) << ended->err;
}

TEST_F(Lifecycle, AMountPointThatIsNotADirectoryEndsWithStatusFourBeforeAnyRequest) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  const std::pair<std::string, std::filesystem::path> cases[] = {
      {"a regular file", dir.path() / "file"},
      {"a missing path", dir.path() / "missing"},
  };
  for (const auto& [what, mountpoint] : cases) {
    write_file(dir.path() / "dravik.toml",
               "server = \"" + nginx->url() + "\"\nmountpoint = \"" + mountpoint.string() + "\"\n");
    auto result = run_process({.argv = {DRAVIK_BINARY, "-c", (dir.path() / "dravik.toml").string()},
                               .env = {{"DRAVIK_LOG_STYLE", "never"}},
                               .timeout = 15s});
    EXPECT_EQ(result.exit_status, 4) << what << "\n" << result.err;
    EXPECT_NE(result.err.find(" ERROR dravik] The mountpoint must be a directory\n"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(nginx->access_log().empty());
}

}  // namespace
}  // namespace dravik::testing
