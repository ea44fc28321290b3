// What a mount counts of its work: the requests it made of the server and
// how they ended, the bytes they brought, retries, the listings and the
// versions it saw, and the kernel's requests by kind, for the metrics
// endpoint and the line SIGUSR1 writes.
//
// Counting is on every request's path, so it costs a few instructions and
// moves no cache line between CPUs: each lane adds only to a shard of its
// own (a block of counters on cache lines no other lane writes), with a
// plain load and store where a shared counter would need a locked add that
// bounces its line between every CPU serving reads. Reading sums the
// shards; it is what is rare (a scrape, a signal), so it is what pays.
// A shard's counters are atomics so that a reader on another thread sees
// whole values, never torn ones; only its own lane writes them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lane.hpp"

namespace dravik::statistics {

// A count that one thread adds to and any thread reads.
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t read() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The requests made of the server, by what they are for.
enum class RequestKind : std::uint8_t {
  Range,    // a range of a file, for a read
  Listing,  // a directory's listing
  Probe,    // whether a server that stopped answering answers again
};
inline constexpr std::size_t kRequestKinds = 3;
std::string_view kind_name(RequestKind kind);  // "range", "listing", "probe"

// How one request (one attempt) ended.
enum class Outcome : std::uint8_t {
  Status2xx,      // an answer, by its status's class
  Status3xx,
  Status4xx,
  Status5xx,
  ConnectFailed,  // no connection: refused, unresolved, TLS or a proxy's refusal
  TimedOut,       // connecting, the head or the body took longer than its limit
  Cut,            // the connection broke before the answer was complete
  Cancelled,      // its requester or the client gave up on it
};
inline constexpr std::size_t kOutcomes = 8;
std::string_view outcome_name(Outcome outcome);  // "2xx" ... "connect_failed", "timed_out", "cut", "cancelled"

// The outcome of an answer of that status (100 to 599).
Outcome outcome_of_status(long status);

// Upper bounds of the latency histograms' buckets; a last one takes the
// rest. From a loopback read of a page (tens of microseconds) to a listing
// that takes a minute.
inline constexpr std::array<std::chrono::microseconds, 18> kLatencyBounds{
    std::chrono::microseconds(100),     std::chrono::microseconds(250),     std::chrono::microseconds(500),
    std::chrono::microseconds(1000),    std::chrono::microseconds(2500),    std::chrono::microseconds(5000),
    std::chrono::microseconds(10000),   std::chrono::microseconds(25000),   std::chrono::microseconds(50000),
    std::chrono::microseconds(100000),  std::chrono::microseconds(250000),  std::chrono::microseconds(500000),
    std::chrono::microseconds(1000000), std::chrono::microseconds(2500000), std::chrono::microseconds(5000000),
    std::chrono::microseconds(10000000), std::chrono::microseconds(30000000), std::chrono::microseconds(60000000),
};
inline constexpr std::size_t kLatencyBuckets = kLatencyBounds.size() + 1;

// How long operations took, counted by bucket (not cumulated).
class Histogram {
 public:
  void observe(std::chrono::nanoseconds took) noexcept;
  std::uint64_t bucket(std::size_t i) const noexcept { return buckets_[i].read(); }
  std::uint64_t sum_nanoseconds() const noexcept { return sum_.read(); }

 private:
  std::array<Counter, kLatencyBuckets> buckets_;
  Counter sum_;
};

// Kernel requests are counted by opcode; opcodes at or past this share the
// slot of opcode 0, which the kernel never sends.
inline constexpr std::size_t kOpcodeSlots = 64;

// One lane's counters. Only the lane's own thread adds to them.
struct alignas(64) Shard {
  // Requests of the server: started and ended (the difference is in
  // flight; a request may end on another lane than it started on), each
  // attempt's outcome, the body bytes received, retries, reads that asked
  // only for what an attempt cut short had not brought, and how long
  // range reads and listings took, retries included.
  Counter http_started;
  Counter http_ended;
  std::array<std::array<Counter, kOutcomes>, kRequestKinds> requests;
  Counter bytes_received;
  std::array<Counter, kRequestKinds> retries;
  Counter resumed_reads;
  Histogram range_reads;
  Histogram listings;

  // The tree: files seen to have changed on the server (each becomes a new
  // version), listings fetched, and those of them fetched ahead of a
  // traversal.
  Counter versions_changed;
  Counter listings_fetched;
  Counter listings_fetched_ahead;

  // The kernel's requests, by opcode, and those begun and ended.
  std::array<Counter, kOpcodeSlots> fuse_requests;
  Counter fuse_started;
  Counter fuse_ended;

  void count_fuse_request(std::uint32_t opcode) noexcept {
    fuse_requests[opcode < kOpcodeSlots ? opcode : 0].add();
  }
};

// What the tree holds, as the filesystem counts it.
struct TreeFigures {
  std::uint64_t known_nodes = 0;
  std::uint64_t memory_bytes = 0;
};

// The sums over every shard at one moment, as plain numbers.
struct Snapshot {
  struct Latency {
    std::array<std::uint64_t, kLatencyBuckets> buckets{};
    std::uint64_t sum_nanoseconds = 0;
    std::uint64_t count() const;
  };

  std::string mountpoint;
  std::array<std::array<std::uint64_t, kOutcomes>, kRequestKinds> requests{};
  std::uint64_t http_in_flight = 0;
  std::uint64_t bytes_received = 0;
  std::array<std::uint64_t, kRequestKinds> retries{};
  std::uint64_t resumed_reads = 0;
  Latency range_reads;
  Latency listings;
  std::uint64_t versions_changed = 0;
  std::uint64_t listings_fetched = 0;
  std::uint64_t listings_fetched_ahead = 0;
  std::array<std::uint64_t, kOpcodeSlots> fuse_requests{};
  std::uint64_t fuse_in_flight = 0;
  std::optional<TreeFigures> tree;

  std::uint64_t requests_of(RequestKind kind) const;
  std::uint64_t fuse_requests_total() const;
};

// One mount's statistics: the shards of every lane, summed when read.
class Statistics {
 public:
  explicit Statistics(std::string mountpoint) : mountpoint_(std::move(mountpoint)) {}
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  const std::string& mountpoint() const { return mountpoint_; }

  // The lane's shard, which the lane keeps: made on first use, then found
  // by an index. On the lane's thread. The shard lives as long as the
  // lane, this object, or any other holder.
  const std::shared_ptr<Shard>& on(runtime::Lane& lane);

  // A new shard, for counting elsewhere than on a lane (tests); it lives
  // as long as its holders and this object. From any thread.
  std::shared_ptr<Shard> add_shard();

  // Every shard's counts summed; from any thread. A count read while it
  // changes is either its old or its new value.
  Snapshot read() const;

 private:
  const std::string mountpoint_;
  const std::size_t key_ = runtime::Lane::new_state_key();  // of the shards the lanes keep
  mutable std::mutex mutex_;  // over shards_
  std::vector<std::shared_ptr<Shard>> shards_;
};

}  // namespace dravik::statistics
