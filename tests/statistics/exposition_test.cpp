// The statistics as the endpoint serves them and SIGUSR1 logs them: the
// lanes' shards summed, and the text a strict reader of the Prometheus
// format takes, with the values it was made from.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "statistics/exposition.hpp"
#include "statistics/statistics.hpp"
#include "support/prometheus_text.hpp"

namespace dravik::statistics {
namespace {

using namespace std::chrono_literals;
using testing::parse_prometheus_text;

// Names only opcodes 1 and 15. For any other number it returns an empty string, and the
// expectations below then look for the number itself: opcode 60 shows up as "60" in the metrics
// text and in the log line.
std::string_view name_of(std::uint32_t opcode) {
  switch (opcode) {
    case 1: return "LOOKUP";
    case 15: return "READ";
    default: return "";
  }
}

// Lanes count on their own threads; a read sums what each added.
TEST(Statistics, ShardsOfLanesOnTheirOwnThreadsSumWhenRead) {
  Statistics statistics("/mnt/pub");
  constexpr int kLanes = 8;
  // Even, so that the i % 2 split below is exact: 10000 short and 10000 long reads on each lane,
  // 80000 of each over the eight lanes.
  constexpr int kEach = 20000;
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    // The thread holds a reference to the local statistics, so it must be joined before this
    // test's scope ends. Each lane adds its own shard, which means shards also appear while the
    // main thread is reading.
    lanes.emplace_back([&statistics] {
      auto shard = statistics.add_shard();
      for (int i = 0; i < kEach; ++i) {
        shard->http_started.add();
        shard->requests[0][0].add();
        shard->bytes_received.add(4096);
        shard->count_fuse_request(15);
        shard->range_reads.observe(std::chrono::microseconds(i % 2 == 0 ? 80 : 3000));
        shard->http_ended.add();
      }
      // One still in flight on each lane.
      shard->http_started.add();
    });
  }
  // Reading while they count sees counts that only grow.
  std::uint64_t last = 0;
  // How far the lanes have come at any read is not known, so each total is only compared with the
  // one before it. The first may well be 0, read before a lane has counted.
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t now = statistics.read().requests[0][0];
    EXPECT_GE(now, last);
    last = now;
  }
  // The exact totals below hold only once every lane has finished. The lanes' own shard handles
  // are gone by then, so the sums also show that counts outlast the thread that made them.
  for (auto& lane : lanes) lane.join();
  const Snapshot sum = statistics.read();
  EXPECT_EQ(sum.mountpoint, "/mnt/pub");
  // The lanes counted at the raw indexes [0][0], so this expects RequestKind::Range to be index 0.
  // The total is 8 * 20000 = 160000.
  EXPECT_EQ(sum.requests_of(RequestKind::Range), std::uint64_t{kLanes} * kEach);
  EXPECT_EQ(sum.bytes_received, std::uint64_t{kLanes} * kEach * 4096);
  EXPECT_EQ(sum.fuse_requests[15], std::uint64_t{kLanes} * kEach);
  // Each lane started 20001 requests and ended 20000, which leaves one in flight per lane and 8 in
  // the sum.
  EXPECT_EQ(sum.http_in_flight, std::uint64_t{kLanes});
  EXPECT_EQ(sum.range_reads.count(), std::uint64_t{kLanes} * kEach);
  // Buckets in a snapshot each hold their own observations only. Were they cumulative, as in the
  // exposition text, buckets[5] would hold all 160000 and not half of them.
  EXPECT_EQ(sum.range_reads.buckets[0], std::uint64_t{kLanes} * kEach / 2);  // 80 µs: within 100 µs
  EXPECT_EQ(sum.range_reads.buckets[5], std::uint64_t{kLanes} * kEach / 2);  // 3 ms: within 5 ms
}

// Opcodes past the table share slot 0.
TEST(Statistics, OpcodesPastTheSlotsShareTheFirst) {
  Statistics statistics("/m");
  auto shard = statistics.add_shard();
  shard->count_fuse_request(4096);
  // The first number past the table, to catch a bound that is off by one; 4096 above lies further
  // out. Opcode 1 must still get a slot of its own.
  shard->count_fuse_request(kOpcodeSlots);
  shard->count_fuse_request(1);
  const Snapshot sum = statistics.read();
  EXPECT_EQ(sum.fuse_requests[0], 2u);
  EXPECT_EQ(sum.fuse_requests[1], 1u);
}

// Builds the snapshot that the exposition tests below render. Their expectations repeat these
// figures, so a change here must be made there too. The snapshot is used after the Statistics it
// was read from is gone.
Snapshot example(std::string mountpoint) {
  Statistics statistics(std::move(mountpoint));
  auto shard = statistics.add_shard();
  shard->requests[static_cast<std::size_t>(RequestKind::Range)][static_cast<std::size_t>(Outcome::Status2xx)].add(7);
  shard->requests[static_cast<std::size_t>(RequestKind::Range)][static_cast<std::size_t>(Outcome::Cut)].add(2);
  shard->requests[static_cast<std::size_t>(RequestKind::Listing)][static_cast<std::size_t>(Outcome::Status4xx)].add();
  shard->bytes_received.add(28672);
  shard->retries[static_cast<std::size_t>(RequestKind::Range)].add(2);
  shard->resumed_reads.add();
  // The three observations add up to 0.00005 + 0.002 + 90 = 90.00205 seconds, the histogram sum
  // expected below.
  shard->range_reads.observe(50us);
  shard->range_reads.observe(2ms);
  shard->range_reads.observe(90s);  // past the last bound
  shard->listings.observe(30ms);
  shard->versions_changed.add();
  shard->listings_fetched.add(3);
  shard->listings_fetched_ahead.add(2);
  shard->count_fuse_request(1);
  shard->count_fuse_request(1);
  shard->count_fuse_request(15);
  shard->count_fuse_request(60);  // a number the kernel's names leave out
  // In flight is started less ended, 5 - 4 = 1. These two are counted apart from the four opcode
  // counts above.
  shard->fuse_started.add(5);
  shard->fuse_ended.add(4);
  Snapshot snapshot = statistics.read();
  // Set by hand on the finished snapshot, since the shard above counts nothing about the tree.
  snapshot.tree = TreeFigures{42, 9000};
  return snapshot;
}

TEST(Exposition, ParsesByTheFormatsRulesWithTheCountsItWasMadeOf) {
  const std::string text = prometheus_text(example("/mnt/pub"), name_of);
  auto parsed = parse_prometheus_text(text);
  ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
  const std::map<std::string, std::string> mount{{"mountpoint", "/mnt/pub"}};
  // Adds the mountpoint label to those given, because a series is looked up by its labels and each
  // one carries the mount point.
  auto with = [&](std::map<std::string, std::string> labels) {
    labels.insert(mount.begin(), mount.end());
    return labels;
  };
  EXPECT_EQ(parsed->types.at("dravik_http_requests_total"), "counter");
  EXPECT_EQ(parsed->value("dravik_http_requests_total", with({{"kind", "range"}, {"outcome", "2xx"}})), 7);
  EXPECT_EQ(parsed->value("dravik_http_requests_total", with({{"kind", "range"}, {"outcome", "cut"}})), 2);
  EXPECT_EQ(parsed->value("dravik_http_requests_total", with({{"kind", "listing"}, {"outcome", "4xx"}})), 1);
  // The example never counts this pair, yet its series is expected in the text with the value 0.
  EXPECT_EQ(parsed->value("dravik_http_requests_total", with({{"kind", "probe"}, {"outcome", "timed_out"}})), 0);
  // Adds up the series of every kind and outcome: 7 + 2 + 1 = 10.
  EXPECT_EQ(parsed->sum("dravik_http_requests_total", mount), 10);
  EXPECT_EQ(parsed->value("dravik_http_received_bytes_total", mount), 28672);
  EXPECT_EQ(parsed->value("dravik_http_retries_total", with({{"kind", "range"}})), 2);
  EXPECT_EQ(parsed->value("dravik_resumed_reads_total", mount), 1);
  EXPECT_EQ(parsed->value("dravik_versions_changed_total", mount), 1);
  EXPECT_EQ(parsed->value("dravik_listings_fetched_total", mount), 3);
  EXPECT_EQ(parsed->value("dravik_listings_fetched_ahead_total", mount), 2);
  EXPECT_EQ(parsed->value("dravik_known_nodes", mount), 42);
  EXPECT_EQ(parsed->value("dravik_tree_memory_bytes", mount), 9000);
  EXPECT_EQ(parsed->value("dravik_fuse_requests_total", with({{"opcode", "LOOKUP"}})), 2);
  EXPECT_EQ(parsed->value("dravik_fuse_requests_total", with({{"opcode", "READ"}})), 1);
  EXPECT_EQ(parsed->value("dravik_fuse_requests_total", with({{"opcode", "60"}})), 1);
  EXPECT_EQ(parsed->value("dravik_fuse_requests_in_flight", mount), 1);

  EXPECT_EQ(parsed->types.at("dravik_range_read_duration_seconds"), "histogram");
  // Buckets in the text are cumulative. The 50 µs read is within 0.0001, the 2 ms read joins it by
  // 0.0025 to make 2, the 90 s read is still missing at 60, and only +Inf has all 3.
  EXPECT_EQ(parsed->value("dravik_range_read_duration_seconds_bucket", with({{"le", "0.0001"}})), 1);
  EXPECT_EQ(parsed->value("dravik_range_read_duration_seconds_bucket", with({{"le", "0.0025"}})), 2);
  EXPECT_EQ(parsed->value("dravik_range_read_duration_seconds_bucket", with({{"le", "60"}})), 2);
  EXPECT_EQ(parsed->value("dravik_range_read_duration_seconds_bucket", with({{"le", "+Inf"}})), 3);
  EXPECT_EQ(parsed->value("dravik_range_read_duration_seconds_count", mount), 3);
  // Compared with a tolerance because the sum is a fraction that went through decimal text.
  EXPECT_NEAR(*parsed->value("dravik_range_read_duration_seconds_sum", mount), 90.00205, 1e-9);
  EXPECT_EQ(parsed->value("dravik_listing_duration_seconds_bucket", with({{"le", "0.05"}})), 1);
  // Every metric has its HELP, and is dravik's.
  for (const auto& [name, type] : parsed->types) {
    EXPECT_TRUE(name.starts_with("dravik_")) << name;
    EXPECT_TRUE(parsed->help.contains(name)) << name;
  }
}

// A mount point is a path: any bytes. Its label value escapes what the
// format escapes and is UTF-8, and reads back.
TEST(Exposition, AMountPointOfAnyBytesIsALabelValueThatReadsBack) {
  struct Case {
    std::string mountpoint;
    std::string read_back;
  };
  // The first five read back unchanged, the valid two-byte UTF-8 sequence included. In the last,
  // the byte FF cannot occur in UTF-8, so it reads back as the replacement character U+FFFD, the
  // bytes EF BF BD.
  const Case cases[] = {
      {"/mnt/plain", "/mnt/plain"},
      {"/mnt/with \"quotes\"", "/mnt/with \"quotes\""},
      {"/mnt/back\\slash", "/mnt/back\\slash"},
      {"/mnt/line\nfeed", "/mnt/line\nfeed"},
      {"/mnt/caf\xC3\xA9", "/mnt/caf\xC3\xA9"},
      {"/mnt/not-utf8-\xFF", "/mnt/not-utf8-\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const std::string text = prometheus_text(example(c.mountpoint), name_of);
    auto parsed = parse_prometheus_text(text);
    ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
    // The lookup goes by the label value as parsed, so it finds 42 only if escaping and parsing
    // together give read_back.
    EXPECT_EQ(parsed->value("dravik_known_nodes", {{"mountpoint", c.read_back}}), 42) << c.mountpoint;
  }
}

TEST(Exposition, TheLogLineHasTheCounts) {
  const std::string line = summary_line(example("/mnt/pub"), name_of);
  // Each part is searched for by itself, so neither their order nor the text between them matters.
  // Range requests are 7 + 2 = 9, and the mean of the range reads is left out of its part.
  for (std::string_view part : {"Statistics of \"/mnt/pub\": range requests 9 (2xx 7, cut 2)",
                                "listing requests 1 (4xx 1)", "probe requests 0", "received 28672 bytes",
                                "retries 2 (range), 0 (listing)", "resumed reads 1", "versions changed 1",
                                "listings fetched 3 (2 ahead)", "known nodes 42, tree memory 9000 bytes",
                                "FUSE requests 4 (LOOKUP 2, READ 1, 60 1), in flight 1",
                                "range reads 3: mean", "listings 1: mean 30.000 ms"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  }
  // The whole summary has to stay a single log line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace dravik::statistics
