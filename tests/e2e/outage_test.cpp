// What the mount does while the server is away, and after it is back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Outage, ReadsFailWithEIOAndUnlistedDirectoriesOpenWithENODATAUntilTheServerIsBack) {
  TempDir tree;
  fs::create_directories(tree.path() / "later");
  write_file(tree.path() / "later" / "inside.txt", "inside\n");
  write_file(tree.path() / "file.txt", "some bytes\n");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::string file = (mount.mountpoint() / "file.txt").string();
  const std::string later = (mount.mountpoint() / "later").string();

  nginx.stop();
  auto cat = mount.run({"cat", file});
  EXPECT_NE(cat.exit_status, 0);
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
  EXPECT_TRUE(mount.process().wait_for_output(
      "ERROR dravik::filesystem] Read error. \"HTTP None: error sending request for url (" + nginx.url() + "//file.txt)",
      5s))
      << mount.process().err_so_far();

  // The root listed "later" at start-up: its name still stats; opening it
  // lists it, which fails.
  auto stat = mount.run({"stat", "-c", "%F", later});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  EXPECT_EQ(stat.out, "directory\n");
  auto ls = mount.run({"ls", later});
  EXPECT_NE(ls.exit_status, 0);
  EXPECT_NE(ls.err.find("No data available"), std::string::npos) << ls.err;

  nginx.start();
  auto again = mount.run({"cat", file});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out, "some bytes\n");
  auto inside = mount.run({"cat", later + "/inside.txt"});
  EXPECT_EQ(inside.exit_status, 0) << inside.err;
  EXPECT_EQ(inside.out, "inside\n");
}

std::size_t count_of(const std::string& text, std::string_view line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

std::size_t requests_for(const ScriptedServer& server, std::string_view target) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) count += request.target == target ? 1 : 0;
  return count;
}

constexpr std::string_view kStoppedAnswering = "WARN  dravik::client] The server does not answer";
constexpr std::string_view kAnswersAgain = "INFO  dravik::client] The server answers again";

// A server that stops answering (it takes requests and sends nothing):
// the read that meets it fails within stall_timeout + 15 s, not after a
// whole retry cycle for each of the kernel's attempts; from then on
// requests fail at once without reaching the server, and a stale listing
// stays as it was, until a probe finds the server answering again. One
// WARN line when it stops, one INFO line when it is back.
TEST(Outage, AServerThatStopsAnsweringFailsFastUntilAProbeFindsItAgain) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}, {}]"}},
      {{"path": "//sub/", "body": "[{}]"}},
      {{"prefix": "//", "body_size": 1048576, "serve_ranges": true}}]}})",
                                    file_entry("a.bin", 1048576), file_entry("b.bin", 1048576),
                                    directory_entry("sub"), file_entry("inner.bin", 1048576)));
  constexpr int kStallTimeout = 2;
  DravikMount mount(DravikOptions{.server = server.url(),
                                  .log_filter = "info,dravik::client=debug",
                                  .extra_config = fmt::format("stall_timeout = {}\nmetadata_ttl = 1\n", kStallTimeout)});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path root = mount.mountpoint();
  ASSERT_EQ(mount.run({"ls", (root / "sub").string()}).exit_status, 0);

  server.set_silent(true);
  // The bound the mount keeps for any one system call.
  const auto bound = std::chrono::seconds(kStallTimeout + 15);
  auto cat = mount.run({"cat", (root / "a.bin").string()}, bound);
  EXPECT_FALSE(cat.timed_out) << "a read against a server that stopped answering took longer than " << bound.count()
                              << " s";
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
  EXPECT_TRUE(mount.process().wait_for_output(std::string(kStoppedAnswering), 5s)) << mount.process().err_so_far();

  // While it does not answer: no request for another file, a quick EIO,
  // and the stale directory as it was.
  const std::size_t before = requests_for(server, "//b.bin");
  auto other = mount.run({"cat", (root / "b.bin").string()}, 5s);
  EXPECT_FALSE(other.timed_out);
  EXPECT_NE(other.err.find("Input/output error"), std::string::npos) << other.err;
  EXPECT_EQ(requests_for(server, "//b.bin"), before) << "a request reached the server that does not answer";
  std::this_thread::sleep_for(1200ms);
  auto ls = mount.run({"ls", (root / "sub").string()}, bound);
  EXPECT_FALSE(ls.timed_out);
  EXPECT_EQ(ls.out, "inner.bin\n") << ls.err;

  server.set_silent(false);
  EXPECT_TRUE(mount.process().wait_for_output(std::string(kAnswersAgain), 20s)) << mount.process().err_so_far();
  auto again = mount.run({"cat", (root / "b.bin").string()});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out.size(), 1048576u);
  const std::string err = mount.process().err_so_far();
  EXPECT_EQ(count_of(err, kStoppedAnswering), 1u) << err;
  EXPECT_EQ(count_of(err, kAnswersAgain), 1u) << err;
}

// A 503 with a Retry-After within bounds is waited for and tried again; a
// longer one is the answer. A file that fails on and on writes its ERROR
// lines at most once a second, and the next one shown says how many were
// not.
TEST(Outage, A503IsRetriedAfterItsRetryAfterAndRepeatedErrorsAreLoggedOnceASecond) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}, {}]"}},
      {{"path": "//busy.txt", "body": "hello", "serve_ranges": true,
        "answers": [{{"status": 503, "headers": {{"Retry-After": "1"}}, "body": "busy"}}]}},
      {{"path": "//later.txt", "status": 503, "headers": {{"Retry-After": "3600"}}, "body": "busy"}},
      {{"path": "//down.bin", "status": 503, "body": "busy"}}]}})",
                                    file_entry("busy.txt", 5), file_entry("later.txt", 5),
                                    file_entry("down.bin", 1048576)));
  DravikMount mount(DravikOptions{.server = server.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path root = mount.mountpoint();

  auto busy = mount.run({"cat", (root / "busy.txt").string()});
  EXPECT_EQ(busy.exit_status, 0) << busy.err;
  EXPECT_EQ(busy.out, "hello");
  std::vector<double> times;
  for (const auto& request : server.requests()) {
    if (request.target == "//busy.txt") times.push_back(request.time);
  }
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 0.9) << "tried again before the Retry-After passed";

  // One kernel read (O_DIRECT), one request.
  void* buffer = nullptr;
  ASSERT_EQ(::posix_memalign(&buffer, 4096, 4096), 0);
  const int later = ::open((root / "later.txt").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(later, 0);
  EXPECT_LT(::pread(later, buffer, 4096, 0), 0);
  EXPECT_EQ(errno, EIO);
  ::close(later);
  EXPECT_EQ(requests_for(server, "//later.txt"), 1u) << "a Retry-After past the bound was waited for";

  // 200 reads that each fail, as fast as they come.
  const int fd = ::open((root / "down.bin").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  int failed = 0;
  for (int i = 0; i < 200; ++i) failed += ::pread(fd, buffer, 4096, static_cast<off_t>(i) * 4096) < 0 ? 1 : 0;
  EXPECT_EQ(failed, 200);
  std::this_thread::sleep_for(1100ms);
  EXPECT_LT(::pread(fd, buffer, 4096, 0), 0);
  std::free(buffer);
  ::close(fd);
  const std::string line = "Read error. \"HTTP Some(503): HTTP status server error (503 Service Unavailable) for url (" +
                           server.url() + "//down.bin)\"";
  EXPECT_TRUE(mount.process().wait_for_output("more read errors of \"/down.bin\" were not shown", 5s))
      << mount.process().err_so_far().substr(0, 4000);
  const std::string err = mount.process().err_so_far();
  EXPECT_GE(count_of(err, line), 2u) << err.substr(0, 4000);
  EXPECT_LE(count_of(err, line), 4u) << "the failures of one file were logged " << count_of(err, line) << " times";
}

}  // namespace
}  // namespace dravik::testing
