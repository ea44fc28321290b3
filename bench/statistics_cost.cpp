// What counting costs one read: the statistics a READ adds to on its way
// (the kernel's request by opcode and in flight, the range request begun,
// ended, its outcome and bytes, and the read's latency with its two clock
// readings), done as the lanes do it, on a shard of each thread's own; and
// beside it the same counts kept in counters every thread shares, which is
// what the shards avoid. Prints nanoseconds per read with 1, 8 and 16
// threads; asserts nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/lane.hpp"
#include "statistics/statistics.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dravik::statistics::Outcome;
using dravik::statistics::RequestKind;
using dravik::statistics::Shard;
using dravik::statistics::Statistics;

constexpr int kReads = 2'000'000;

// One read's counting, as the router, the driver and the client do it.
void count_one_read(Statistics& statistics, dravik::runtime::Lane& lane) {
  Shard& fuse = *statistics.on(lane);
  fuse.count_fuse_request(15);
  fuse.fuse_started.add();
  const auto started = Clock::now();
  Shard& http = *statistics.on(lane);
  http.http_started.add();
  http.http_ended.add();
  http.requests[static_cast<std::size_t>(RequestKind::Range)][static_cast<std::size_t>(Outcome::Status2xx)].add();
  http.bytes_received.add(4096);
  http.range_reads.observe(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started));
  fuse.fuse_ended.add();
}

// The same counts in counters every thread adds to.
struct Shared {
  std::atomic<std::uint64_t> fuse_requests{0}, fuse_started{0}, fuse_ended{0}, http_started{0}, http_ended{0},
      requests{0}, bytes{0}, latency_bucket{0}, latency_sum{0};
};

void count_one_read_shared(Shared& shared) {
  constexpr auto relaxed = std::memory_order_relaxed;
  shared.fuse_requests.fetch_add(1, relaxed);
  shared.fuse_started.fetch_add(1, relaxed);
  const auto started = Clock::now();
  shared.http_started.fetch_add(1, relaxed);
  shared.http_ended.fetch_add(1, relaxed);
  shared.requests.fetch_add(1, relaxed);
  shared.bytes.fetch_add(4096, relaxed);
  shared.latency_bucket.fetch_add(1, relaxed);
  shared.latency_sum.fetch_add(static_cast<std::uint64_t>((Clock::now() - started).count()), relaxed);
  shared.fuse_ended.fetch_add(1, relaxed);
}

template <typename Work>
double nanoseconds_per_read(int threads, Work work) {
  std::vector<std::thread> running;
  std::atomic<int> ready{0};
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      ++ready;
      while (ready.load() < threads) {
      }
      work();
    });
  }
  for (auto& thread : running) thread.join();
  const auto took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return took / kReads;  // each thread's reads take the same wall time
}

}  // namespace

int main() {
  std::printf("%-60s %10s %10s %10s\n", "counting one read (ns per read and thread)", "1", "8", "16");
  Statistics statistics("/mnt");
  double lanes[3];
  double shared_counters[3];
  int i = 0;
  for (int threads : {1, 8, 16}) {
    lanes[i] = nanoseconds_per_read(threads, [&] {
      boost::asio::io_context context;
      dravik::runtime::Lane& lane = dravik::runtime::Lane::of(context.get_executor());
      for (int n = 0; n < kReads; ++n) count_one_read(statistics, lane);
    });
    Shared shared;
    shared_counters[i] = nanoseconds_per_read(threads, [&] {
      for (int n = 0; n < kReads; ++n) count_one_read_shared(shared);
    });
    ++i;
  }
  std::printf("%-60s %10.1f %10.1f %10.1f\n", "on each lane's shard (what dravik does)", lanes[0], lanes[1], lanes[2]);
  std::printf("%-60s %10.1f %10.1f %10.1f\n", "in counters shared by every thread", shared_counters[0], shared_counters[1],
              shared_counters[2]);
  const auto sum = statistics.read();
  std::printf("(counted %llu reads)\n", static_cast<unsigned long long>(sum.requests_of(RequestKind::Range)));
  return 0;
}
