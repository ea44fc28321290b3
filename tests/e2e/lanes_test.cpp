// Requests spread over the lanes (one descriptor of the connection each):
// many readers at once get their own bytes, also after the server's
// connections broke, and so do the large reads of one process; a slow
// server holds up neither the end of the program nor the reads of other
// files; the limit of requests in flight is one for all lanes; and the
// readahead key reaches the mount.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a shell script through the mount; it prints nothing when all is well.
ProcessResult shell(const DravikMount& mount, const std::string& script) {
  return mount.run({"bash", "-c", script}, 60s);
}

// 64 readers at once, each comparing PREFIXnn.bin (nn = 00..63) of the
// mount with the local tree's; prints the name of each file that differs.
ProcessResult compare_all(const DravikMount& mount, const fs::path& local, std::string_view prefix) {
  return shell(mount, fmt::format(R"(for i in $(seq -f %02g 0 63); do
      (cmp -s {0}/{2}$i.bin {1}/{2}$i.bin || echo "{2}$i.bin differs") &
    done; wait)",
                                  local.string(), mount.mountpoint().string(), prefix));
}

TEST(Lanes, SixtyFourReadersOfDifferentFilesAndOfOneFileGetExactBytes) {
  TempDir tree;
  for (int i = 0; i < 64; ++i) {
    write_file(tree.path() / fmt::format("f{:02}.bin", i), random_bytes(300 * 1024 + i, i));
  }
  write_file(tree.path() / "one.bin", random_bytes(64u << 20, 99));
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::string local = tree.path().string();
  const std::string mounted = mount.mountpoint().string();

  auto files = compare_all(mount, tree.path(), "f");
  EXPECT_EQ(files.exit_status, 0) << files.err;
  EXPECT_EQ(files.out, "");

  // Each reader a different MiB of the one file, all at once.
  auto slices = shell(mount, fmt::format(R"(for i in $(seq 0 63); do
      (cmp -s <(dd if={0}/one.bin bs=1M skip=$i count=1 status=none) \
              <(dd if={1}/one.bin bs=1M skip=$i count=1 status=none) || echo "MiB $i differs") &
    done; wait)",
                                         local, mounted));
  EXPECT_EQ(slices.exit_status, 0) << slices.err;
  EXPECT_EQ(slices.out, "");
}

// Sixteen processes list and stat directories of their own at once while
// two others read a large file: requests answered from the tree and reads
// that wait on the server interleave on every lane, and each answer must
// reach the process that asked (a reply written to another descriptor of
// the connection than the one its request was read from is refused, and
// that request would hang).
TEST(Lanes, ManyProcessesStattingAtOnceWhileOthersReadGetExactAttributes) {
  TempDir tree;
  for (int d = 0; d < 16; ++d) {
    const fs::path directory = tree.path() / fmt::format("d{:02}", d);
    fs::create_directories(directory);
    for (int f = 0; f < 150; ++f) write_file(directory / fmt::format("f{:03}", f), std::string(f + d, 'x'));
  }
  write_file(tree.path() / "big.bin", random_bytes(32u << 20, 7));
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  auto result = shell(mount, fmt::format(R"(for r in 1 2; do (cmp -s {0}/big.bin {1}/big.bin || echo "big.bin differs") & done
    for d in $(seq -f %02g 0 15); do
      (for round in 1 2 3; do
         diff <(cd {0}/d$d && stat -c '%n %s' * | sort) <(cd {1}/d$d && stat -c '%n %s' * | sort) > /dev/null \
           || echo "d$d differs in round $round"
       done) &
    done; wait)",
                                         tree.path().string(), mount.mountpoint().string()));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
}

// A server that lists `count` files it takes a minute to read from, and
// one it reads from at once.
std::string slow_reads_scenario(int count) {
  constexpr std::string_view kMtime = "Tue, 02 Jun 2020 14:05:59 GMT";
  std::string listing = fmt::format(R"([{{"name": "fast.txt", "type": "file", "mtime": "{}", "size": 4}})", kMtime);
  for (int i = 0; i < count; ++i) {
    listing += fmt::format(R"(, {{"name": "s{}.bin", "type": "file", "mtime": "{}", "size": 16777216}})", i, kMtime);
  }
  listing += "]";
  return fmt::format(R"({{"routes": [
      {{"path": "//", "body": {}}},
      {{"path": "//fast.txt", "body": "fast", "serve_ranges": true}},
      {{"prefix": "//s", "body_size": 16777216, "serve_ranges": true, "delay_ms": 60000}}
    ]}})",
                     json_string(listing));
}

std::size_t range_requests_seen(const ScriptedServer& server) {
  const auto requests = server.requests();
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [](const auto& request) { return request.header("Range").has_value(); }));
}

TEST(Lanes, SixtyFourStalledReadsLeaveOtherFilesReadableAndSigtermStillEnds) {
  constexpr int kStalled = 64;
  ScriptedServer server(slow_reads_scenario(kStalled));
  DravikMount mount(DravikOptions{.server = server.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  BackgroundProcess readers(ProcessOptions{
      .argv = {"bash", "-c",
               fmt::format("for i in $(seq 0 {}); do cat {}/s$i.bin > /dev/null 2>&1 & done; wait", kStalled - 1,
                           mount.mountpoint().string())},
      .timeout = 120s});
  ASSERT_TRUE(wait_until([&] { return range_requests_seen(server) >= kStalled; }, 20s))
      << range_requests_seen(server) << " reads reached the server";

  auto fast = mount.run({"cat", (mount.mountpoint() / "fast.txt").string()}, 10s);
  EXPECT_FALSE(fast.timed_out);
  EXPECT_EQ(fast.out, "fast");

  auto stopped = mount.stop(SIGTERM, 10s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
  EXPECT_FALSE(mount_table_line(mount.mountpoint()));
  readers.send_signal(SIGKILL);
}

// The lowest CPU this test may run on, for a process whose requests must
// all come in on one queue of the ring.
// The first `count` CPUs this process may run on (at least one).
std::vector<int> allowed_cpus(std::size_t count) {
  std::vector<int> allowed;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < count; ++cpu) {
      if (CPU_ISSET(cpu, &cpus)) allowed.push_back(cpu);
    }
  }
  if (allowed.empty()) allowed.push_back(0);
  return allowed;
}
int first_allowed_cpu() { return allowed_cpus(1).front(); }

// One process's large reads all come in on the queue of its CPU; over the
// ring they run on other lanes, which is where their answers are cut and
// resumed, and the copy is still exact, also once readers on several CPUs
// have had more entries carry large replies than keep their pages; the
// first reader's
// small requests are answered after that, over entries that large reads
// took to other lanes' rings; and the program, ended while such reads wait
// on the server, ends as ever.
TEST(Lanes, LargeReadsOfOneProcessAreExactWhenCutAndEndWithTheProgram) {
  constexpr std::uint64_t kSize = 64 << 20;
  constexpr std::uint64_t kSmall = 3000;
  constexpr std::uint64_t kMore = 32 << 20;
  constexpr std::string_view kMtime = "Tue, 02 Jun 2020 14:05:59 GMT";
  const std::string listing = fmt::format(
      R"([{{"name": "cut.bin", "type": "file", "mtime": "{0}", "size": {1}}}, )"
      R"({{"name": "slow.bin", "type": "file", "mtime": "{0}", "size": {1}}}, )"
      R"({{"name": "small.bin", "type": "file", "mtime": "{0}", "size": {2}}}, )"
      R"({{"name": "more0.bin", "type": "file", "mtime": "{0}", "size": {3}}}, )"
      R"({{"name": "more1.bin", "type": "file", "mtime": "{0}", "size": {3}}}, )"
      R"({{"name": "more2.bin", "type": "file", "mtime": "{0}", "size": {3}}}])",
      kMtime, kSize, kSmall, kMore);
  // Every third answer sends half its body and closes the connection.
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": {0}}},
      {{"path": "//cut.bin", "body_size": {1}, "serve_ranges": true, "cut_every": 3}},
      {{"path": "//slow.bin", "body_size": {1}, "serve_ranges": true, "delay_ms": 60000}},
      {{"path": "//small.bin", "body_size": {2}, "serve_ranges": true}},
      {{"path": "//more0.bin", "body_size": {3}, "serve_ranges": true, "cut_every": 3}},
      {{"path": "//more1.bin", "body_size": {3}, "serve_ranges": true, "cut_every": 3}},
      {{"path": "//more2.bin", "body_size": {3}, "serve_ranges": true, "cut_every": 3}}
    ]}})",
                                    json_string(listing), kSize, kSmall, kMore));
  DravikMount mount(DravikOptions{.server = server.url(), .log_filter = "info,dravik::fuse_session=trace"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::string cpu = std::to_string(first_allowed_cpu());

  TempDir copies;
  const fs::path copy = copies.path() / "cut.bin";
  auto cp = mount.run({"taskset", "-c", cpu, "cp", (mount.mountpoint() / "cut.bin").string(), copy.string()}, 60s);
  EXPECT_EQ(cp.exit_status, 0) << cp.err;
  EXPECT_TRUE(read_file(copy) == generated_body(0, kSize)) << "the copy differs";
  // Over the ring, each such read says where it runs.
  const auto handed_over = [&] {
    const std::string log = mount.process().err_so_far();
    const std::string line = fmt::format("bytes from queue {} runs on lane", cpu);
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };
  if (ring_run()) {
    EXPECT_GT(handed_over(), 0u) << mount.process().err_so_far();
  }
  auto small = mount.run(
      {"taskset", "-c", cpu, "sh", "-c", fmt::format("ls -l '{0}' >/dev/null && cat '{0}/small.bin'", mount.mountpoint().string())},
      30s);
  EXPECT_EQ(small.exit_status, 0) << small.err;
  EXPECT_TRUE(small.out == generated_body(0, kSmall)) << "small.bin differs";

  // Readers on other CPUs at once, each on the entries of its own queue.
  const std::vector<int> cpus = allowed_cpus(4);
  std::string readers;
  for (std::size_t i = 0; i < 3; ++i) {
    readers += fmt::format("taskset -c {} cp '{}' '{}' & p{}=$!; ", cpus[(i + 1) % cpus.size()],
                           (mount.mountpoint() / fmt::format("more{}.bin", i)).string(),
                           (copies.path() / fmt::format("more{}.bin", i)).string(), i);
  }
  auto more = mount.run({"sh", "-c", readers + "wait $p0 && wait $p1 && wait $p2"}, 60s);
  EXPECT_EQ(more.exit_status, 0) << more.err;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(read_file(copies.path() / fmt::format("more{}.bin", i)) == generated_body(0, kMore))
        << "the copy of more" << i << ".bin differs";
  }

  const std::size_t before = range_requests_seen(server);
  const std::size_t handed_before = handed_over();
  BackgroundProcess reader(ProcessOptions{
      .argv = {"taskset", "-c", cpu, "cat", (mount.mountpoint() / "slow.bin").string()}, .timeout = 120s});
  ASSERT_TRUE(wait_until([&] { return range_requests_seen(server) > before; }, 20s))
      << "the read of slow.bin did not reach the server";
  if (ring_run()) {
    EXPECT_GT(handed_over(), handed_before) << mount.process().err_so_far();
  }
  auto stopped = mount.stop(SIGTERM, 15s);
  ASSERT_TRUE(stopped) << "still serving after SIGTERM";
  EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
  EXPECT_FALSE(mount_table_line(mount.mountpoint()));
  EXPECT_TRUE(reader.wait_for(30s)) << "the reader still waits";
}

// Every lane keeps connections of its own; when the server goes away and
// comes back, each lane's kept connections are dead, and reads on all lanes
// still get their exact bytes on new ones.
TEST(Lanes, ReadsOnEveryLaneGoOnAfterTheServersConnectionsBreak) {
  TempDir tree;
  for (int i = 0; i < 64; ++i) {
    write_file(tree.path() / fmt::format("before{:02}.bin", i), random_bytes(200 * 1024 + i, i));
    write_file(tree.path() / fmt::format("after{:02}.bin", i), random_bytes(200 * 1024 + i, 1000 + i));
  }
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto before = compare_all(mount, tree.path(), "before");
  EXPECT_EQ(before.out, "");

  nginx.stop();
  nginx.start();
  // Files not read before, so no byte comes from the page cache.
  auto after = compare_all(mount, tree.path(), "after");
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_EQ(after.out, "");
}

// The limit of requests in flight is one for the whole session, not one per
// lane: with the listings of many directories held back, lookups of more
// of them than the limit stop at the limit (the rest wait in the kernel's
// queue), and all of them are answered once the listings come.
TEST(Lanes, TheLimitOfRequestsInFlightIsOneForAllLanes) {
  constexpr int kLookups = 1100;
  constexpr std::size_t kLimit = 1024;
  std::string listing;
  for (int i = 0; i < kLookups; ++i) {
    listing += fmt::format(R"({}{{"name": "held-{}", "type": "directory", "mtime": "Tue, 02 Jun 2020 14:05:59 GMT"}})",
                           i == 0 ? "[" : ", ", i);
  }
  listing += "]";
  // A name looked up inside a directory has the directory listed first, so
  // every lookup of held-N/x waits on a listing of its own.
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": {}}},
      {{"prefix": "//held-", "body": {}, "delay_ms": 15000}}
    ]}})",
                                    json_string(listing), json_string(R"([{"name": "x", "type": "file", "size": 1}])")));
  DravikMount mount(DravikOptions{.server = server.url(), .log_filter = "debug"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const auto lookups_taken = [&] {
    std::size_t count = 0;
    std::istringstream log(mount.process().err_so_far());
    for (std::string line; std::getline(log, line);) {
      if (line.find("do_lookup: Lookup") != std::string::npos && line.find("name: \"x\"") != std::string::npos) ++count;
    }
    return count;
  };

  // One thread per lookup, each a request of its own in the kernel.
  BackgroundProcess lookups(ProcessOptions{
      .argv = {"python3", "-c", R"(
import os, sys, threading
threading.stack_size(256 * 1024)
threads = [threading.Thread(target=os.stat, args=(os.path.join(sys.argv[1], f"held-{i}", "x"),))
           for i in range(int(sys.argv[2]))]
[t.start() for t in threads]
[t.join() for t in threads]
)",
               mount.mountpoint().string(), std::to_string(kLookups)}});
  // A lane waiting for the device holds a permit for the request it will
  // read, so a few permits of the limit are not lookups.
  ASSERT_TRUE(wait_until([&] { return lookups_taken() >= kLimit - 64; }, 12s)) << lookups_taken() << " lookups taken";
  // Still held back: the lanes take no request beyond the limit meanwhile.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(lookups_taken(), kLimit);

  auto done = lookups.wait_for(60s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_status, 0) << done->err;
  EXPECT_EQ(lookups_taken(), static_cast<std::size_t>(kLookups));
}

struct ReadaheadCase {
  std::string name;
  std::string extra_config;
  std::optional<std::string> expected;  // nothing: the kernel's own value (what INIT offered, 128 KiB)
};

class ReadaheadKey : public ::testing::TestWithParam<ReadaheadCase> {};

TEST_P(ReadaheadKey, ReachesTheMountsBackingDevice) {
  const ReadaheadCase& c = GetParam();
  TempDir tree;
  write_file(tree.path() / "a.txt", "a");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = c.extra_config});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto device = mount.run({"mountpoint", "-d", mount.mountpoint().string()});
  ASSERT_EQ(device.exit_status, 0) << device.err;
  std::ifstream knob("/sys/class/bdi/" + device.out.substr(0, device.out.find('\n')) + "/read_ahead_kb");
  std::string value;
  ASSERT_TRUE(std::getline(knob, value));
  // The kernel's own value for a FUSE mount is what INIT offered: 128 KiB.
  EXPECT_EQ(value, c.expected.value_or("128"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadaheadKey,
                         ::testing::Values(ReadaheadCase{"Absent", {}, "16384"},
                                           ReadaheadCase{"Set", "read_ahead_kb = 2048\n", "2048"},
                                           ReadaheadCase{"Zero", "read_ahead_kb = 0\n", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dravik::testing
