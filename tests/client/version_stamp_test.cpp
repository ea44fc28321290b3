// Which header holds the server to a version of the file, given what the
// version's first answer said of it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/version_stamp.hpp"

namespace dravik::client {
namespace {

TEST(VersionCondition, IfMatchWithAStrongETagElseIfUnmodifiedSince) {
  const auto monday = std::chrono::sys_days(std::chrono::year(2020) / 6 / 1) + std::chrono::hours(10);
  // Plain values in the rows: GCC 12 misreads a table of optional strings
  // as used uninitialised.
  struct Case {
    const char* name;
    bool time;
    const char* etag;  // null: none
    const char* header;
  };
  const Case cases[] = {
      {"strong ETag and time", true, "\"5ed4d2a0-64\"", "If-Match: \"5ed4d2a0-64\""},
      {"strong ETag only", false, "\"v1\"", "If-Match: \"v1\""},
      // If-Match compares strongly: a weak tag would fail every request.
      {"weak ETag and time", true, "W/\"v1\"", "If-Unmodified-Since: Mon, 01 Jun 2020 10:00:00 GMT"},
      {"weak ETag only", false, "W/\"v1\"", ""},
      {"time only", true, nullptr, "If-Unmodified-Since: Mon, 01 Jun 2020 10:00:00 GMT"},
      {"nothing but the length", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    VersionStamp stamp{100};
    if (c.time) stamp.last_modified = monday;
    if (c.etag) stamp.etag = c.etag;
    EXPECT_EQ(condition_for(stamp), c.header) << c.name;
  }
}

TEST(VersionCondition, HttpDatesAreEnglishAndInGmt) {
  const auto leap = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + std::chrono::seconds(86399);
  EXPECT_EQ(http_date(leap), "Thu, 29 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace dravik::client
