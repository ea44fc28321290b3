// Dates as servers write a listing entry's mtime, read into instants.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/listing.hpp"
#include "log/log.hpp"

namespace dravik::client {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Tue, 02 Jun 2020 14:05:59 GMT
constexpr std::int64_t kJune2 = 1591106759;
constexpr std::int64_t kHour = 3600;

struct DateCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::int64_t> seconds;  // nothing: unparsable
};

// Test names are the case's name; failure messages show the date.
void PrintTo(const DateCase& c, std::ostream* out) { *out << log::quoted(c.text); }
const auto case_name = [](const testing::TestParamInfo<DateCase>& info) { return std::string(info.param.name); };

class Rfc2822Table : public testing::TestWithParam<DateCase> {};

TEST_P(Rfc2822Table, ReadsTheInstantOrRefuses) {
  const DateCase& c = GetParam();
  const auto parsed = parse_rfc2822(c.text);
  if (!c.seconds) {
    EXPECT_FALSE(parsed.has_value()) << "got " << parsed->time_since_epoch().count() << " ns";
    return;
  }
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->time_since_epoch(), seconds{*c.seconds});
}

INSTANTIATE_TEST_SUITE_P(
    Zones, Rfc2822Table,
    testing::Values(
        DateCase{"gmt", "Tue, 02 Jun 2020 14:05:59 GMT", kJune2},
        DateCase{"offset_zero", "Tue, 02 Jun 2020 14:05:59 +0000", kJune2},
        // Two hours east of Greenwich is two hours earlier.
        DateCase{"offset_east", "Tue, 02 Jun 2020 14:05:59 +0200", kJune2 - 2 * kHour},
        DateCase{"offset_west_half_hour", "Tue, 02 Jun 2020 14:05:59 -0930", kJune2 + 9 * kHour + 1800},
        DateCase{"offset_east_half_hour", "Tue, 02 Jun 2020 14:05:59 +0530", kJune2 - 5 * kHour - 1800},
        DateCase{"ut", "Tue, 02 Jun 2020 14:05:59 UT", kJune2},
        DateCase{"gmt_lower_case", "Tue, 02 Jun 2020 14:05:59 gmt", kJune2},
        DateCase{"edt", "Tue, 02 Jun 2020 14:05:59 EDT", kJune2 + 4 * kHour},
        DateCase{"est", "Tue, 02 Jun 2020 14:05:59 EST", kJune2 + 5 * kHour},
        DateCase{"cdt", "Tue, 02 Jun 2020 14:05:59 CDT", kJune2 + 5 * kHour},
        DateCase{"cst", "Tue, 02 Jun 2020 14:05:59 CST", kJune2 + 6 * kHour},
        DateCase{"mdt", "Tue, 02 Jun 2020 14:05:59 MDT", kJune2 + 6 * kHour},
        DateCase{"mst", "Tue, 02 Jun 2020 14:05:59 MST", kJune2 + 7 * kHour},
        DateCase{"pdt", "Tue, 02 Jun 2020 14:05:59 PDT", kJune2 + 7 * kHour},
        DateCase{"pst_mixed_case", "Tue, 02 Jun 2020 14:05:59 pSt", kJune2 + 8 * kHour},
        // An unknown local offset, and zones with no offset in RFC 2822.
        DateCase{"unknown_local_offset", "Tue, 02 Jun 2020 14:05:59 -0000", std::nullopt},
        DateCase{"military_z", "Tue, 02 Jun 2020 14:05:59 Z", std::nullopt},
        DateCase{"military_a", "Tue, 02 Jun 2020 14:05:59 A", std::nullopt},
        DateCase{"utc", "Tue, 02 Jun 2020 14:05:59 UTC", std::nullopt},
        DateCase{"cet", "Tue, 02 Jun 2020 14:05:59 CET", std::nullopt},
        DateCase{"gmt_with_offset", "Tue, 02 Jun 2020 14:05:59 GMT+0100", std::nullopt},
        DateCase{"no_zone", "Tue, 02 Jun 2020 14:05:59", std::nullopt},
        DateCase{"offset_with_colon", "Tue, 02 Jun 2020 14:05:59 +02:00", std::nullopt},
        DateCase{"offset_three_digits", "Tue, 02 Jun 2020 14:05:59 +020", std::nullopt},
        DateCase{"offset_five_digits", "Tue, 02 Jun 2020 14:05:59 +02000", std::nullopt},
        DateCase{"offset_sixty_minutes", "Tue, 02 Jun 2020 14:05:59 +0260", std::nullopt},
        DateCase{"zone_not_separated", "Tue, 02 Jun 2020 14:05:59GMT", std::nullopt}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Weekdays, Rfc2822Table,
    testing::Values(
        DateCase{"no_weekday", "02 Jun 2020 14:05:59 GMT", kJune2},
        DateCase{"lower_case_names", "tue, 02 jun 2020 14:05:59 GMT", kJune2},
        DateCase{"wrong_weekday", "Wed, 02 Jun 2020 14:05:59 GMT", std::nullopt},
        DateCase{"no_comma", "Tue 02 Jun 2020 14:05:59 GMT", std::nullopt},
        DateCase{"full_weekday_name", "Tuesday, 02 Jun 2020 14:05:59 GMT", std::nullopt},
        DateCase{"unknown_weekday", "Xyz, 02 Jun 2020 14:05:59 GMT", std::nullopt}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Years, Rfc2822Table,
    testing::Values(
        DateCase{"two_digits_2020", "Tue, 02 Jun 20 14:05:59 GMT", kJune2},
        DateCase{"two_digits_2049", "Wed, 02 Jun 49 14:05:59 GMT", 2506255559},   // 2049
        DateCase{"two_digits_2000", "Fri, 02 Jun 00 14:05:59 GMT", 959954759},    // 2000
        DateCase{"two_digits_1950", "Fri, 02 Jun 50 14:05:59 GMT", -617968441},   // 1950
        DateCase{"two_digits_1999", "Wed, 02 Jun 99 14:05:59 GMT", 928332359},    // 1999
        DateCase{"three_digits", "Tue, 02 Jun 120 14:05:59 GMT", kJune2},         // 1900 + 120
        DateCase{"last_second_before_epoch", "Wed, 31 Dec 1969 23:59:59 GMT", -1},
        DateCase{"year_1900", "Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
        DateCase{"epoch_with_offset", "Thu, 01 Jan 1970 01:00:00 +0100", 0},
        DateCase{"one_digit", "02 Jun 2 14:05:59 GMT", std::nullopt},
        DateCase{"five_digits", "02 Jun 02020 14:05:59 GMT", std::nullopt},
        // Valid, but beyond what a system_clock time point holds.
        DateCase{"beyond_the_clock", "01 Jan 9999 00:00:00 GMT", std::nullopt}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Times, Rfc2822Table,
    testing::Values(
        DateCase{"no_seconds", "Tue, 02 Jun 2020 14:05 GMT", kJune2 - 59},
        // A leap second is the first second of the next minute.
        DateCase{"leap_second", "Tue, 30 Jun 2015 23:59:60 GMT", 1435708800},
        DateCase{"after_leap_second", "Wed, 01 Jul 2015 00:00:00 GMT", 1435708800},
        DateCase{"second_60_not_at_midnight", "Tue, 02 Jun 2020 14:05:60 GMT", kJune2 + 1},
        DateCase{"last_second_of_day", "Tue, 02 Jun 2020 23:59:59 GMT", kJune2 + 9 * kHour + 54 * 60},
        DateCase{"hour_24", "Tue, 02 Jun 2020 24:00:00 GMT", std::nullopt},
        DateCase{"minute_60", "Tue, 02 Jun 2020 14:60:00 GMT", std::nullopt},
        DateCase{"second_61", "Tue, 02 Jun 2020 14:05:61 GMT", std::nullopt},
        DateCase{"one_digit_hour", "Tue, 02 Jun 2020 4:05:59 GMT", std::nullopt},
        DateCase{"one_digit_minute", "Tue, 02 Jun 2020 14:5:59 GMT", std::nullopt},
        DateCase{"one_digit_second", "Tue, 02 Jun 2020 14:05:5 GMT", std::nullopt},
        DateCase{"empty_second", "Tue, 02 Jun 2020 14:05: GMT", std::nullopt},
        DateCase{"only_hour", "Tue, 02 Jun 2020 14 GMT", std::nullopt}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Dates, Rfc2822Table,
    testing::Values(
        DateCase{"one_digit_day", "Tue, 2 Jun 2020 14:05:59 GMT", kJune2},
        DateCase{"upper_case_month", "Tue, 02 JUN 2020 14:05:59 GMT", kJune2},
        DateCase{"leap_day", "Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},
        DateCase{"leap_day_of_2000", "Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        DateCase{"leap_day_of_common_year", "29 Feb 2019 00:00:00 GMT", std::nullopt},
        DateCase{"leap_day_of_1900", "29 Feb 1900 00:00:00 GMT", std::nullopt},
        DateCase{"june_31", "31 Jun 2020 00:00:00 GMT", std::nullopt},
        DateCase{"day_zero", "00 Jun 2020 00:00:00 GMT", std::nullopt},
        DateCase{"day_32", "32 Jan 2020 00:00:00 GMT", std::nullopt},
        DateCase{"three_digit_day", "002 Jun 2020 14:05:59 GMT", std::nullopt},
        DateCase{"unknown_month", "02 Jux 2020 14:05:59 GMT", std::nullopt},
        DateCase{"full_month_name", "02 June 2020 14:05:59 GMT", std::nullopt},
        DateCase{"month_not_separated", "02Jun 2020 14:05:59 GMT", std::nullopt},
        DateCase{"dashes", "02-Jun-2020 14:05:59 GMT", std::nullopt},
        DateCase{"iso_8601", "2020-06-02T14:05:59Z", std::nullopt},
        DateCase{"empty", "", std::nullopt},
        DateCase{"only_spaces", "   ", std::nullopt}),
    case_name);

// The obsolete syntax lets comments and folded white space stand between
// any two tokens.
INSTANTIATE_TEST_SUITE_P(
    WhiteSpaceAndComments, Rfc2822Table,
    testing::Values(
        DateCase{"around", "  Tue, 02 Jun 2020 14:05:59 GMT  ", kJune2},
        DateCase{"none_after_comma", "Tue,02 Jun 2020 14:05:59 GMT", kJune2},
        DateCase{"between_all_tokens", "Tue , 02 Jun 2020 14 : 05 : 59 GMT", kJune2},
        DateCase{"tabs", "Tue,\t02\tJun\t2020\t14:05:59\tGMT", kJune2},
        DateCase{"folded", "Tue, 02 Jun 2020\r\n 14:05:59 GMT", kJune2},
        DateCase{"nested_comments", "(day) Tue, (a (nested) comment) 02 Jun 2020 14:05:59 (zone) GMT (end)", kJune2},
        DateCase{"comment_as_separator", "Tue, 02 Jun(month)2020 14:05:59 GMT", kJune2},
        DateCase{"escaped_parenthesis", "Tue, 02 Jun 2020 14:05:59 GMT (with \\) escaped)", kJune2},
        DateCase{"line_break_without_fold", "Tue, 02 Jun 2020\r\n14:05:59 GMT", std::nullopt},
        DateCase{"trailing_line_break", "Tue, 02 Jun 2020 14:05:59 GMT\r\n", std::nullopt},
        DateCase{"unclosed_comment", "Tue, 02 Jun 2020 14:05:59 GMT (open", std::nullopt},
        DateCase{"unopened_comment", "Tue, 02 Jun 2020 14:05:59 GMT )", std::nullopt},
        DateCase{"trailing_word", "Tue, 02 Jun 2020 14:05:59 GMT x", std::nullopt},
        DateCase{"zone_twice", "Tue, 02 Jun 2020 14:05:59 GMT GMT", std::nullopt}),
    case_name);

TEST(RemoteEntryTime, IsTheParsedMtime) {
  const RemoteEntry entry{"a", "file", "Tue, 02 Jun 2020 14:05:59 +0200", 1};
  EXPECT_EQ(entry.parse_rfc2822(), system_clock::time_point{seconds{kJune2 - 2 * kHour}});
}

TEST(RemoteEntryTime, BeforeTheEpochIsNegative) {
  const RemoteEntry entry{"a", "file", "Wed, 31 Dec 1969 23:00:00 GMT", 1};
  EXPECT_EQ(entry.parse_rfc2822().time_since_epoch(), -seconds{3600});
}

TEST(RemoteEntryTime, AbsentOrUnparsableIsTheEpoch) {
  EXPECT_EQ(RemoteEntry{}.parse_rfc2822(), system_clock::time_point{});
  const RemoteEntry unparsable{"a", "file", "yesterday", std::nullopt};
  EXPECT_EQ(unparsable.parse_rfc2822(), system_clock::time_point{});
  const RemoteEntry no_zone{"a", "file", "Tue, 02 Jun 2020 14:05:59 -0000", std::nullopt};
  EXPECT_EQ(no_zone.parse_rfc2822(), system_clock::time_point{});
}

TEST(Rfc2822, NoByteSequenceCrashesTheReader) {
  // Every prefix of a date full of optional parts, and bytes that have no
  // place in a date, must give an answer rather than a crash.
  const std::string text = "(c (d) \\x) Tue ,\r\n 02 (m) Jun (y) 2020 14 : 05 : 59 (z) +0200 (e)";
  for (std::size_t n = 0; n <= text.size(); ++n) (void)parse_rfc2822(std::string_view(text).substr(0, n));
  EXPECT_TRUE(parse_rfc2822(text).has_value());
  const char raw[] = "Tue, 02 Jun 2020 14:05:59 (\xff\0) GMT";
  const std::string odd(raw, sizeof raw - 1);
  EXPECT_FALSE(parse_rfc2822(odd).has_value());
}

}  // namespace
}  // namespace dravik::client
