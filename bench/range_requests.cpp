// Range-request rate of the client against a local nginx, beside what curl
// itself reaches for the same requests.
//
//   bench_range_requests [file MiB (256)] [requests per run (20000)]
//
// Generates a file, starts the tests' nginx on 127.0.0.1 serving it,
// then for 1, 8 and 64 requests in flight sends 128 KiB range requests at
// scattered aligned offsets: first through HTTP::read_answer, then with
// `curl --parallel --parallel-max N` over the same ranges. Prints figures;
// asserts nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "client/http.hpp"
#include "support/nginx.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRead = 128 * 1024;

// Maps a request index to the start of a whole kRead slot, so a range never runs past the end of
// the file. In a 256 MiB file there are 2048 slots, and index 1 lands on slot 7919 % 2048 = 1775.
// As 7919 is prime, the first 2048 indexes visit each slot once, which is how the untimed pass
// touches the whole file. The file must hold at least one slot, or the modulo divides by zero.
std::uint64_t offset_of(std::uint64_t index, std::uint64_t file_size) {
  std::uint64_t slots = file_size / kRead;
  return (index * 7919 % slots) * kRead;
}

// Each worker reads into one buffer of its own, as a reply's memory is
// reused from one read to the next.
asio::awaitable<void> worker(const dravik::client::HTTP& http, std::atomic<std::uint64_t>& next, std::uint64_t total,
                             std::uint64_t file_size, std::atomic<std::uint64_t>& bytes, std::atomic<int>& failures) {
  dravik::runtime::Lane& lane = dravik::runtime::Lane::of(co_await asio::this_coro::executor);
  std::vector<char> into(kRead);
  for (;;) {
    std::uint64_t index = next.fetch_add(1);
    if (index >= total) co_return;
    auto result = co_await http.read_answer(lane, "/big.bin", offset_of(index, file_size), into);
    if (!result || result->size != kRead) {
      failures.fetch_add(1);
    } else {
      bytes.fetch_add(result->size);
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
  // The workers are queued before any thread calls run, since an io_context without work returns
  // from run at once.
  for (int i = 0; i < in_flight; ++i) {
    asio::co_spawn(context, worker(http, next, total, file_size, bytes, failures), asio::detached);
  }
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1. The
  // calling thread is one of the workers, so the loop below starts at 1 and adds at most three.
  unsigned workers = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { context.run(); });
  context.run();
  // Joining comes before the time is taken and before the locals that the coroutines refer to are
  // destroyed.
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures.load() != 0) std::printf("  (%d failed reads)\n", failures.load());
  return static_cast<double>(total) / seconds;
}

double run_curl(const std::string& url, int in_flight, std::uint64_t total, std::uint64_t file_size,
                const fs::path& dir) {
  fs::path config = dir / fmt::format("curl-{}.cfg", in_flight);
  {
    // The inner scope closes the stream, so the whole configuration is on disk before curl opens
    // it.
    std::ofstream out(config);
    for (std::uint64_t i = 0; i < total; ++i) {
      // HTTP ranges include their last byte, hence the - 1 below: offset 0 gives 0-131071, which
      // is 128 KiB.
      std::uint64_t offset = offset_of(i, file_size);
      out << "url = \"" << url << "//big.bin\"\nrange = \"" << offset << "-" << offset + kRead - 1
          << "\"\noutput = \"/dev/null\"\n";
      // In a curl configuration "next" starts a fresh set of options, giving each transfer its own
      // range. The last one has nothing to separate.
      if (i + 1 < total) out << "next\n";
    }
  }
  std::string command =
      fmt::format("curl -s --http1.1 --parallel --parallel-immediate --parallel-max {} -K {} 2>/dev/null", in_flight,
                  config.string());
  // Writing the configuration is not timed, but starting curl and its reading of that file are.
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) std::printf("  (curl exited with %d)\n", status);
  return static_cast<double>(total) / seconds;
}

int run(int argc, char** argv) {
  std::uint64_t file_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  std::uint64_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  std::uint64_t file_size = file_mib << 20;

  // Declared before nginx, so it is destroyed after the server that serves from this directory.
  dravik::testing::TempDir work;
  const fs::path& dir = work.path();
  fs::create_directories(dir / "root");
  {
    std::vector<char> block(1 << 20);
    // The file repeats this 1 MiB block. The reads are checked by size alone, so the pattern
    // itself does not matter to the figures.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream out(dir / "root" / "big.bin", std::ios::binary);
    for (std::uint64_t i = 0; i < file_mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  // Logging every request would cost nginx more than the requests do.
  dravik::testing::Nginx nginx({.root = dir / "root",
                                .extra_server_config = "    access_log off;\n    sendfile on;\n",
                                .worker_processes = 4});
  std::string url = nginx.url();

  std::printf("128 KiB range requests against nginx on 127.0.0.1, %llu MiB file, %llu requests per run\n",
              static_cast<unsigned long long>(file_mib), static_cast<unsigned long long>(total));
  std::printf("%10s %16s %16s %16s %16s\n", "in flight", "dravik req/s", "dravik MiB/s", "curl req/s", "curl MiB/s");
  // One untimed pass brings the file into the page cache.
  run_client(url, 8, file_size / kRead, file_size);
  for (int in_flight : {1, 8, 64}) {
    double ours = run_client(url, in_flight, total, file_size);
    double theirs = run_curl(url, in_flight, total, file_size, dir);
    // A request is an eighth of a MiB, so 8000 req/s is shown as 1000 MiB/s.
    std::printf("%10d %16.0f %16.1f %16.0f %16.1f\n", in_flight, ours, ours * kRead / (1 << 20), theirs,
                theirs * kRead / (1 << 20));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {  // nginx did not start, or the file could not be written
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
