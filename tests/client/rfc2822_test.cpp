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
  std::string_view text;
  std::optional<std::int64_t> seconds;  // nothing: unparsable
};

void PrintTo(const DateCase& c, std::ostream* out) { *out << log::quoted(c.text); }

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

INSTANTIATE_TEST_SUITE_P(Zones, Rfc2822Table,
                         testing::Values(DateCase{"Tue, 02 Jun 2020 14:05:59 GMT", kJune2},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 +0000", kJune2},
                                         // Two hours east of Greenwich is two hours earlier.
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 +0200", kJune2 - 2 * kHour},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 -0930", kJune2 + 9 * kHour + 1800},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 +0530", kJune2 - 5 * kHour - 1800},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 UT", kJune2},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 gmt", kJune2},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 EDT", kJune2 + 4 * kHour},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 EST", kJune2 + 5 * kHour},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 CDT", kJune2 + 5 * kHour},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 CST", kJune2 + 6 * kHour},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 MDT", kJune2 + 6 * kHour},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 MST", kJune2 + 7 * kHour},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 PDT", kJune2 + 7 * kHour},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 pSt", kJune2 + 8 * kHour},
                                         // An unknown local offset, and zones with no offset in RFC 2822.
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 -0000", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 Z", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 A", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 UTC", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 CET", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 GMT+0100", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 +02:00", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 +020", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 +02000", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59 +0260", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:59GMT", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Weekdays, Rfc2822Table,
                         testing::Values(DateCase{"02 Jun 2020 14:05:59 GMT", kJune2},
                                         DateCase{"tue, 02 jun 2020 14:05:59 GMT", kJune2},
                                         DateCase{"Wed, 02 Jun 2020 14:05:59 GMT", std::nullopt},
                                         DateCase{"Tue 02 Jun 2020 14:05:59 GMT", std::nullopt},
                                         DateCase{"Tuesday, 02 Jun 2020 14:05:59 GMT", std::nullopt},
                                         DateCase{"Xyz, 02 Jun 2020 14:05:59 GMT", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Years, Rfc2822Table,
                         testing::Values(DateCase{"Tue, 02 Jun 20 14:05:59 GMT", kJune2},
                                         DateCase{"Wed, 02 Jun 49 14:05:59 GMT", 2506255559},  // 2049
                                         DateCase{"Fri, 02 Jun 00 14:05:59 GMT", 959954759},   // 2000
                                         DateCase{"Fri, 02 Jun 50 14:05:59 GMT", -617968441},  // 1950
                                         DateCase{"Wed, 02 Jun 99 14:05:59 GMT", 928332359},   // 1999
                                         DateCase{"Tue, 02 Jun 120 14:05:59 GMT", kJune2},     // 1900 + 120
                                         DateCase{"Wed, 31 Dec 1969 23:59:59 GMT", -1},
                                         DateCase{"Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
                                         DateCase{"Thu, 01 Jan 1970 01:00:00 +0100", 0},
                                         DateCase{"02 Jun 2 14:05:59 GMT", std::nullopt},
                                         DateCase{"02 Jun 02020 14:05:59 GMT", std::nullopt},
                                         // Valid, but beyond what a system_clock time point holds.
                                         DateCase{"01 Jan 9999 00:00:00 GMT", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Times, Rfc2822Table,
                         testing::Values(DateCase{"Tue, 02 Jun 2020 14:05 GMT", kJune2 - 59},
                                         // A leap second is the first second of the next minute.
                                         DateCase{"Tue, 30 Jun 2015 23:59:60 GMT", 1435708800},
                                         DateCase{"Wed, 01 Jul 2015 00:00:00 GMT", 1435708800},
                                         DateCase{"Tue, 02 Jun 2020 14:05:60 GMT", kJune2 + 1},
                                         DateCase{"Tue, 02 Jun 2020 23:59:59 GMT", kJune2 + 9 * kHour + 54 * 60},
                                         DateCase{"Tue, 02 Jun 2020 24:00:00 GMT", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:60:00 GMT", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:61 GMT", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 4:05:59 GMT", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:5:59 GMT", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05:5 GMT", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14:05: GMT", std::nullopt},
                                         DateCase{"Tue, 02 Jun 2020 14 GMT", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(
    Dates, Rfc2822Table,
    testing::Values(
        DateCase{"Tue, 2 Jun 2020 14:05:59 GMT", kJune2}, DateCase{"Tue, 02 JUN 2020 14:05:59 GMT", kJune2},
        DateCase{"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400}, DateCase{"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        DateCase{"29 Feb 2019 00:00:00 GMT", std::nullopt}, DateCase{"29 Feb 1900 00:00:00 GMT", std::nullopt},
        DateCase{"31 Jun 2020 00:00:00 GMT", std::nullopt}, DateCase{"00 Jun 2020 00:00:00 GMT", std::nullopt},
        DateCase{"32 Jan 2020 00:00:00 GMT", std::nullopt}, DateCase{"002 Jun 2020 14:05:59 GMT", std::nullopt},
        DateCase{"02 Jux 2020 14:05:59 GMT", std::nullopt}, DateCase{"02 June 2020 14:05:59 GMT", std::nullopt},
        DateCase{"02Jun 2020 14:05:59 GMT", std::nullopt}, DateCase{"02-Jun-2020 14:05:59 GMT", std::nullopt},
        DateCase{"2020-06-02T14:05:59Z", std::nullopt}, DateCase{"", std::nullopt}, DateCase{"   ", std::nullopt}));

// The obsolete syntax lets comments and folded white space stand between
// any two tokens.
INSTANTIATE_TEST_SUITE_P(
    WhiteSpaceAndComments, Rfc2822Table,
    testing::Values(DateCase{"  Tue, 02 Jun 2020 14:05:59 GMT  ", kJune2},
                    DateCase{"Tue,02 Jun 2020 14:05:59 GMT", kJune2},
                    DateCase{"Tue , 02 Jun 2020 14 : 05 : 59 GMT", kJune2},
                    DateCase{"Tue,\t02\tJun\t2020\t14:05:59\tGMT", kJune2},
                    DateCase{"Tue, 02 Jun 2020\r\n 14:05:59 GMT", kJune2},
                    DateCase{"(day) Tue, (a (nested) comment) 02 Jun 2020 14:05:59 (zone) GMT (end)", kJune2},
                    DateCase{"Tue, 02 Jun(month)2020 14:05:59 GMT", kJune2},
                    DateCase{"Tue, 02 Jun 2020 14:05:59 GMT (with \\) escaped)", kJune2},
                    DateCase{"Tue, 02 Jun 2020\r\n14:05:59 GMT", std::nullopt},
                    DateCase{"Tue, 02 Jun 2020 14:05:59 GMT\r\n", std::nullopt},
                    DateCase{"Tue, 02 Jun 2020 14:05:59 GMT (open", std::nullopt},
                    DateCase{"Tue, 02 Jun 2020 14:05:59 GMT )", std::nullopt},
                    DateCase{"Tue, 02 Jun 2020 14:05:59 GMT x", std::nullopt},
                    DateCase{"Tue, 02 Jun 2020 14:05:59 GMT GMT", std::nullopt}));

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
