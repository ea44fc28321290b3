// The optional keys: given the file's key table, the settings get these
// values, or reading fails with a message naming the key.
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/optional_keys.hpp"

namespace dravik::config {
namespace {

// One row of the table: the keys to put in, and either the refusal or the settings expected. A row
// takes one of two paths through the test below, chosen by whether the error is empty, so a row
// gives either a message or settings worth comparing, not both.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest requires.
  std::string name;
  // Key and value as text, handed to set_key in this order. Some rows spell a key in mixed case,
  // such as READ_AHEAD_KB, and expect the same setting as for the lower-case name.
  std::vector<std::pair<std::string, std::string>> keys;
  // The whole message, compared exactly. Rows that succeed must still write "" here to reach the
  // member after it.
  std::string error = {};  // empty: the keys are read
  // Not looked at when an error is expected, which is why the refusing rows can end at their
  // message.
  Settings expected = {};
};

// The page size in KiB, the smallest readahead the kernel can keep.
std::uint64_t page_kb() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024; }

// Builds a row's expected settings from the defaults plus one change, so a row states just what
// its keys alter. For ReadAheadZero the lambda sets read_ahead_kb to 0 on a fresh Settings, and
// the other members keep whatever default the program has, even if that default changes later.
Settings with(auto change) {
  Settings settings;
  change(settings);
  return settings;
}

// Many limits come in pairs, the last value taken and the first refused. For max_listing_mb the
// edge is where the size in bytes leaves 64 bits: 17592186044416 is 2^44, and times 2^20 bytes per
// MiB that is 2^64, one too many, while 17592186044415 still fits. read_ahead_kb has two refusals:
// 4294967295 is read as a number and then found above 1048576, but 99999999999999999999 does not
// fit in 64 bits and gets the message for text that is no number.
const std::vector<Case> kCases = {
    {"NoneGivenKeepsTheDefaults", {}, "", Settings{}},
    {"TimeoutsHaveLimitsByDefault", {}, "", with([](Settings& s) {
       // Written out although they are the defaults: the row above compares Settings{} with
       // Settings{}, which would still pass if these numbers changed. Here a new default for
       // either timeout fails until the row is changed too.
       s.connect_timeout = std::chrono::seconds(30);
       s.stall_timeout = std::chrono::seconds(60);
     })},
    {"ReadAheadZero", {{"read_ahead_kb", "0"}}, "", with([](Settings& s) { s.read_ahead_kb = 0; })},
    {"ReadAhead", {{"READ_AHEAD_KB", "4096"}}, "", with([](Settings& s) { s.read_ahead_kb = 4096; })},
    {"ReadAheadNegative", {{"read_ahead_kb", "-1"}},
     "Invalid `read_ahead_kb` in config: expected a non-negative integer (KiB), got \"-1\""},
    {"ReadAheadFraction", {{"read_ahead_kb", "1.5"}},
     "Invalid `read_ahead_kb` in config: expected a non-negative integer (KiB), got \"1.5\""},
    {"ReadAheadUnit", {{"read_ahead_kb", "4k"}},
     "Invalid `read_ahead_kb` in config: expected a non-negative integer (KiB), got \"4k\""},
    {"ReadAheadTooLarge", {{"read_ahead_kb", "99999999999999999999"}},
     "Invalid `read_ahead_kb` in config: expected a non-negative integer (KiB), got \"99999999999999999999\""},
    // Below a page the kernel would have no readahead at all.
    {"ReadAheadOneIsAPage", {{"read_ahead_kb", "1"}}, "", with([](Settings& s) { s.read_ahead_kb = page_kb(); })},
    {"ReadAheadJustBelowAPage", {{"read_ahead_kb", std::to_string(page_kb() - 1)}}, "",
     with([](Settings& s) { s.read_ahead_kb = page_kb(); })},
    {"ReadAheadAllOnes", {{"read_ahead_kb", "4294967295"}},
     "Invalid `read_ahead_kb` in config: at most 1048576 (1 GiB), got \"4294967295\""},
    {"MaxListing", {{"max_listing_mb", "8"}}, "", with([](Settings& s) { s.max_listing_mb = 8; })},
    {"MaxListingZero", {{"max_listing_mb", "0"}},
     "Invalid `max_listing_mb` in config: expected a positive integer (MiB), got \"0\""},
    {"MaxListingBeyondBytes", {{"max_listing_mb", "17592186044416"}},
     "Invalid `max_listing_mb` in config: expected a positive integer (MiB), got \"17592186044416\""},
    {"Timeouts", {{"connect_timeout", "5"}, {"stall_timeout", "30"}}, "", with([](Settings& s) {
       // The two values differ from each other, so a reader that swapped the two keys would fail
       // here.
       s.connect_timeout = std::chrono::seconds(5);
       s.stall_timeout = std::chrono::seconds(30);
     })},
    {"TimeoutsZeroTurnsThemOff", {{"connect_timeout", "0"}, {"stall_timeout", "0"}}, "", with([](Settings& s) {
       // No limit is an empty optional, not zero seconds. The two compare unequal, so storing the
       // 0 as a duration would fail this row.
       s.connect_timeout.reset();
       s.stall_timeout.reset();
     })},
    {"ConnectTimeoutNegative", {{"connect_timeout", "-1"}},
     "Invalid `connect_timeout` in config: expected a non-negative integer (seconds, 0 for no limit), got \"-1\""},
    {"StallTimeoutText", {{"stall_timeout", "soon"}},
     "Invalid `stall_timeout` in config: expected a non-negative integer (seconds, 0 for no limit), got \"soon\""},
    {"AllowOtherFalse", {{"allow_other", "false"}}, "", with([](Settings& s) {
       s.allow_other = false;
       // Records that an access key was given, not that its value differs from the default. The
       // next row shows it: "True" leaves allow_other at its default, yet the flag is still
       // expected.
       s.access_keys_set = true;
     })},
    {"AllowOtherTrueStillAsksForPermissions", {{"allow_other", "True"}}, "",
     with([](Settings& s) { s.access_keys_set = true; })},
    {"AllowOtherYes", {{"allow_other", "yes"}}, "Invalid `allow_other` in config: expected true or false, got \"yes\""},
    {"Owner", {{"uid", "1000"}, {"gid", "100"}}, "", with([](Settings& s) {
       // uid and gid get different numbers so that a mix-up shows; either key alone is enough to
       // set the flag, as the UidLargest and GidLargest rows have it.
       s.uid = 1000;
       s.gid = 100;
       s.access_keys_set = true;
     })},
    {"UidAllOnes", {{"uid", "4294967295"}},
     "Invalid `uid` in config: expected a number from 0 to 4294967294, got \"4294967295\""},
    {"GidName", {{"gid", "users"}}, "Invalid `gid` in config: expected a number from 0 to 4294967294, got \"users\""},
    {"Umask", {{"umask", "027"}}, "", with([](Settings& s) {
       // An octal literal, 23 in decimal, because the text is read in base 8; read as decimal,
       // "027" would give 27. For the same reason "18" is refused: 8 is no octal digit.
       s.umask = 027;
       s.access_keys_set = true;
     })},
    {"UmaskNotOctal", {{"umask", "18"}}, "Invalid `umask` in config: expected an octal mode mask from 0 to 777, got \"18\""},
    {"UmaskTooWide", {{"umask", "1777"}},
     "Invalid `umask` in config: expected an octal mode mask from 0 to 777, got \"1777\""},
    // Each numeric key at its limits: the largest value taken, and one past it.
    {"ReadAheadLargest", {{"read_ahead_kb", "1048576"}}, "", with([](Settings& s) { s.read_ahead_kb = 1048576; })},
    {"ReadAheadOnePast", {{"read_ahead_kb", "1048577"}},
     "Invalid `read_ahead_kb` in config: at most 1048576 (1 GiB), got \"1048577\""},
    {"MaxListingLargest", {{"max_listing_mb", "17592186044415"}}, "",
     with([](Settings& s) { s.max_listing_mb = 17592186044415u; })},
    {"MaxMetadata", {{"max_metadata_mb", "256"}}, "", with([](Settings& s) { s.max_metadata_mb = 256; })},
    {"MaxMetadataZeroIsNoLimit", {{"max_metadata_mb", "0"}}, "", with([](Settings& s) { s.max_metadata_mb = 0; })},
    {"MaxMetadataLargest", {{"max_metadata_mb", "17592186044415"}}, "",
     with([](Settings& s) { s.max_metadata_mb = 17592186044415u; })},
    {"MaxMetadataOnePast", {{"max_metadata_mb", "17592186044416"}},
     "Invalid `max_metadata_mb` in config: expected a non-negative integer (MiB), got \"17592186044416\""},
    {"MaxMetadataUnit", {{"max_metadata_mb", "1G"}},
     "Invalid `max_metadata_mb` in config: expected a non-negative integer (MiB), got \"1G\""},
    {"ConnectTimeoutLargest", {{"connect_timeout", "2147483647"}}, "",
     with([](Settings& s) { s.connect_timeout = std::chrono::seconds(2147483647); })},
    {"ConnectTimeoutOnePast", {{"connect_timeout", "2147483648"}},
     "Invalid `connect_timeout` in config: expected a non-negative integer (seconds, 0 for no limit), got "
     "\"2147483648\""},
    {"StallTimeoutLargest", {{"stall_timeout", "2147483647"}}, "",
     with([](Settings& s) { s.stall_timeout = std::chrono::seconds(2147483647); })},
    {"StallTimeoutOnePast", {{"stall_timeout", "2147483648"}},
     "Invalid `stall_timeout` in config: expected a non-negative integer (seconds, 0 for no limit), got "
     "\"2147483648\""},
    {"MetadataTtlZero", {{"metadata_ttl", "0"}}, "", with([](Settings& s) { s.metadata_ttl = 0; })},
    {"MetadataTtl", {{"Metadata_TTL", "86400"}}, "", with([](Settings& s) { s.metadata_ttl = 86400; })},
    {"MetadataTtlLargest", {{"metadata_ttl", "2147483647"}}, "",
     with([](Settings& s) { s.metadata_ttl = 2147483647; })},
    {"MetadataTtlOnePast", {{"metadata_ttl", "2147483648"}},
     "Invalid `metadata_ttl` in config: expected a non-negative integer (seconds), got \"2147483648\""},
    {"MetadataTtlNegative", {{"metadata_ttl", "-1"}},
     "Invalid `metadata_ttl` in config: expected a non-negative integer (seconds), got \"-1\""},
    {"MetadataTtlUnit", {{"metadata_ttl", "60s"}},
     "Invalid `metadata_ttl` in config: expected a non-negative integer (seconds), got \"60s\""},
    {"ListingReadaheadOff", {{"listing_readahead", "0"}}, "", with([](Settings& s) { s.listing_readahead = 0; })},
    {"ListingReadaheadLargest", {{"Listing_Readahead", "1024"}}, "",
     with([](Settings& s) { s.listing_readahead = 1024; })},
    {"ListingReadaheadOnePast", {{"listing_readahead", "1025"}},
     "Invalid `listing_readahead` in config: expected a number from 0 to 1024, got \"1025\""},
    {"ListingReadaheadNegative", {{"listing_readahead", "-1"}},
     "Invalid `listing_readahead` in config: expected a number from 0 to 1024, got \"-1\""},
    {"UidLargest", {{"uid", "4294967294"}}, "", with([](Settings& s) {
       // One below 2^32 - 1. That highest value is -1 as a uid_t, which calls such as chown take
       // as "leave the owner alone", so it cannot stand for a real user.
       s.uid = 4294967294u;
       s.access_keys_set = true;
     })},
    {"GidLargest", {{"gid", "4294967294"}}, "", with([](Settings& s) {
       s.gid = 4294967294u;
       s.access_keys_set = true;
     })},
    {"GidAllOnes", {{"gid", "4294967295"}},
     "Invalid `gid` in config: expected a number from 0 to 4294967294, got \"4294967295\""},
    {"UmaskLargest", {{"umask", "777"}}, "", with([](Settings& s) {
       // The nine permission bits all set, 511 in decimal. The next octal number, 1000, is 512 and
       // needs a tenth bit, so it is refused below.
       s.umask = 0777;
       s.access_keys_set = true;
     })},
    {"UmaskOnePast", {{"umask", "1000"}},
     "Invalid `umask` in config: expected an octal mode mask from 0 to 777, got \"1000\""},
    {"TransportAuto", {{"transport", "auto"}}, "", Settings{}},
    {"TransportDevice", {{"transport", "Device"}}, "",
     with([](Settings& s) { s.transport = Settings::Transport::Device; })},
    {"TransportRing", {{"transport", "ring"}}, "", with([](Settings& s) { s.transport = Settings::Transport::Ring; })},
    {"TransportUnknown", {{"transport", "uring"}},
     "Invalid `transport` in config: expected auto, device or ring, got \"uring\""},
    {"ListingTimeout", {{"listing_timeout", "5"}}, "",
     with([](Settings& s) { s.listing_timeout = std::chrono::seconds(5); })},
    {"ListingTimeoutNone", {{"listing_timeout", "0"}}, "", with([](Settings& s) { s.listing_timeout.reset(); })},
    {"ListingTimeoutUnit", {{"listing_timeout", "2m"}},
     "Invalid `listing_timeout` in config: expected a non-negative integer (seconds, 0 for no limit), got \"2m\""},
    {"VersionCheckAll", {{"version_check", "all"}}, "", Settings{}},
    {"VersionCheckSizeAndEtag", {{"version_check", "size-etag"}}, "",
     with([](Settings& s) { s.version_check = Settings::VersionCheck::SizeAndEtag; })},
    {"VersionCheckSize", {{"version_check", "Size"}}, "",
     with([](Settings& s) { s.version_check = Settings::VersionCheck::Size; })},
    {"VersionCheckTime", {{"version_check", "time"}},
     "Invalid `version_check` in config: expected all, size-etag or size, got \"time\""},
};

// Adds nothing to the base class, which supplies GetParam(). GoogleTest makes a new fixture object
// for each row, so rows share no state and can run alone or in any order.
class OptionalKeys : public ::testing::TestWithParam<Case> {};

// Fills a key table from the row, reads it into default settings, then checks either the message
// or the resulting values.
TEST_P(OptionalKeys, AreReadOrNamed) {
  const Case& test = GetParam();
  KeyTable table;
  for (const auto& [key, value] : test.keys) set_key(table, key, value);
  // Starts from the same defaults as with(), so a member the keys do not touch compares equal
  // without the row naming it.
  Settings settings;
  // The settings are filled in place; the result itself says whether reading succeeded and carries
  // the message if not.
  auto result = read_optional_keys(table, settings);
  if (!test.error.empty()) {
    // ASSERT, not EXPECT: error() may be asked for only when reading failed, so the test has to
    // stop here if it succeeded.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), test.error);
    // What a failed read leaves in the settings is not compared, so the table promises nothing
    // about it.
    return;
  }
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(result) << result.error();
  // Compared member by member with EXPECT, so that a failure names the setting and one run reports
  // each of these that differs.
  EXPECT_EQ(settings.read_ahead_kb, test.expected.read_ahead_kb);
  EXPECT_EQ(settings.max_listing_mb, test.expected.max_listing_mb);
  EXPECT_EQ(settings.connect_timeout, test.expected.connect_timeout);
  EXPECT_EQ(settings.stall_timeout, test.expected.stall_timeout);
  EXPECT_EQ(settings.listing_timeout, test.expected.listing_timeout);
  EXPECT_EQ(settings.version_check, test.expected.version_check);
  EXPECT_EQ(settings.metadata_ttl, test.expected.metadata_ttl);
  EXPECT_EQ(settings.listing_readahead, test.expected.listing_readahead);
  EXPECT_EQ(settings.allow_other, test.expected.allow_other);
  EXPECT_EQ(settings.uid, test.expected.uid);
  EXPECT_EQ(settings.gid, test.expected.gid);
  EXPECT_EQ(settings.umask, test.expected.umask);
  // Also checked for rows without an access key, such as Timeouts, where it must keep its default:
  // a reader that set the flag for unrelated keys would fail there.
  EXPECT_EQ(settings.access_keys_set, test.expected.access_keys_set);
  EXPECT_EQ(settings.transport, test.expected.transport);
}

// Makes one test per row, named like Table/OptionalKeys.AreReadOrNamed/UidLargest. Without the
// lambda the last part would be the row's index, which shifts whenever a row is inserted.
INSTANTIATE_TEST_SUITE_P(Table, OptionalKeys, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace dravik::config
