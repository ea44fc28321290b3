// Given a range response's status and a body chunk, which bytes belong to
// the window and whether the transfer stops; and what a finished response
// yields.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "client/range_response.hpp"

namespace dravik::client {
namespace {

struct ChunkCase {
  std::string_view name;
  long status;
  RangeWindow window;
  std::uint64_t chunk_start;
  std::size_t length;
  std::uint64_t kept;
  bool more_expected;
  ChunkTake expected;
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class RangeChunkTable : public testing::TestWithParam<ChunkCase> {};

TEST_P(RangeChunkTable, KeepsOnlyTheWindow) {
  const ChunkCase& c = GetParam();
  const ChunkTake take = take_range_chunk(c.status, c.window, c.chunk_start, c.length, c.kept, c.more_expected);
  EXPECT_EQ(take.from, c.expected.from);
  EXPECT_EQ(take.to, c.expected.to);
  EXPECT_EQ(take.stop, c.expected.stop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeChunkTable,
    testing::Values(
        ChunkCase{"partial_whole_chunk_fits", 206, {100, 4096}, 0, 1000, 0, true, {0, 1000, false}},
        ChunkCase{"partial_exactly_fills", 206, {100, 4096}, 3096, 1000, 3096, false, {0, 1000, false}},
        ChunkCase{"partial_longer_than_asked_is_cut", 206, {0, 10}, 0, 25, 0, true, {0, 10, true}},
        ChunkCase{"partial_past_a_full_window", 206, {0, 10}, 10, 5, 10, true, {0, 0, true}},
        ChunkCase{"whole_before_the_window", 200, {1000, 100}, 0, 500, 0, true, {0, 0, false}},
        ChunkCase{"whole_window_inside_chunk", 200, {1000, 100}, 900, 500, 0, true, {100, 200, true}},
        ChunkCase{"whole_window_ends_with_body", 200, {1000, 100}, 900, 200, 0, false, {100, 200, false}},
        ChunkCase{"whole_window_starts_in_chunk", 200, {1000, 100}, 950, 100, 0, true, {50, 100, false}},
        ChunkCase{"whole_window_at_top_of_range", 200, {UINT64_MAX - 5, 100}, UINT64_MAX - 10, 5, 0, true,
                  {0, 0, false}},
        ChunkCase{"error_page_keeps_nothing", 404, {0, 4096}, 0, 300, 0, true, {0, 0, false}},
        ChunkCase{"not_satisfiable_keeps_nothing", 416, {0, 4096}, 0, 300, 0, true, {0, 0, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeOutcome, DataEndOfFileRefusedOrStatusError) {
  EXPECT_EQ(range_outcome(206), RangeOutcome::Data);
  EXPECT_EQ(range_outcome(200), RangeOutcome::Data);
  EXPECT_EQ(range_outcome(416), RangeOutcome::EndOfFile);
  EXPECT_EQ(range_outcome(412), RangeOutcome::Refused);
  for (long status : {201L, 204L, 301L, 404L, 500L}) EXPECT_EQ(range_outcome(status), RangeOutcome::StatusError);
}

TEST(ContentRange, ReadsASatisfiedByteRangeAndNothingElse) {
  const std::pair<std::string_view, std::optional<ContentRange>> cases[] = {
      {"bytes 0-99/1000", ContentRange{0, 99, 1000}},
      {"bytes 100-199/*", ContentRange{100, 199, std::nullopt}},
      {"  Bytes  5-5/6 ", ContentRange{5, 5, 6}},
      {"bytes 0-9223372036854775806/9223372036854775807", ContentRange{0, kMaxFileLength - 1, kMaxFileLength}},
      {"bytes 0-4/9223372036854775808", std::nullopt},  // longer than a file can be
      {"bytes 0-18446744073709551614/18446744073709551615", std::nullopt},
      {"bytes 0-99/100x", std::nullopt},
      {"bytes 10-9/100", std::nullopt},     // ends before it starts
      {"bytes 0-100/100", std::nullopt},    // past the end it names
      {"bytes */100", std::nullopt},        // the answer of a 416
      {"bytes -5-9/100", std::nullopt},
      {"bytes 0-+9/100", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes=0-99/100", std::nullopt},
      {"items 0-99/100", std::nullopt},
      {"bytes 0-18446744073709551616/*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    const auto range = parse_content_range(value);
    ASSERT_EQ(range.has_value(), expected.has_value()) << value;
    if (!range) continue;
    EXPECT_EQ(range->first, expected->first) << value;
    EXPECT_EQ(range->last, expected->last) << value;
    EXPECT_EQ(range->complete, expected->complete) << value;
  }
}

TEST(PartialAnswer, HoldsTheAskedBytesOrIsAFault) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> content_range;
    RangeWindow window;
    std::uint64_t kept;
    bool fault;
  };
  const Case cases[] = {
      {"exact", "bytes 100-199/1000", {100, 100}, 100, false},
      {"longer_range_cut_to_the_window", "bytes 100-999/1000", {100, 100}, 100, false},
      {"cut_by_the_end_of_the_file", "bytes 900-999/1000", {900, 4096}, 100, false},
      {"last_byte", "bytes 999-999/1000", {999, 4096}, 1, false},
      {"short_without_a_known_length", "bytes 900-999/*", {900, 4096}, 100, false},
      {"short_while_the_file_goes_on", "bytes 0-65535/1048576", {0, 131072}, 65536, true},
      {"starts_before_the_offset", "bytes 0-131071/1048576", {100, 131072}, 131072, true},
      {"starts_after_the_offset", "bytes 200-299/1000", {100, 100}, 100, true},
      {"missing", std::nullopt, {0, 10}, 10, true},
      {"unparsable", "bytes 0-9", {0, 10}, 10, true},
      {"body_shorter_than_its_range", "bytes 0-99/1000", {0, 100}, 50, true},
      // The end of the file cuts the window, not the range: a body one byte
      // short of its own range is truncated, not the file's end.
      {"one_byte_short_at_the_end_of_the_file", "bytes 900-999/1000", {900, 4096}, 99, true},
      {"one_byte_short_of_a_window_at_the_end", "bytes 900-999/1000", {900, 100}, 99, true},
      {"one_byte_short_without_a_known_length", "bytes 900-999/*", {900, 4096}, 99, true},
  };
  for (const auto& c : cases) {
    const auto fault = partial_fault(206, c.content_range, c.window, c.kept);
    EXPECT_EQ(fault.has_value(), c.fault) << c.name << ": " << fault.value_or("");
  }
  // A server that ignored Range sent the whole file; its window was kept.
  EXPECT_FALSE(partial_fault(200, std::nullopt, {100, 100}, 100));
}

// The file's complete length, as each kind of answer states it (or not).
TEST(CompleteLength, FromEachKindOfAnswer) {
  struct Case {
    const char* name;
    long status;
    const char* content_range;   // null: absent
    const char* content_length;  // null: absent
    bool body_ended;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"partial", 206, "bytes 0-9/100", nullptr, false, 100},
      {"partial_of_unknown_length", 206, "bytes 0-9/*", nullptr, false, std::nullopt},
      {"partial_without_range", 206, nullptr, nullptr, false, std::nullopt},
      {"unsatisfiable", 416, "bytes */100", nullptr, true, 100},
      {"unsatisfiable_spaced_unit", 416, " Bytes  */7", nullptr, true, 7},
      {"unsatisfiable_without_range", 416, nullptr, nullptr, true, std::nullopt},
      {"unsatisfiable_not_a_length", 416, "bytes */x", nullptr, true, std::nullopt},
      {"whole_with_length", 200, nullptr, "100", false, 100},
      {"whole_ended_without_length", 200, nullptr, nullptr, true, 42},
      {"whole_stopped_without_length", 200, nullptr, nullptr, false, std::nullopt},
      {"partial_longer_than_a_file_can_be", 206, "bytes 0-9/9223372036854775808", nullptr, false, std::nullopt},
      {"unsatisfiable_longer_than_a_file_can_be", 416, "bytes */9223372036854775808", nullptr, true, std::nullopt},
      {"whole_longest", 200, nullptr, "9223372036854775807", false, kMaxFileLength},
      {"whole_longer_than_a_file_can_be", 200, nullptr, "9223372036854775808", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = [](const char* value) { return value ? std::optional<std::string_view>(value) : std::nullopt; };
    EXPECT_EQ(complete_length(c.status, text(c.content_range), text(c.content_length), c.body_ended, 42), c.length)
        << c.name;
  }
}

// A resumed attempt's answer goes after the bytes kept only when its head
// places it at the first missing byte, of the same version of the file.
TEST(ResumedAnswer, StartsAtTheFirstMissingByteOfTheSameVersion) {
  const RangeWindow rest{500, 500};
  struct StartCase {
    std::string_view name;
    long status;
    std::optional<std::string_view> content_range;
    bool fault;
  };
  const StartCase starts[] = {
      {"at_the_missing_byte", 206, "bytes 500-999/1000", false},
      {"length_unknown", 206, "bytes 500-999/*", false},
      {"before_the_missing_byte", 206, "bytes 0-999/1000", true},
      {"after_the_missing_byte", 206, "bytes 600-999/1000", true},
      {"no_content_range", 206, std::nullopt, true},
      {"whole_file_again", 200, std::nullopt, false},  // its window is cut out of it
  };
  for (const auto& c : starts) EXPECT_EQ(start_fault(c.status, c.content_range, rest).has_value(), c.fault) << c.name;

  const auto monday = std::chrono::sys_days(std::chrono::year(2020) / 6 / 1) + std::chrono::hours(10);
  // Plain values in the rows (a null text for none): GCC 12 misreads a
  // table of optional strings as used uninitialised.
  struct Stamp {
    std::optional<std::uint64_t> length;
    int day = 0;  // 0: no Last-Modified; 1: Monday; 2: Tuesday
    const char* etag = nullptr;
    VersionStamp make(std::chrono::system_clock::time_point monday) const {
      VersionStamp stamp{length};
      if (day > 0) stamp.last_modified = monday + std::chrono::hours(24 * (day - 1));
      if (etag) stamp.etag = etag;
      return stamp;
    }
  };
  struct VersionCase {
    std::string_view name;
    Stamp first;
    Stamp resumed;
    bool fault;
  };
  const VersionCase versions[] = {
      {"same", {1000, 1, "\"v1\""}, {1000, 1, "\"v1\""}, false},
      {"length_unknown_to_the_first", {std::nullopt, 1}, {1000, 1}, false},
      {"length_unknown_to_the_resumed", {1000, 1}, {std::nullopt, 1}, false},
      {"neither_has_validators", {1000}, {1000}, false},
      {"another_length", {1000, 1}, {2000, 1}, true},
      {"another_time", {1000, 1}, {1000, 2}, true},
      {"resumed_without_last_modified", {1000, 1}, {1000}, true},
      {"resumed_with_last_modified_the_first_lacked", {1000}, {1000, 1}, true},
      {"another_etag", {1000, 1, "\"v1\""}, {1000, 1, "\"v2\""}, true},
      {"resumed_without_etag", {1000, 1, "\"v1\""}, {1000, 1}, true},
  };
  for (const auto& c : versions) {
    EXPECT_EQ(resume_fault(c.first.make(monday), c.resumed.make(monday)).has_value(), c.fault) << c.name;
  }
}

}  // namespace
}  // namespace dravik::client
