// Servers that misbehave on purpose. Whatever one answer holds, the mount
// keeps its memory bounded, reads give the exact bytes or EIO, and the
// next request, of another file of the same mount, is served exactly.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/unanswered_port.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file every scenario serves, read after each fault to show that the
// mount still works.
constexpr std::string_view kOkRoute = R"({"path": "//ok.txt", "body": "hello", "serve_ranges": true})";

// A memory figure of a process from /proc, in bytes: "VmHWM" (the peak
// resident memory) or "VmRSS" (resident now).
std::uint64_t memory_bytes(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// How many times the listing limit the program may grow by while it reads
// an endless listing. AddressSanitizer's allocator copies on every realloc
// and holds freed memory back for a while, and ThreadSanitizer keeps four
// bytes of shadow for every byte written, so they need more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kGrowthPerLimit = 4;
#elif defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kGrowthPerLimit = 8;
#else
constexpr std::uint64_t kGrowthPerLimit = 2;
#endif

void expect_ok_file_read(const DravikMount& mount, std::string_view name = "ok.txt") {
  auto cat = mount.run({"cat", (mount.mountpoint() / name).string()});
  EXPECT_EQ(cat.exit_status, 0) << name << ": " << cat.err;
  EXPECT_EQ(cat.out, "hello") << name;
}

// Runs the program on a configuration until it ends by itself.
ProcessResult run_to_end(const std::string& server, const std::string& extra_config) {
  TempDir dir;
  return run_dravik_to_end(dir, fmt::format("server = \"{}\"\n{}", server, extra_config));
}

constexpr const char* kEndlessListing =
    R"({"head": "[", "item": "{\"name\": \"again\", \"type\": \"file\", \"size\": 1},"})";

TEST(HostileServer, AnEndlessListingFailsAtTheLimitWithBoundedMemory) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}]"}},
      {{"path": "//endless/", "endless": {}}},
      {}]}})",
                                    directory_entry("endless"), file_entry("ok.txt", 5), kEndlessListing, kOkRoute));
  DravikMount mount(DravikOptions{
      .server = server.url(), .log_filter = "info,dravik::client=debug", .extra_config = "max_listing_mb = 64\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::uint64_t before = memory_bytes(mount.process().pid(), "VmRSS");

  auto ls = mount.run({"ls", (mount.mountpoint() / "endless").string()}, 60s);
  EXPECT_NE(ls.exit_status, 0);
  EXPECT_NE(ls.err.find("No data available"), std::string::npos) << ls.err;
  // The body is held up to the limit, and no copy of it besides.
  const std::uint64_t peak = memory_bytes(mount.process().pid(), "VmHWM");
  std::cout << "resident memory before the endless listing " << (before >> 20) << " MiB, peak " << (peak >> 20)
            << " MiB\n";
  EXPECT_GT(before, 0u);
  EXPECT_LT(peak, before + kGrowthPerLimit * (std::uint64_t{64} << 20));
  EXPECT_NE(mount.process().err_so_far().find(
                "DEBUG dravik::client] list: Listing of '/endless' failed: error decoding response body: "
                "the listing is longer than the limit of 64 MiB (max_listing_mb)"),
            std::string::npos)
      << mount.process().err_so_far().substr(0, 4000);
  expect_ok_file_read(mount);
}

// Listings in flight hold at most max_listing_mb together: eight endless
// listings at once grow no more than one does.
TEST(HostileServer, EndlessListingsInFlightTogetherStayWithinTheLimit) {
  constexpr int kListings = 8;
  std::string root = file_entry("ok.txt", 5);
  std::string routes;
  for (int i = 0; i < kListings; ++i) {
    root += ", " + directory_entry(fmt::format("endless{}", i));
    routes += fmt::format(R"({{"path": "//endless{}/", "endless": {}}},)", i, kEndlessListing);
  }
  ScriptedServer server(fmt::format(R"({{"routes": [{{"path": "//", "body": "[{}]"}}, {} {}]}})", root, routes,
                                    kOkRoute));
  DravikMount mount(DravikOptions{
      .server = server.url(), .log_filter = "info,dravik::client=debug", .extra_config = "max_listing_mb = 64\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::uint64_t before = memory_bytes(mount.process().pid(), "VmRSS");

  std::vector<std::thread> listings;
  std::vector<ProcessResult> results(kListings);
  for (int i = 0; i < kListings; ++i) {
    listings.emplace_back([&, i] {
      results[i] = mount.run({"ls", (mount.mountpoint() / fmt::format("endless{}", i)).string()}, 120s);
    });
  }
  for (auto& listing : listings) listing.join();
  for (const auto& result : results) {
    EXPECT_NE(result.err.find("No data available"), std::string::npos) << result.err;
  }
  const std::uint64_t peak = memory_bytes(mount.process().pid(), "VmHWM");
  std::cout << "resident memory before " << kListings << " endless listings " << (before >> 20) << " MiB, peak "
            << (peak >> 20) << " MiB\n";
  EXPECT_LT(peak, before + kGrowthPerLimit * (std::uint64_t{64} << 20));
  EXPECT_NE(mount.process().err_so_far().find(
                "the listings in flight are longer than the limit of 64 MiB together (max_listing_mb)"),
            std::string::npos)
      << mount.process().err_so_far().substr(0, 4000);
  expect_ok_file_read(mount);
}

// A listing that trickles in, never stalling, still ends: at
// listing_timeout.
TEST(HostileServer, AListingThatTricklesFailsAtTheListingTimeout) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}]"}},
      {{"path": "//slow/", "listing_files": 100000, "chunked": true, "drip": {{"bytes": 100, "every_ms": 50}}}},
      {}]}})",
                                    directory_entry("slow"), file_entry("ok.txt", 5), kOkRoute));
  DravikMount mount(DravikOptions{
      .server = server.url(), .log_filter = "info,dravik::client=debug", .extra_config = "listing_timeout = 2\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto ls = mount.run({"ls", (mount.mountpoint() / "slow").string()}, 30s);
  EXPECT_FALSE(ls.timed_out);
  EXPECT_NE(ls.err.find("No data available"), std::string::npos) << ls.err;
  EXPECT_NE(mount.process().err_so_far().find(
                "list: Listing of '/slow' failed: request or response body error: the listing was not complete "
                "within 2 s (listing_timeout)"),
            std::string::npos)
      << mount.process().err_so_far().substr(0, 4000);
  expect_ok_file_read(mount);
}

// Sizes the kernel cannot take (2^63 and more): a listed one is an entry
// left out, with a DEBUG line, and a Content-Range total over it is a
// failed read; 2^63 - 1 is a size like any other.
TEST(HostileServer, SizesOfTwoToTheSixtyThreeOrMoreAreLeftOutOrFailTheRead) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}, {}, {}]"}},
      {{"path": "//huge.bin", "status": 206, "headers": {{"Content-Range": "bytes 0-4/9223372036854775808"}},
        "body": "hello"}},
      {}]}})",
                                    file_entry("too-big", 9223372036854775808ull), file_entry("largest", 9223372036854775807ull),
                                    file_entry("huge.bin", 5), file_entry("ok.txt", 5), kOkRoute));
  DravikMount mount(DravikOptions{.server = server.url(), .log_filter = "info,dravik::filesystem=debug"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto ls = mount.run({"ls", "-l", mount.mountpoint().string()});
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_EQ(ls.out.find('?'), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("too-big"), std::string::npos) << ls.out;
  auto largest = mount.run({"stat", "-c", "%s", (mount.mountpoint() / "largest").string()});
  EXPECT_EQ(largest.out, "9223372036854775807\n") << largest.err;
  EXPECT_NE(mount.process().err_so_far().find("fetch_remote: Skipping entry \"too-big\" with a size of "
                                              "9223372036854775808 bytes"),
            std::string::npos)
      << mount.process().err_so_far().substr(0, 4000);
  auto huge = mount.run({"cat", (mount.mountpoint() / "huge.bin").string()});
  EXPECT_NE(huge.exit_status, 0);
  EXPECT_NE(huge.err.find("Input/output error"), std::string::npos) << huge.err;
  auto stat = mount.run({"stat", "-c", "%s", (mount.mountpoint() / "huge.bin").string()});
  EXPECT_EQ(stat.out, "5\n") << stat.err;
  expect_ok_file_read(mount);
}

TEST(HostileServer, ARootListingBeyondTheLimitOrStalledEndsTheStartWithStatusFive) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "/endless//", "endless": {}}},
      {{"path": "/stalled//", "body": "[]", "stall_after": 0}}]}})",
                                    kEndlessListing));
  const std::string failed = " ERROR dravik] Connection failed. Check server address and credentials HTTP None: ";
  const std::pair<std::string, std::string> cases[] = {
      {"/endless", "error decoding response body: the listing is longer than the limit of 16 MiB (max_listing_mb)"},
      {"/stalled", "request or response body error: nothing received for 1 s (stall_timeout)"},
  };
  for (const auto& [base, cause] : cases) {
    auto result = run_to_end(server.url() + base, "max_listing_mb = 16\nstall_timeout = 1\n");
    EXPECT_EQ(result.exit_status, 5) << base << "\n" << result.err;
    EXPECT_NE(result.err.find(failed + cause), std::string::npos) << base << "\n" << result.err;
  }
}

TEST(HostileServer, ANameThatIsNotUtf8IsKeptWithItsBytes) {
  // \udcXX in a scenario body is the raw byte XX: the names below hold the
  // bytes FF, FE and FD as a server writes them.
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}, {}]"}},
      {{"path": "//a%FFb", "body": "abc", "serve_ranges": true}},
      {{"path": "//d%FE/", "body": "[{}]"}},
      {{"path": "//d%FE/in%FD", "body": "xy", "serve_ranges": true}},
      {}]}})",
                                    file_entry("a\\udcffb", 3), directory_entry("d\\udcfe"), file_entry("ok.txt", 5),
                                    file_entry("in\\udcfd", 2), kOkRoute));
  DravikMount mount(DravikOptions{.server = server.url(), .log_filter = "info,dravik::filesystem=debug"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path root = mount.mountpoint();

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a\xff" "b", "d\xfe", "ok.txt"}));
  auto cat = mount.run({"cat", (root / "a\xff" "b").string()});
  EXPECT_EQ(cat.exit_status, 0) << cat.err;
  EXPECT_EQ(cat.out, "abc");
  // The directory below is listed too, and its file read.
  auto inner = mount.run({"cat", (root / "d\xfe" / "in\xfd").string()});
  EXPECT_EQ(inner.exit_status, 0) << inner.err;
  EXPECT_EQ(inner.out, "xy");
  expect_ok_file_read(mount);

  std::set<std::string> targets;
  for (const auto& request : server.requests()) targets.insert(request.target);
  for (const char* target : {"//a%FFb", "//d%FE/", "//d%FE/in%FD"}) EXPECT_TRUE(targets.contains(target)) << target;
  const std::string err = mount.process().err_so_far();
  EXPECT_NE(err.find(R"(fetch_remote: Adding file "/a\xffb")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"(fetch_remote: Adding file "/d\xfe/in\xfd")"), std::string::npos) << err;
}

TEST(HostileServer, ADirectoryIsListedAtItsUrlWithATrailingSlash) {
  // Like nginx behind a port forward: the redirect for the bare URL names
  // a port the client cannot reach.
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}]"}},
      {{"path": "//sub", "status": 301, "headers": {{"Location": "http://127.0.0.1:1/sub/"}}}},
      {{"path": "//sub/", "body": "[{}]"}},
      {{"path": "//sub/inner.txt", "body": "inner", "serve_ranges": true}},
      {}]}})",
                                    directory_entry("sub"), file_entry("ok.txt", 5), file_entry("inner.txt", 5),
                                    kOkRoute));
  DravikMount mount(DravikOptions{.server = server.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto ls = mount.run({"ls", (mount.mountpoint() / "sub").string()});
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_EQ(ls.out, "inner.txt\n");
  auto cat = mount.run({"cat", (mount.mountpoint() / "sub" / "inner.txt").string()});
  EXPECT_EQ(cat.out, "inner");
  expect_ok_file_read(mount);
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "//sub");
}

TEST(HostileServer, APartialAnswerThatIsNotTheAskedBytesIsAFailedRead) {
  constexpr std::uint64_t kSize = 1 << 20;
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}, {}, {}, {}]"}},
      {{"path": "//short.bin", "body_size": {}, "serve_ranges": true, "short_ranges": 1000}},
      {{"path": "//shifted.bin", "body_size": {}, "serve_ranges": true, "shift_ranges": 100}},
      {{"path": "//tail.bin", "body_size": {}, "serve_ranges": true, "short_tail": 1}},
      {{"path": "//end.bin", "body_size": 200000, "serve_ranges": true}},
      {}]}})",
                                    file_entry("short.bin", kSize), file_entry("shifted.bin", kSize),
                                    file_entry("tail.bin", kSize), file_entry("end.bin", 200000),
                                    file_entry("ok.txt", 5), kSize, kSize, kSize, kOkRoute));
  DravikMount mount(DravikOptions{.server = server.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path root = mount.mountpoint();

  // tail.bin: the answer that reaches the end of the file is one byte short
  // of its own Content-Range, which the end of the file does not excuse.
  for (const char* name : {"short.bin", "shifted.bin", "tail.bin"}) {
    auto cat = mount.run({"cat", (root / name).string()});
    EXPECT_NE(cat.exit_status, 0) << name;
    EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << name << ": " << cat.err;
    // Never a short read: the kernel still takes the listed size.
    auto stat = mount.run({"stat", "-c", "%s", (root / name).string()});
    EXPECT_EQ(stat.out, std::to_string(kSize) + "\n") << name;
  }
  const std::string err = mount.process().err_so_far();
  EXPECT_NE(err.find("ERROR dravik::filesystem] Read error. \"HTTP None: request or response body error: a partial "
                     "answer of bytes 0-999 of 1048576, short of the"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ERROR dravik::filesystem] Read error. \"HTTP None: request or response body error: a partial "
                     "answer for bytes "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(fmt::format("-{} promises ", kSize - 1)), std::string::npos) << err;

  // A window cut by the real end of the file is the file's end.
  auto end = mount.run({"cat", (root / "end.bin").string()});
  EXPECT_EQ(end.exit_status, 0) << end.err;
  EXPECT_EQ(end.out, generated_body(0, 200000));
  expect_ok_file_read(mount);
}

TEST(HostileServer, TheRequestAfterAFailedTransferReachesTheServer) {
  // After each failure a file not read before, so that the page cache
  // cannot answer it: ok-NAME.txt.
  std::string root = file_entry("ok.txt", 5);
  for (std::string_view name : kFailingListingNames) {
    root += ", " + directory_entry(name) + ", " + file_entry(fmt::format("ok-{}.txt", name), 5);
  }
  ScriptedServer server(fmt::format(R"({{"routes": [{{"path": "//", "body": "[{}]"}}, {}, {},
      {{"prefix": "//ok-", "body": "hello", "serve_ranges": true}}]}})",
                                    root, kFailingListingRoutes, kOkRoute));
  // The directories are opened one after another in listing order, as a
  // traversal would: nothing is listed ahead, so that the only request
  // after each failure is the probe's.
  DravikMount mount(DravikOptions{.server = server.url(), .extra_config = "listing_readahead = 0\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  for (std::string_view name : kFailingListingNames) {
    auto ls = mount.run({"ls", (mount.mountpoint() / name).string()});
    EXPECT_NE(ls.exit_status, 0) << name;
    EXPECT_NE(ls.err.find("No data available"), std::string::npos) << name << ": " << ls.err;
    server.clear_requests();
    const std::string probe = fmt::format("ok-{}.txt", name);
    expect_ok_file_read(mount, probe);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << name;
    EXPECT_EQ(seen[0].target, "//" + probe) << name;
  }
}

TEST(HostileServer, AStalledTransferFailsOnceTheStallTimeoutHasPassed) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}, {}]"}},
      {{"path": "//stalled.bin", "body_size": 100000, "serve_ranges": true, "stall_after": 1000}},
      {{"path": "//quiet/", "delay_ms": 600000, "body": "[]"}},
      {}]}})",
                                    file_entry("stalled.bin", 100000), directory_entry("quiet"),
                                    file_entry("ok.txt", 5), kOkRoute));
  DravikMount mount(DravikOptions{.server = server.url(), .extra_config = "stall_timeout = 1\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  auto cat = mount.run({"cat", (mount.mountpoint() / "stalled.bin").string()}, 60s);
  EXPECT_NE(cat.exit_status, 0);
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
  auto ls = mount.run({"ls", (mount.mountpoint() / "quiet").string()}, 60s);
  EXPECT_NE(ls.exit_status, 0);
  EXPECT_NE(ls.err.find("No data available"), std::string::npos) << ls.err;
  expect_ok_file_read(mount);
}

TEST(HostileServer, TheLargestTimeoutsLeaveTransfersToRun) {
  // The clock arithmetic of the stall check and libcurl's connect timeout
  // must hold the largest values the keys take.
  ScriptedServer server(fmt::format(R"({{"routes": [{{"path": "//", "body": "[{}]"}}, {}]}})",
                                    file_entry("ok.txt", 5), kOkRoute));
  DravikMount mount(DravikOptions{.server = server.url(),
                                  .extra_config = "connect_timeout = 2147483647\nstall_timeout = 2147483647\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  expect_ok_file_read(mount);
}

// Whether the log holds the line, for a failure message that shows the log.
bool logged(const std::string& err, std::string_view line) { return err.find(line) != std::string::npos; }

// A mount of the server with stall_timeout = 1, its client's requests and
// retries logged.
DravikOptions stalling_options(const ScriptedServer& server) {
  return DravikOptions{
      .server = server.url(), .log_filter = "info,dravik::client=debug", .extra_config = "stall_timeout = 1\n"};
}

// Reads the file through the mount, which must fail with EIO (and not hang).
ProcessResult expect_failed_read(const DravikMount& mount, std::string_view name) {
  auto cat = mount.run({"cat", (mount.mountpoint() / name).string()}, 120s);
  EXPECT_FALSE(cat.timed_out) << name;
  EXPECT_NE(cat.exit_status, 0) << name;
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << name << ": " << cat.err;
  return cat;
}

TEST(HostileServer, ASteadySlowSenderIsNoStall) {
  // Each answer takes seconds, but no gap in it reaches the stall timeout:
  // a quarter of a second between pieces, with stall_timeout = 1.
  constexpr std::uint64_t kSize = 384 << 10;
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}, {}]"}},
      {{"path": "//slow.bin", "body_size": {}, "serve_ranges": true,
        "drip": {{"bytes": 16384, "every_ms": 250}}}},
      {{"path": "//slow/", "listing_files": 3000, "chunked": true, "drip": {{"bytes": 16384, "every_ms": 250}}}},
      {}]}})",
                                    file_entry("slow.bin", kSize), directory_entry("slow"), file_entry("ok.txt", 5),
                                    kSize, kOkRoute));
  DravikMount mount(stalling_options(server));
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  auto cat = mount.run({"cat", (mount.mountpoint() / "slow.bin").string()}, 60s);
  EXPECT_EQ(cat.exit_status, 0) << cat.err;
  EXPECT_TRUE(cat.out == generated_body(0, kSize)) << "the bytes differ; " << cat.out.size() << " read";
  auto ls = mount.run({"ls", (mount.mountpoint() / "slow").string()}, 60s);
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), 3000);
  // Not even a retry was needed.
  const std::string err = mount.process().err_so_far();
  EXPECT_FALSE(logged(err, ", retry ")) << err.substr(0, 4000);
  expect_ok_file_read(mount);
}

// A timed-out attempt is tried once more, and only when the server answers
// the probe that follows the timeout (it does here: only this file
// stalls), so that such a server holds a read for two stall timeouts, not
// four.
TEST(HostileServer, AServerThatStopsHalfWayFailsTheReadOnceTheRetryHasStalledToo) {
  // Every answer stops at the same byte of the file, so that resuming there
  // gets nothing more.
  constexpr std::uint64_t kSize = 200000;
  constexpr std::uint64_t kStop = 100000;
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}]"}},
      {{"path": "//half.bin", "body_size": {}, "serve_ranges": true, "stall_at": {}}},
      {}]}})",
                                    file_entry("half.bin", kSize), file_entry("ok.txt", 5), kSize, kStop, kOkRoute));
  DravikMount mount(stalling_options(server));
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  const ProcessResult cat = expect_failed_read(mount, "half.bin");
  // What came before the error is the file's own bytes.
  EXPECT_LE(cat.out.size(), kStop);
  EXPECT_TRUE(cat.out == generated_body(0, cat.out.size()));
  const std::string err = mount.process().err_so_far();
  EXPECT_TRUE(logged(err, fmt::format("range bytes={}-", kStop))) << err.substr(0, 4000);
  EXPECT_TRUE(logged(err, ", retry 1 of 3 after: request or response body error: nothing received for 1 s "
                          "(stall_timeout)"))
      << err.substr(0, 4000);
  EXPECT_FALSE(logged(err, ", retry 2 of 3 after")) << err.substr(0, 4000);
  EXPECT_TRUE(logged(err, "ERROR dravik::filesystem] Read error. \"HTTP None: request or response body error: "
                          "nothing received for 1 s (stall_timeout)\""))
      << err.substr(0, 4000);
  // The resumed attempts asked for the rest only.
  bool resumed = false;
  for (const auto& request : server.requests()) {
    resumed = resumed || request.header("Range").value_or("").starts_with(fmt::format("bytes={}-", kStop));
  }
  EXPECT_TRUE(resumed);
  expect_ok_file_read(mount);
}

TEST(HostileServer, AResponseHeadDrippedPastTheStallTimeoutFailsTheRead) {
  // A header line every half second for 30 s: each line is a byte, but the
  // head is never complete in time.
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}]"}},
      {{"path": "//dripped.bin", "body": "dripped", "serve_ranges": true,
        "drip_head": {{"lines": 60, "every_ms": 500}}}},
      {}]}})",
                                    file_entry("dripped.bin", 7), file_entry("ok.txt", 5), kOkRoute));
  DravikMount mount(stalling_options(server));
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  expect_failed_read(mount, "dripped.bin");
  const std::string err = mount.process().err_so_far();
  EXPECT_TRUE(logged(err, "ERROR dravik::filesystem] Read error. \"HTTP None: error sending request for url (" +
                              server.url() + "//dripped.bin): no complete response head within 1 s (stall_timeout)\""))
      << err.substr(0, 4000);
  // Tried again, as a timeout is.
  EXPECT_TRUE(logged(err, ", retry 1 of 3 after: error sending request")) << err.substr(0, 4000);
  expect_ok_file_read(mount);
}

TEST(HostileServer, AnAnswerCutShortIsResumedAndTheCopyIsExact) {
  // Every second answer sends half its body and closes the connection.
  constexpr std::uint64_t kSize = 4 << 20;
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}, {}]"}},
      {{"path": "//cut.bin", "body_size": {}, "serve_ranges": true, "cut_every": 2}},
      {{"path": "//cut/", "body": "[{}]", "cut_every": 1}},
      {}]}})",
                                    file_entry("cut.bin", kSize), directory_entry("cut"), file_entry("ok.txt", 5),
                                    kSize, file_entry("inner.txt", 5), kOkRoute));
  DravikMount mount(DravikOptions{.server = server.url(), .log_filter = "info,dravik::client=debug"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();

  TempDir copies;
  const fs::path copy = copies.path() / "cut.bin";
  auto cp = mount.run({"cp", (mount.mountpoint() / "cut.bin").string(), copy.string()}, 60s);
  EXPECT_EQ(cp.exit_status, 0) << cp.err;
  EXPECT_TRUE(read_file(copy) == generated_body(0, kSize)) << "the copy differs";
  const std::string err = mount.process().err_so_far();
  EXPECT_TRUE(logged(err, ", retry 1 of 3 after: request or response body error")) << err.substr(0, 4000);
  EXPECT_FALSE(logged(err, "Read error.")) << err.substr(0, 4000);
  // A resumed read asks for the rest of its range only: the same end as
  // the cut answer's, a later start.
  std::map<std::string, std::set<std::string>> starts_by_end;
  for (const auto& request : server.requests()) {
    const std::string range = request.header("Range").value_or("");
    const auto dash = range.find('-');
    if (!range.starts_with("bytes=") || dash == std::string::npos) continue;
    starts_by_end[range.substr(dash + 1)].insert(range.substr(6, dash - 6));
  }
  EXPECT_TRUE(std::any_of(starts_by_end.begin(), starts_by_end.end(),
                          [](const auto& entry) { return entry.second.size() > 1; }));

  // A listing cut short every time is tried four times in all, each from
  // its start, and then fails with today's text.
  server.clear_requests();
  auto ls = mount.run({"ls", (mount.mountpoint() / "cut").string()}, 60s);
  EXPECT_NE(ls.exit_status, 0);
  EXPECT_NE(ls.err.find("No data available"), std::string::npos) << ls.err;
  std::size_t listings = 0;
  for (const auto& request : server.requests()) listings += request.target == "//cut/";
  EXPECT_EQ(listings, 4u);
  EXPECT_TRUE(logged(mount.process().err_so_far(), "list: Listing of '/cut' failed: request or response body error"))
      << mount.process().err_so_far().substr(0, 4000);
  expect_ok_file_read(mount);
}

TEST(HostileServer, AConnectionThatIsNeverAcceptedEndsTheStartOnceTheConnectTimeoutHasPassed) {
  UnansweredPort unanswered;
  const std::string server = fmt::format("http://127.0.0.1:{}", unanswered.port());
  // Without the key the program would wait for the connection.
  auto result = run_to_end(server, "connect_timeout = 1\n");
  EXPECT_EQ(result.exit_status, 5) << result.err;
  EXPECT_NE(result.err.find(" ERROR dravik] Connection failed. Check server address and credentials HTTP None: "
                            "error sending request for url (" + server + "//): "),
            std::string::npos)
      << result.err;
}

TEST(HostileServer, AListingOfAMillionEntriesStillMounts) {
  ScriptedServer server(R"({"routes": [{"path": "//", "listing_files": 1000000}]})");
  DravikMount mount(DravikOptions{.server = server.url()}, 120s);
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto stat = mount.run({"stat", "-c", "%s", (mount.mountpoint() / "f999999").string()});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  EXPECT_EQ(stat.out, "1\n");
  std::cout << "peak resident memory with 1000000 entries: " << (memory_bytes(mount.process().pid(), "VmHWM") >> 20)
            << " MiB\n";
}

}  // namespace
}  // namespace dravik::testing
