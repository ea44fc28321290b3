// Ending the program while reads wait on a slow server. Over the ring their
// requests sit in entries the program holds; however it ends, it ends as
// through the device: SIGTERM and an external unmount end it with status 0
// and no mount left, kill -9 leaves no mount either (the helper's watcher
// unmounts), also of every process of the program at once (as
// `pkill -9 dravik` does), and every waiting reader ends.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kHeld = 16;

// `kHeld` files whose reads the server answers only after five seconds.
std::string slow_files() {
  std::string listing = "[";
  for (int i = 0; i < kHeld; ++i) {
    listing += fmt::format(R"({}{{"name": "s{}.bin", "type": "file", "mtime": "Tue, 02 Jun 2020 14:05:59 GMT", )"
                           R"("size": 1048576}})",
                           i == 0 ? "" : ", ", i);
  }
  listing += "]";
  return fmt::format(R"({{"routes": [
      {{"path": "//", "body": {}}},
      {{"prefix": "//s", "body_size": 1048576, "serve_ranges": true, "delay_ms": 5000}}
    ]}})",
                     json_string(listing));
}

// The program's process and every process below it that is the program's
// (named dravik...), as `pkill dravik` finds them; not the mount helper's.
std::vector<pid_t> program_processes(pid_t program) {
  std::vector<pid_t> found = {program};
  for (bool more = true; more;) {
    more = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string comm = line.substr(open + 1, close - open - 1);
      const pid_t parent = std::stoi(line.substr(close + 4));
      const pid_t pid = std::stoi(name);
      if (comm.rfind("dravik", 0) == 0 && std::count(found.begin(), found.end(), parent) > 0 &&
          std::count(found.begin(), found.end(), pid) == 0) {
        found.push_back(pid);
        more = true;
      }
    }
  }
  return found;
}

enum class Ending { Sigterm, ExternalUnmount, PlainUnmount, Kill, KillEveryProcess };

struct EndingCase {
  std::string name;
  Ending ending;
};

class HeldRequests : public ::testing::TestWithParam<EndingCase> {};

TEST_P(HeldRequests, EndTheProgramAsOnTheDevice) {
  ScriptedServer server(slow_files());
  DravikMount mount(DravikOptions{.server = server.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  // SIGTERM makes the readers kill their cats and wait for them to be gone,
  // which leaves the kernel's readahead of their files held in the
  // program, with no file open.
  BackgroundProcess readers(ProcessOptions{
      .argv = {"bash", "-c",
               fmt::format("trap 'kill -9 $(jobs -p); wait; exit' TERM; "
                           "for i in $(seq 0 {}); do cat {}/s$i.bin > /dev/null 2>&1 & done; wait",
                           kHeld - 1, mount.mountpoint().string())},
      .timeout = 60s});
  const auto reads_held = [&] {
    const auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& request) { return request.header("Range").has_value(); }) >= kHeld;
  };
  ASSERT_TRUE(wait_until(reads_held, 20s)) << "the reads did not reach the server";

  switch (GetParam().ending) {
    case Ending::Sigterm: {
      auto stopped = mount.stop(SIGTERM, 15s);
      ASSERT_TRUE(stopped) << "still serving after SIGTERM";
      EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
      break;
    }
    case Ending::ExternalUnmount: {
      // The readers keep their files open: only a lazy unmount takes the
      // mount away now, and the program ends once they have their bytes.
      auto unmounted = mount.run({"fusermount3", "-u", "-z", "--", mount.mountpoint().string()}, 15s);
      EXPECT_EQ(unmounted.exit_status, 0) << unmounted.err;
      auto ended = mount.process().wait_for(30s);
      ASSERT_TRUE(ended) << "still serving after the unmount";
      EXPECT_EQ(ended->exit_status, 0) << ended->err;
      break;
    }
    case Ending::PlainUnmount: {
      // Once no file is open, the unmount needs no -z, though reads are
      // still held.
      readers.send_signal(SIGTERM);
      ASSERT_TRUE(readers.wait_for(10s)) << "the readers did not end";
      auto unmounted = mount.run({"fusermount3", "-u", "--", mount.mountpoint().string()}, 15s);
      EXPECT_EQ(unmounted.exit_status, 0) << unmounted.err;
      auto ended = mount.process().wait_for(30s);
      ASSERT_TRUE(ended) << "still serving after the unmount";
      EXPECT_EQ(ended->exit_status, 0) << ended->err;
      break;
    }
    case Ending::Kill: {
      auto killed = mount.stop(SIGKILL, 15s);
      ASSERT_TRUE(killed);
      EXPECT_EQ(killed->signal, SIGKILL);
      break;
    }
    case Ending::KillEveryProcess: {
      // Nothing of the program may be left to clean up after it. (A child
      // that held the helper's socket until the connection ended died with
      // it here, and over the ring the mount stayed, dead.)
      for (pid_t pid : program_processes(mount.process().pid())) ::kill(pid, SIGKILL);
      auto killed = mount.process().wait_for(15s);
      ASSERT_TRUE(killed);
      EXPECT_EQ(killed->signal, SIGKILL);
      break;
    }
  }
  EXPECT_TRUE(wait_until([&] { return !mount_table_line(mount.mountpoint()); }, 10s)) << "a mount is left";
  EXPECT_TRUE(readers.wait_for(30s)) << "a reader still waits";
}

INSTANTIATE_TEST_SUITE_P(Endings, HeldRequests,
                         ::testing::Values(EndingCase{"Sigterm", Ending::Sigterm},
                                           EndingCase{"ExternalUnmount", Ending::ExternalUnmount},
                                           EndingCase{"PlainUnmount", Ending::PlainUnmount},
                                           EndingCase{"Kill", Ending::Kill},
                                           EndingCase{"KillEveryProcess", Ending::KillEveryProcess}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dravik::testing
