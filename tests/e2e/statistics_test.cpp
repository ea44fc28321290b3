// What a mount says of its work while it serves: the metrics endpoint
// (read with curl, held to the Prometheus text format by a strict reader,
// its counters moving with a cat), the line SIGUSR1 logs, and the WARN of
// a request that waits long without an answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/prometheus_text.hpp"
#include "support/scripted_server.hpp"
#include "support/unanswered_port.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where the mount says its metrics are served: "127.0.0.1:43210", or a
// Unix socket's path.
std::string metrics_address(DravikMount& mount) {
  constexpr std::string_view kServed = "INFO  dravik] Metrics are served at ";
  EXPECT_TRUE(mount.process().wait_for_output(kServed, 10s)) << mount.process().err_so_far();
  static const std::regex line(R"(Metrics are served at (\S+) \(GET /metrics\))");
  std::smatch match;
  const std::string err = mount.process().err_so_far();
  if (!std::regex_search(err, match, line)) return {};
  return match[1];
}

// curl's arguments to reach a path at the address.
std::vector<std::string> curl_to(const std::string& address, std::string_view path) {
  if (address.starts_with('/')) {
    return {"curl", "-sS", "--max-time", "10", "--unix-socket", address, fmt::format("http://localhost{}", path)};
  }
  return {"curl", "-sS", "--max-time", "10", fmt::format("http://{}{}", address, path)};
}

PrometheusText scrape(DravikMount& mount, const std::string& address) {
  auto got = mount.run(curl_to(address, "/metrics"));
  EXPECT_EQ(got.exit_status, 0) << got.err;
  auto parsed = parse_prometheus_text(got.out);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error()) << "\n" << got.out;
  return parsed ? *parsed : PrometheusText{};
}

std::string status_of(DravikMount& mount, const std::string& address, std::string_view path,
                      std::vector<std::string> more = {}) {
  auto argv = curl_to(address, path);
  argv.insert(argv.begin() + 1, {"-o", "/dev/null", "-w", "%{http_code}"});
  argv.insert(argv.end() - 1, more.begin(), more.end());
  return mount.run(argv).out;
}

bool loopback_v6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The endpoint over each kind of address: the exposition parses by the
// format's rules, names the mount point, and a cat moves the counters of
// its requests, its bytes and the kernel's reads; another path or method
// is refused.
TEST(Metrics, CountersMoveWithACatAndTheExpositionParses) {
  TempDir tree;
  const std::string content = random_bytes(300 * 1024, 29);
  write_file(tree.path() / "file.bin", content);
  fs::create_directories(tree.path() / "dir");
  write_file(tree.path() / "dir" / "inside.txt", "inside\n");
  Nginx nginx(NginxOptions{.root = tree.path()});
  TempDir sockets;
  std::vector<std::string> listens{"127.0.0.1:0", (sockets.path() / "metrics.sock").string()};
  if (loopback_v6()) listens.push_back("[::1]:0");

  for (const std::string& listen : listens) {
    SCOPED_TRACE(listen);
    DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = fmt::format("metrics_listen = \"{}\"\n", listen)});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    const std::string address = metrics_address(mount);
    ASSERT_FALSE(address.empty());
    if (listen.ends_with(":0")) {
      EXPECT_TRUE(address.starts_with(listen.substr(0, listen.size() - 1))) << address;
      EXPECT_FALSE(address.ends_with(":0")) << "the port the system picked is shown: " << address;
    } else {
      EXPECT_EQ(address, listen);
    }
    const std::map<std::string, std::string> mine{{"mountpoint", mount.mountpoint().string()}};
    auto with = [&](std::map<std::string, std::string> labels) {
      labels.insert(mine.begin(), mine.end());
      return labels;
    };

    const PrometheusText before = scrape(mount, address);
    auto cat = mount.run({"cat", (mount.mountpoint() / "file.bin").string()});
    ASSERT_EQ(cat.exit_status, 0) << cat.err;
    ASSERT_EQ(cat.out, content);
    auto ls = mount.run({"ls", (mount.mountpoint() / "dir").string()});
    ASSERT_EQ(ls.exit_status, 0) << ls.err;
    const PrometheusText after = scrape(mount, address);

    auto grew = [&](std::string_view name, const std::map<std::string, std::string>& labels) {
      return after.sum(name, with(labels)) - before.sum(name, with(labels));
    };
    EXPECT_GE(grew("dravik_http_requests_total", {{"kind", "range"}, {"outcome", "2xx"}}), 1);
    EXPECT_EQ(grew("dravik_http_requests_total", {{"kind", "range"}, {"outcome", "cut"}}), 0);
    EXPECT_GE(grew("dravik_http_requests_total", {{"kind", "listing"}, {"outcome", "2xx"}}), 1);
    EXPECT_GE(grew("dravik_http_received_bytes_total", {}), static_cast<double>(content.size()));
    EXPECT_GE(grew("dravik_range_read_duration_seconds_count", {}), 1);
    EXPECT_GE(grew("dravik_listings_fetched_total", {}), 1);
    EXPECT_GE(grew("dravik_fuse_requests_total", {{"opcode", "READ"}}), 1);
    EXPECT_GE(grew("dravik_fuse_requests_total", {{"opcode", "OPEN"}}), 1);
    EXPECT_GE(grew("dravik_fuse_requests_total", {{"opcode", "OPENDIR"}}), 1);
    EXPECT_EQ(after.value("dravik_http_requests_in_flight", mine), 0);
    EXPECT_GE(after.value("dravik_known_nodes", mine).value_or(0), 4);  // the root, file.bin, dir, inside.txt
    EXPECT_GT(after.value("dravik_tree_memory_bytes", mine).value_or(0), 0);
    // Every series is this mount's.
    for (const PrometheusSample& sample : after.samples) {
      EXPECT_EQ(sample.labels.at("mountpoint"), mount.mountpoint().string()) << sample.name;
    }

    EXPECT_EQ(status_of(mount, address, "/other"), "404");
    EXPECT_EQ(status_of(mount, address, "/metrics", {"-X", "POST"}), "405");
    EXPECT_EQ(status_of(mount, address, "/metrics"), "200");
  }
}

// A port, or a socket, that another mount serves its metrics at ends the
// start with status 1 and the reason, before anything is mounted; the
// first mount goes on serving.
TEST(Metrics, ASecondListenerOnTheSameAddressFailsTheStartWithStatus1) {
  TempDir tree;
  write_file(tree.path() / "a.txt", "a\n");
  Nginx nginx(NginxOptions{.root = tree.path()});
  TempDir sockets;
  for (const std::string& listen : {std::string("127.0.0.1:0"), (sockets.path() / "metrics.sock").string()}) {
    SCOPED_TRACE(listen);
    DravikMount first(DravikOptions{.server = nginx.url(), .extra_config = fmt::format("metrics_listen = \"{}\"\n", listen)});
    ASSERT_TRUE(first.mounted()) << first.process().err_so_far();
    const std::string address = metrics_address(first);
    ASSERT_FALSE(address.empty());

    TempDir second;
    auto result = run_dravik_to_end(second, fmt::format("server = \"{}\"\nmetrics_listen = \"{}\"\n", nginx.url(), address));
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_NE(result.err.find(fmt::format("ERROR dravik] Cannot serve metrics at {} (metrics_listen): Address already in use",
                                          address)),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("Mounted"), std::string::npos) << result.err;
    EXPECT_FALSE(mount_table_line(second.path() / "mnt"));

    EXPECT_EQ(status_of(first, address, "/metrics"), "200");
    auto cat = first.run({"cat", (first.mountpoint() / "a.txt").string()});
    EXPECT_EQ(cat.out, "a\n");
  }
}

// A socket left by a mount that was killed is taken over; a file that is
// no socket is left alone and refused.
TEST(Metrics, ASocketLeftBehindIsReplacedAndAnythingElseAtThePathRefused) {
  TempDir tree;
  write_file(tree.path() / "a.txt", "a\n");
  Nginx nginx(NginxOptions{.root = tree.path()});
  TempDir sockets;
  const std::string path = (sockets.path() / "metrics.sock").string();
  const std::string config = fmt::format("metrics_listen = \"{}\"\n", path);
  {
    DravikMount killed(DravikOptions{.server = nginx.url(), .extra_config = config});
    ASSERT_TRUE(killed.mounted()) << killed.process().err_so_far();
    killed.stop(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !mount_table_line(killed.mountpoint()); }, 15s));
  }
  ASSERT_TRUE(fs::is_socket(path));
  DravikMount again(DravikOptions{.server = nginx.url(), .extra_config = config});
  ASSERT_TRUE(again.mounted()) << again.process().err_so_far();
  EXPECT_EQ(metrics_address(again), path);
  EXPECT_EQ(status_of(again, path, "/metrics"), "200");
  // Its own socket goes when it ends.
  again.stop(SIGTERM);
  EXPECT_FALSE(fs::exists(path));

  const std::string plain = (sockets.path() / "plain").string();
  write_file(plain, "not a socket\n");
  TempDir dir;
  auto result = run_dravik_to_end(dir, fmt::format("server = \"{}\"\nmetrics_listen = \"{}\"\n", nginx.url(), plain));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find(fmt::format("Cannot serve metrics at {} (metrics_listen): {} exists and is not a socket",
                                        plain, plain)),
            std::string::npos)
      << result.err;
  EXPECT_EQ(read_file(plain), "not a socket\n");
}

// SIGUSR1 writes the counts as one INFO line, as often as it comes, and
// the mount goes on serving.
TEST(Statistics, Sigusr1LogsOneLineAndTheMountKeepsServing) {
  TempDir tree;
  write_file(tree.path() / "a.txt", "some bytes\n");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::string file = (mount.mountpoint() / "a.txt").string();
  const std::string prefix = fmt::format("INFO  dravik] Statistics of \"{}\": range requests ", mount.mountpoint().string());
  auto lines = [&] {
    std::vector<std::string> found;
    const std::string err = mount.process().err_so_far();
    for (std::size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1)) {
      found.push_back(err.substr(at, err.find('\n', at) - at));
    }
    return found;
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int dropped = ::system("sync; echo 3 > /proc/sys/vm/drop_caches");
    (void)dropped;
    auto cat = mount.run({"cat", file});
    ASSERT_EQ(cat.exit_status, 0) << cat.err;
    EXPECT_EQ(cat.out, "some bytes\n");
    mount.process().send_signal(SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return lines().size() == static_cast<std::size_t>(round); }, 10s))
        << mount.process().err_so_far();
    const std::string line = lines().back();
    EXPECT_NE(line.find("range requests "), std::string::npos) << line;
    EXPECT_NE(line.find("(2xx "), std::string::npos) << line;
    EXPECT_NE(line.find("FUSE requests "), std::string::npos) << line;
    EXPECT_NE(line.find("READ "), std::string::npos) << line;
    EXPECT_NE(line.find("known nodes 2"), std::string::npos) << line;
  }
  auto again = mount.run({"cat", file});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out, "some bytes\n");
  EXPECT_TRUE(mount.mounted());
  EXPECT_FALSE(mount.process().wait_for(100ms)) << "the process ended";
}

// The stuck-request WARN: a scripted server that takes requests and
// answers them late, or not at all, with limits well past 10 s.
class StuckRequests : public ::testing::Test {
 protected:
  static constexpr std::string_view kWarn = "WARN  dravik::client] A request has waited 10 s without an answer: ";

  std::size_t warnings(DravikMount& mount) const {
    const std::string err = mount.process().err_so_far();
    std::size_t count = 0;
    for (auto at = err.find(kWarn); at != std::string::npos; at = err.find(kWarn, at + 1)) ++count;
    return count;
  }
  std::string warning(DravikMount& mount) const {
    const std::string err = mount.process().err_so_far();
    const std::size_t at = err.find(kWarn);
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  }
  // A cat of the file that runs until the test ends.
  std::unique_ptr<BackgroundProcess> start_cat(DravikMount& mount, std::string_view name) {
    return std::make_unique<BackgroundProcess>(ProcessOptions{.argv = {"cat", (mount.mountpoint() / name).string()}});
  }
  static constexpr std::string_view kLimits = "stall_timeout = 30\nconnect_timeout = 30\n";
};

// Two reads wait for their heads at once: one line names one of them and
// what it waits for; the other stays unsaid within those 10 s.
TEST_F(StuckRequests, OneLineNamesTheURLWhatItWaitsForAndTheAttemptAtMostOnceIn10Seconds) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}, {}]"}},
      {{"path": "//one.bin", "delay_ms": 60000, "body_size": 4096}},
      {{"path": "//two.bin", "delay_ms": 60000, "body_size": 4096}}]}})",
                                    file_entry("one.bin", 4096), file_entry("two.bin", 4096)));
  DravikMount mount(DravikOptions{.server = server.url(), .extra_config = std::string(kLimits)});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const auto started = std::chrono::steady_clock::now();
  auto one = start_cat(mount, "one.bin");
  auto two = start_cat(mount, "two.bin");
  ASSERT_TRUE(mount.process().wait_for_output(kWarn, 20s)) << mount.process().err_so_far();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  const std::string line = warning(mount);
  const std::regex expected(fmt::format(R"(.*{}{}//(one|two)\.bin \(bytes=0-4095\), waiting for the head \(attempt 1 of 4\))",
                                        kWarn, std::regex_replace(server.url(), std::regex(R"([.])"), R"(\.)")));
  EXPECT_TRUE(std::regex_match(line, expected)) << line;
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(warnings(mount), 1u) << mount.process().err_so_far();
}

// A first attempt that the server cuts short: its retry is said at INFO,
// and the second attempt, when it waits, is named as such. The password
// in the server's URL shows as ***.
TEST_F(StuckRequests, TheRetryAfterAFailedFirstAttemptIsInfoAndTheSecondAttemptIsNamed) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}]"}},
      {{"path": "//again.bin", "delay_ms": 60000, "body_size": 4096,
        "answers": [{{"delay_ms": 0, "close_after_head": true}}]}}]}})",
                                    file_entry("again.bin", 4096)));
  const std::string with_password = "http://reader:s3cret@127.0.0.1:" + std::to_string(server.port());
  DravikMount mount(DravikOptions{.server = with_password, .extra_config = std::string(kLimits)});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto cat = start_cat(mount, "again.bin");
  EXPECT_TRUE(mount.process().wait_for_output(
      "INFO  dravik::client] Reading path '/again.bin' range bytes=0-4095 (4096 bytes), retry 1 of 3 after: ", 10s))
      << mount.process().err_so_far();
  ASSERT_TRUE(mount.process().wait_for_output(kWarn, 20s)) << mount.process().err_so_far();
  EXPECT_EQ(warning(mount), fmt::format("{}http://reader:***@127.0.0.1:{}//again.bin (bytes=0-4095), waiting for the "
                                        "head (attempt 2 of 4)",
                                        kWarn, server.port()));
  EXPECT_EQ(mount.process().err_so_far().find("s3cret"), std::string::npos) << "the password reached the log";
}

// An answer whose body stops coming waits for the body.
TEST_F(StuckRequests, AnAnswerWhoseBodyStopsWaitsForTheBody) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//", "body": "[{}]"}},
      {{"path": "//body.bin", "body_size": 100000, "stall_after": 1000}}]}})",
                                    file_entry("body.bin", 100000)));
  DravikMount mount(DravikOptions{.server = server.url(), .extra_config = std::string(kLimits)});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto cat = start_cat(mount, "body.bin");
  ASSERT_TRUE(mount.process().wait_for_output(kWarn, 20s)) << mount.process().err_so_far();
  const std::string line = warning(mount);
  EXPECT_TRUE(line.starts_with(fmt::format("{}{}//body.bin (bytes=0-", kWarn, server.url()))) << line;
  EXPECT_TRUE(line.ends_with("), waiting for the body (attempt 1 of 4)")) << line;
}

// A server that never answers, with limits just past 10 s: the start is no
// longer silent until its final error. A port that never completes the
// connection waits for the connection; one that takes the request and
// never answers waits for the head. Each says so once, then fails with
// status 5 when its limit ends the wait.
TEST_F(StuckRequests, AStartAgainstAServerThatNeverAnswersSaysWhatItWaitsForBeforeItFails) {
  UnansweredPort unanswered;
  ScriptedServer silent(R"({"routes": [{"path": "//", "delay_ms": 60000, "body": "[]"}]})");
  struct Case {
    std::string name;
    std::string server;
    std::string_view waits_for;
  };
  const Case cases[] = {
      {"a port that never completes a connection", fmt::format("http://127.0.0.1:{}", unanswered.port()),
       "the connection"},
      {"a server that takes the request and never answers", silent.url(), "the head"},
  };
  // Both at once: each takes its limits' time.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::future<ProcessResult>> runs;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    runs.push_back(std::async(std::launch::async, run_dravik_to_end, std::cref(*dirs.back()),
                              fmt::format("server = \"{}\"\nconnect_timeout = 12\nstall_timeout = 12\n", c.server),
                              std::chrono::milliseconds(60s)));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ProcessResult result = runs[i].get();
    EXPECT_EQ(result.exit_status, 5) << result.err;
    const std::string line = fmt::format("{}{}//, waiting for {} (attempt 1 of 4)\n", kWarn, cases[i].server,
                                         cases[i].waits_for);
    const std::size_t warned = result.err.find(line);
    EXPECT_NE(warned, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(kWarn, warned + 1), std::string::npos) << "one line for the wait: " << result.err;
    EXPECT_LT(warned, result.err.find("ERROR dravik] Connection failed.")) << result.err;
  }
}

}  // namespace
}  // namespace dravik::testing
