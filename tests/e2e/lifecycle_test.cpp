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
  EXPECT_NE(line->find(" fuse.dravik ro,"), std::string::npos) << *line;
  // Said once the mount answers (mounted() waits for a stat to be answered).
  const std::string mounted_line =
      " INFO  dravik] Mounted " + nginx->url() + " at " + mount.mountpoint().string() + " (read-only)\n";
  EXPECT_TRUE(mount.process().wait_for_output(mounted_line, 5s)) << mount.process().err_so_far();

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
  EXPECT_TRUE(stopped->err.ends_with(" INFO  dravik] Unmounted " + mount.mountpoint().string() + "\n")) << stopped->err;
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
  DravikMount first(options());
  ASSERT_TRUE(first.mounted()) << first.process().err_so_far();
  const std::size_t requests_before = nginx->access_log().size();
  struct Case {
    std::string what;
    std::filesystem::path mountpoint;
    std::string fixed;  // the ERROR record
    std::string added;  // the ERROR record after it; "": none
  };
  const auto quoted = [](const std::filesystem::path& path) { return "\"" + path.string() + "\""; };
  const Case cases[] = {
      {"a regular file", dir.path() / "file", "The mountpoint must be a directory",
       "The mount point " + quoted(dir.path() / "file") + " is not a directory"},
      {"a missing path", dir.path() / "missing", "The mountpoint must be a directory",
       "The mount point " + quoted(dir.path() / "missing") + " does not exist"},
      // A second mount would be stacked on the first without a word.
      {"a mount point", first.mountpoint(), quoted(first.mountpoint()) + " is already a mount point; unmount it first",
       ""},
  };
  for (const Case& c : cases) {
    write_file(dir.path() / "dravik.toml",
               "server = \"" + nginx->url() + "\"\nmountpoint = \"" + c.mountpoint.string() + "\"\n");
    auto result = run_process({.argv = {DRAVIK_BINARY, "-c", (dir.path() / "dravik.toml").string()},
                               .env = {{"DRAVIK_LOG_STYLE", "never"}},
                               .timeout = 15s});
    EXPECT_EQ(result.exit_status, 4) << c.what << "\n" << result.err;
    const std::size_t at = result.err.find(" ERROR dravik] " + c.fixed + "\n");
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << result.err;
    if (!c.added.empty()) {
      EXPECT_NE(result.err.find(" ERROR dravik] " + c.added + "\n", at), std::string::npos) << c.what << "\n" << result.err;
    }
  }
  // Nothing was asked of the server, and the first mount serves on.
  EXPECT_EQ(nginx->access_log().size(), requests_before);
  EXPECT_EQ(first.run({"stat", first.mountpoint().string()}).exit_status, 0);
}

// Mounting over files hides them, which mount(8) allows: a warning, then
// the mount.
TEST_F(Lifecycle, ANonEmptyMountPointIsMountedWithAWarning) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "mnt");
  write_file(dir.path() / "mnt" / "hidden.txt", "x");
  DravikOptions given = options();
  given.mountpoint = dir.path() / "mnt";
  DravikMount mount(given);
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  EXPECT_NE(mount.process().err_so_far().find(" WARN  dravik] The mount point \"" + given.mountpoint.string() +
                                              "\" is not empty: what it holds is hidden while dravik is mounted on it\n"),
            std::string::npos)
      << mount.process().err_so_far();
}

// An ordinary user may not mount with allow_other unless fuse.conf says
// user_allow_other; the refusal gets the other way out on the next line.
// Here the refusal comes from a stand-in fusermount3 on PATH that answers
// as the real one does (its text is "%s: option %.*s only allowed if
// 'user_allow_other' is set in %s"): this machine lets no ordinary user
// open /dev/fuse at all, so the real helper never gets that far.
TEST_F(Lifecycle, ARefusedAllowOtherNamesTheKeyThatAvoidsIt) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  write_file(dir.path() / "bin" / "fusermount3",
             "#!/bin/sh\necho \"fusermount3: option allow_other only allowed if 'user_allow_other' is set in "
             "/etc/fuse.conf\" >&2\nexit 1\n");
  ::chmod((dir.path() / "bin" / "fusermount3").c_str(), 0755);
  struct Case {
    const char* what;
    std::string extra_config;
    bool hint;
  };
  for (const Case& c : {Case{"allow_other asked for", "", true},
                        Case{"allow_other = false", "allow_other = false\n", false}}) {
    DravikOptions given = options();
    given.extra_config = c.extra_config;
    given.env.emplace_back("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    DravikMount mount(given, 15s);
    EXPECT_FALSE(mount.mounted()) << c.what;
    auto ended = mount.process().wait_for(15s);
    ASSERT_TRUE(ended) << c.what;
    EXPECT_EQ(ended->exit_status, 1) << c.what << "\n" << ended->err;
    EXPECT_NE(ended->err.find("\nError: MountHelper"), std::string::npos) << c.what << "\n" << ended->err;
    EXPECT_EQ(ended->err.ends_with("\nor set allow_other = false to mount for yourself only\n"), c.hint)
        << c.what << "\n" << ended->err;
  }
}

}  // namespace
}  // namespace dravik::testing
