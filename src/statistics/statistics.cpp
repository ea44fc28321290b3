/*
 * Each lane counts into a Shard of its own, and a read adds the shards up. on() finds the lane's
 * shard by a state key, and the first time makes one and registers it through add_shard(); read()
 * walks the registered shards and returns plain sums. The mutex guards the list of shards, not
 * their counters, which may go on changing during a read.
 */
#include "statistics/statistics.hpp"

#include <numeric>

namespace dravik::statistics {

std::string_view kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::Range: return "range";
    case RequestKind::Listing: return "listing";
    case RequestKind::Probe: return "probe";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets compilers warn about
  // an enumerator without a name.
  return "range";
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Status2xx: return "2xx";
    case Outcome::Status3xx: return "3xx";
    case Outcome::Status4xx: return "4xx";
    case Outcome::Status5xx: return "5xx";
    case Outcome::ConnectFailed: return "connect_failed";
    case Outcome::TimedOut: return "timed_out";
    case Outcome::Cut: return "cut";
    case Outcome::Cancelled: return "cancelled";
  }
  return "cut";
}

// Tested from the top down: 404 fails the first test and passes the second. Whatever is below 300
// counts as 2xx, a 1xx included.
Outcome outcome_of_status(long status) {
  if (status >= 500) return Outcome::Status5xx;
  if (status >= 400) return Outcome::Status4xx;
  if (status >= 300) return Outcome::Status3xx;
  return Outcome::Status2xx;
}

// Bounds are inclusive: exactly 250 us lands in bucket 1, one nanosecond more in bucket 2, and
// anything over 60 s in the last, 18. A negative duration goes to bucket 0 and adds 0 to the sum,
// which would otherwise wrap.
void Histogram::observe(std::chrono::nanoseconds took) noexcept {
  std::size_t i = 0;
  while (i < kLatencyBounds.size() && took > kLatencyBounds[i]) ++i;
  buckets_[i].add();
  sum_.add(took.count() > 0 ? static_cast<std::uint64_t>(took.count()) : 0);
}

// Derived from the buckets, so the two cannot disagree. The 0ull makes the addition 64 bits wide;
// a plain 0 would sum in int.
std::uint64_t Snapshot::Latency::count() const { return std::accumulate(buckets.begin(), buckets.end(), 0ull); }

std::uint64_t Snapshot::requests_of(RequestKind kind) const {
  const auto& row = requests[static_cast<std::size_t>(kind)];
  return std::accumulate(row.begin(), row.end(), 0ull);
}

std::uint64_t Snapshot::fuse_requests_total() const {
  return std::accumulate(fuse_requests.begin(), fuse_requests.end(), 0ull);
}

namespace {

// A lane's shard of one Statistics, kept by the lane.
struct LaneShard final : runtime::LaneState {
  std::shared_ptr<Shard> shard;
};

}  // namespace

const std::shared_ptr<Shard>& Statistics::on(runtime::Lane& lane) {
  // The key belongs to this Statistics alone, so what the lane holds under it is a LaneShard and
  // the cast holds.
  if (auto* state = lane.state(key_)) return static_cast<LaneShard*>(state)->shard;
  auto state = std::make_unique<LaneShard>();
  state->shard = add_shard();
  return static_cast<LaneShard&>(lane.keep_state(key_, std::move(state))).shard;
}

std::shared_ptr<Shard> Statistics::add_shard() {
  auto shard = std::make_shared<Shard>();
  std::lock_guard lock(mutex_);
  // Never taken out again, so the counts of a lane that has ended stay in the totals.
  shards_.push_back(shard);
  return shard;
}

namespace {

void add_latency(Snapshot::Latency& into, const Histogram& from) {
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) into.buckets[i] += from.bucket(i);
  into.sum_nanoseconds += from.sum_nanoseconds();
}

// What began less what ended, over every shard; the two sums are read at
// slightly different moments, so an end may be seen without its start.
std::uint64_t in_flight(std::uint64_t started, std::uint64_t ended) { return started > ended ? started - ended : 0; }

}  // namespace

Snapshot Statistics::read() const {
  // The tree figures stay empty here; no shard holds them.
  Snapshot sum;
  sum.mountpoint = mountpoint_;
  std::uint64_t http_started = 0, http_ended = 0, fuse_started = 0, fuse_ended = 0;
  std::lock_guard lock(mutex_);
  // A pass of its own, because a request may start on one shard and end on another: in a single
  // pass, one that starts on a shard already read and ends on a later one would be an end without
  // a start.
  for (const auto& shard : shards_) {
    // Ends before starts: a request seen ending was seen starting.
    http_ended += shard->http_ended.read();
    fuse_ended += shard->fuse_ended.read();
  }
  for (const auto& shard : shards_) {
    http_started += shard->http_started.read();
    fuse_started += shard->fuse_started.read();
    for (std::size_t kind = 0; kind < kRequestKinds; ++kind) {
      for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome) {
        sum.requests[kind][outcome] += shard->requests[kind][outcome].read();
      }
      sum.retries[kind] += shard->retries[kind].read();
    }
    sum.bytes_received += shard->bytes_received.read();
    sum.resumed_reads += shard->resumed_reads.read();
    add_latency(sum.range_reads, shard->range_reads);
    add_latency(sum.listings, shard->listings);
    sum.versions_changed += shard->versions_changed.read();
    sum.listings_fetched += shard->listings_fetched.read();
    sum.listings_fetched_ahead += shard->listings_fetched_ahead.read();
    for (std::size_t opcode = 0; opcode < kOpcodeSlots; ++opcode) {
      sum.fuse_requests[opcode] += shard->fuse_requests[opcode].read();
    }
  }
  sum.http_in_flight = in_flight(http_started, http_ended);
  sum.fuse_in_flight = in_flight(fuse_started, fuse_ended);
  return sum;
}

}  // namespace dravik::statistics
