// Readers of a server that sends the head of its answer and then nothing.
// The server never answering keeps them waiting (for longer than the tests
// take: the stall timeout's default is a minute), but a
// reader that is killed dies at once, one that only gets a signal it handles
// sees no error and goes on waiting, and the mount serves other files and
// directories meanwhile.
//
// The readers read through a mapping with random access, which has no
// read-ahead: the page fault waits for the READ itself, in the kernel's
// request_wait_answer. Only there does a killed process depend on the
// filesystem: once the request is sent, the kernel waits for its answer
// without regard to signals, and only the EINTR sent for the INTERRUPT
// ends the wait. (A read the kernel reads ahead waits on a page instead,
// which a kill ends by itself.)
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kStalledFiles = 12;
constexpr std::uint64_t kStalledSize = 100000;

std::string stalled_name(int i) { return fmt::format("s{:02}.bin", i); }

std::string entry(std::string_view name, std::string_view type, std::uint64_t size) {
  return fmt::format(R"({{\"name\": \"{}\", \"type\": \"{}\", \"mtime\": \"Tue, 02 Jun 2020 14:05:59 GMT\", )"
                     R"(\"size\": {}}})",
                     name, type, size);
}

// Twelve files whose answers stall after the head; a directory whose
// listing does; and a file and a directory that answer.
std::string scenario() {
  std::vector<std::string> entries;
  std::vector<std::string> routes;
  for (int i = 0; i < kStalledFiles; ++i) {
    entries.push_back(entry(stalled_name(i), "file", kStalledSize));
    routes.push_back(fmt::format(R"({{"path": "//{}", "body_size": {}, "serve_ranges": true, "stall_after": 0}})",
                                 stalled_name(i), kStalledSize));
  }
  entries.push_back(entry("ok.txt", "file", 5));
  entries.push_back(entry("stalled", "directory", 0));
  entries.push_back(entry("other", "directory", 0));
  routes.push_back(R"({"path": "//ok.txt", "body": "hello", "serve_ranges": true})");
  // Range ignored and every answer cut at half: a read past the half is
  // tried again and again.
  entries.push_back(entry("cut.bin", "file", kStalledSize));
  routes.push_back(fmt::format(R"({{"path": "//cut.bin", "body_size": {}, "cut_every": 1}})", kStalledSize));
  routes.push_back(R"({"prefix": "//stalled", "body": "[]", "stall_after": 0})");
  routes.push_back(fmt::format(R"({{"prefix": "//other", "body": "[{}]"}})", entry("inside.txt", "file", 1)));
  return fmt::format(R"({{"routes": [{{"path": "//", "body": "[{}]"}}, {}]}})", fmt::join(entries, ", "),
                     fmt::join(routes, ", "));
}

// Reads one byte in the middle of the file through a mapping with random
// access, saying so when SIGUSR1 arrives. An EINTR answer to the READ would
// end it with SIGBUS.
constexpr const char* kMappedReader = R"(
import mmap, os, signal, sys
signal.signal(signal.SIGUSR1, lambda *_: print("handled", flush=True))
fd = os.open(sys.argv[1], os.O_RDONLY)
view = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
view.madvise(mmap.MADV_RANDOM)
print("read", view[50000], flush=True)
)";

// What the kernel shows a process waiting in.
std::string waiting_in(pid_t pid) {
  try {
    return read_file(fmt::format("/proc/{}/wchan", pid));
  } catch (const std::exception&) {
    return "(gone)";
  }
}

class StalledServer : public ::testing::Test {
 protected:
  // Starts a reader and waits until its request has reached the server.
  BackgroundProcess& start_reader(std::vector<std::string> argv, std::string_view target) {
    readers_.push_back(std::make_unique<BackgroundProcess>(ProcessOptions{.argv = std::move(argv)}));
    const bool arrived = wait_until(
        [&] {
          for (const auto& request : server_.requests()) {
            if (request.target.starts_with(target)) return true;
          }
          return false;
        },
        10s);
    EXPECT_TRUE(arrived) << "no request for " << target << " reached the server";
    return *readers_.back();
  }

  void expect_killed_at_once(BackgroundProcess& reader, std::string_view what) {
    const pid_t pid = reader.pid();
    reader.send_signal(SIGKILL);
    auto ended = reader.wait_for(10s);
    ASSERT_TRUE(ended) << what << " was killed but is still there, waiting in " << waiting_in(pid);
    EXPECT_EQ(ended->signal, SIGKILL) << what;
  }

  void expect_ok_file_read() {
    auto cat = mount_.run({"cat", (mount_.mountpoint() / "ok.txt").string()});
    EXPECT_EQ(cat.exit_status, 0) << cat.err;
    EXPECT_EQ(cat.out, "hello");
  }

  // Declared first, so gone last: should a reader stay stuck, the end of
  // the mount frees it before it is reaped.
  std::vector<std::unique_ptr<BackgroundProcess>> readers_;
  ScriptedServer server_{scenario()};
  DravikMount mount_{DravikOptions{.server = server_.url(), .log_filter = "info,dravik::fuse_session=trace"}};
};

TEST_F(StalledServer, KilledReadersOfTwelveStalledFilesDieAndOtherFilesStillRead) {
  ASSERT_TRUE(mount_.mounted()) << mount_.process().err_so_far();
  for (int i = 0; i < kStalledFiles; ++i) {
    start_reader({"python3", "-c", kMappedReader, (mount_.mountpoint() / stalled_name(i)).string()},
                 "//" + stalled_name(i));
  }
  // Every reader waits for the answer to its own request, where only the
  // answer to the INTERRUPT can free a killed one.
  int waiting_for_an_answer = 0;
  for (const auto& reader : readers_) {
    waiting_for_an_answer +=
        wait_until([&] { return waiting_in(reader->pid()) == "request_wait_answer"; }, 10s) ? 1 : 0;
  }
  ASSERT_EQ(waiting_for_an_answer, kStalledFiles) << "readers that wait for their own request";

  for (int i = 0; i < kStalledFiles; ++i) expect_killed_at_once(*readers_[i], "the reader of " + stalled_name(i));
  expect_ok_file_read();
  const std::string log = mount_.process().err_so_far();
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log.substr(0, 4000);
}

TEST_F(StalledServer, AKilledLookupOfAStalledListingDiesAndOtherDirectoriesStillList) {
  ASSERT_TRUE(mount_.mounted()) << mount_.process().err_so_far();
  auto& lister = start_reader({"ls", (mount_.mountpoint() / "stalled").string()}, "//stalled");
  expect_killed_at_once(lister, "ls of the stalled directory");
  auto ls = mount_.run({"ls", (mount_.mountpoint() / "other").string()});
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_EQ(ls.out, "inside.txt\n");
  expect_ok_file_read();
}

TEST_F(StalledServer, AReaderThatHandlesASignalSeesNoErrorAndGoesOnWaitingUntilKilled) {
  ASSERT_TRUE(mount_.mounted()) << mount_.process().err_so_far();
  auto& reader = start_reader({"python3", "-c", kMappedReader, (mount_.mountpoint() / stalled_name(0)).string()},
                              "//" + stalled_name(0));
  reader.send_signal(SIGUSR1);
  const std::string goes_on =
      fmt::format("of process {} goes on: the process is not being killed", reader.pid());
  ASSERT_TRUE(mount_.process().wait_for_output(goes_on, 10s)) << mount_.process().err_so_far();
  EXPECT_FALSE(reader.wait_for(0ms)) << "the reader ended after a signal it handles";
  EXPECT_EQ(reader.out_so_far(), "");

  expect_killed_at_once(reader, "the reader that handled a signal");
  EXPECT_TRUE(mount_.process().wait_for_output(
      fmt::format("of process {} answered EINTR: the process is being killed", reader.pid()), 10s));
  expect_ok_file_read();
}

// A read between its attempts is a request in flight like any other: once
// its reader is killed, no further attempt goes out.
TEST_F(StalledServer, AKilledReaderEndsTheRetriesOfItsRead) {
  ASSERT_TRUE(mount_.mounted()) << mount_.process().err_so_far();
  const std::string program = R"(
import mmap, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
view = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
view.madvise(mmap.MADV_RANDOM)
print("read", view[80000], flush=True)
)";
  auto attempts = [&] {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.target == "//cut.bin";
    return count;
  };
  auto& reader = start_reader({"python3", "-c", program, (mount_.mountpoint() / "cut.bin").string()}, "//cut.bin");
  // The first attempt and the first retry, 0.1 s later; the next waits 0.4 s.
  ASSERT_TRUE(wait_until([&] { return attempts() >= 2; }, 10s)) << mount_.process().err_so_far();
  expect_killed_at_once(reader, "the reader of a read being retried");
  const std::size_t at_kill = attempts();
  // Without the kill all four attempts would be made within 2.1 s.
  std::this_thread::sleep_for(3s);
  EXPECT_LE(attempts(), at_kill + 1);
  EXPECT_LT(attempts(), 4u) << mount_.process().err_so_far();
  expect_ok_file_read();
  // Ended by its reader, the read failed nowhere.
  const std::string log = mount_.process().err_so_far();
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
}  // namespace dravik::testing
