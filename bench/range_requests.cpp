// Range-request rate of the client against a local nginx, beside what curl
// itself reaches for the same requests.
//
//   bench_range_requests [file MiB (256)] [requests per run (20000)]
//
// Generates a file, starts nginx (/usr/sbin/nginx) on 127.0.0.1 serving it,
// then for 1, 8 and 64 requests in flight sends 128 KiB range requests at
// scattered aligned offsets: first through HTTP::read_range, then with
// `curl --parallel --parallel-max N` over the same ranges. Prints figures;
// asserts nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "client/http.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRead = 128 * 1024;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

struct Nginx {
  pid_t pid = -1;
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::uint64_t offset_of(std::uint64_t index, std::uint64_t file_size) {
  std::uint64_t slots = file_size / kRead;
  return (index * 7919 % slots) * kRead;
}

asio::awaitable<void> worker(const dravik::client::HTTP& http, std::atomic<std::uint64_t>& next, std::uint64_t total,
                             std::uint64_t file_size, std::atomic<std::uint64_t>& bytes, std::atomic<int>& failures) {
  for (;;) {
    std::uint64_t index = next.fetch_add(1);
    if (index >= total) co_return;
    auto result = co_await http.read_range("/big.bin", offset_of(index, file_size), kRead);
    if (!result || result->size() != kRead) {
      failures.fetch_add(1);
    } else {
      bytes.fetch_add(result->size());
    }
  }
}

double run_client(const std::string& url, int in_flight, std::uint64_t total, std::uint64_t file_size) {
  dravik::client::HTTP http(url, std::nullopt, std::nullopt);
  asio::io_context context;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  for (int i = 0; i < in_flight; ++i) {
    asio::co_spawn(context, worker(http, next, total, file_size, bytes, failures), asio::detached);
  }
  std::vector<std::thread> threads;
  unsigned workers = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { context.run(); });
  context.run();
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() != 0) std::printf("  (%d failed reads)\n", failures.load());
  return static_cast<double>(total) / seconds;
}

double run_curl(const std::string& url, int in_flight, std::uint64_t total, std::uint64_t file_size,
                const fs::path& dir) {
  fs::path config = dir / fmt::format("curl-{}.cfg", in_flight);
  {
    std::ofstream out(config);
    for (std::uint64_t i = 0; i < total; ++i) {
      std::uint64_t offset = offset_of(i, file_size);
      out << "url = \"" << url << "//big.bin\"\nrange = \"" << offset << "-" << offset + kRead - 1
          << "\"\noutput = \"/dev/null\"\n";
      if (i + 1 < total) out << "next\n";
    }
  }
  std::string command =
      fmt::format("curl -s --http1.1 --parallel --parallel-immediate --parallel-max {} -K {} 2>/dev/null", in_flight,
                  config.string());
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) std::printf("  (curl exited with %d)\n", status);
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t file_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  std::uint64_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  std::uint64_t file_size = file_mib << 20;

  char pattern[] = "/tmp/dravik-range-bench-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "logs");
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream out(dir / "root" / "big.bin", std::ios::binary);
    for (std::uint64_t i = 0; i < file_mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  std::uint16_t port = free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 4;\ndaemon off;\npid " << (dir / "nginx.pid").string()
         << ";\nerror_log " << (dir / "logs" / "error.log").string() << ";\nevents { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << (dir / "body").string() << ";\n  proxy_temp_path " << (dir / "proxy").string()
         << ";\n  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n  uwsgi_temp_path " << (dir / "uwsgi").string()
         << ";\n  scgi_temp_path " << (dir / "scgi").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (dir / "root").string()
         << ";\n    autoindex on;\n    autoindex_format json;\n  }\n}\n";
  }
  Nginx nginx;
  nginx.pid = ::fork();
  if (nginx.pid == 0) {
    std::string prefix = dir.string();
    std::string conf = (dir / "nginx.conf").string();
    std::string err = (dir / "logs" / "error.log").string();
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-e", err.c_str(), "-c", conf.c_str(), nullptr);
    ::_exit(127);
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!accepts(port) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!accepts(port)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::string url = fmt::format("http://127.0.0.1:{}", port);

  std::printf("128 KiB range requests against nginx on 127.0.0.1, %llu MiB file, %llu requests per run\n",
              static_cast<unsigned long long>(file_mib), static_cast<unsigned long long>(total));
  std::printf("%10s %16s %16s %16s %16s\n", "in flight", "dravik req/s", "dravik MiB/s", "curl req/s", "curl MiB/s");
  // One untimed pass brings the file into the page cache.
  run_client(url, 8, file_size / kRead, file_size);
  for (int in_flight : {1, 8, 64}) {
    double ours = run_client(url, in_flight, total, file_size);
    double theirs = run_curl(url, in_flight, total, file_size, dir);
    std::printf("%10d %16.0f %16.1f %16.0f %16.1f\n", in_flight, ours, ours * kRead / (1 << 20), theirs,
                theirs * kRead / (1 << 20));
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
