// Whether a range answer is still of the version a file node stands for,
// as a table: the answer's bytes, complete length, validators and whether
// it was past the end or refused, against the node's listed size and the
// validators of the version's first answer.
#include <gtest/gtest.h>

#include <chrono>

#include "filesystem/version_check.hpp"

namespace dravik::filesystem {
namespace {

const auto kMonday = std::chrono::sys_days(std::chrono::year(2026) / 12 / 21) + std::chrono::hours(10);
const auto kTuesday = kMonday + std::chrono::hours(24);

enum class Time { None, Monday, Tuesday };

std::optional<std::chrono::system_clock::time_point> time_of(Time time) {
  if (time == Time::Monday) return kMonday;
  if (time == Time::Tuesday) return kTuesday;
  return std::nullopt;
}

std::optional<std::string> tag(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The rows hold plain values (a null text for none): GCC 12 misreads a
// table of optional strings as used uninitialised.
struct Answer {
  std::size_t bytes;
  std::optional<std::uint64_t> complete;
  Time last_modified = Time::Monday;
  const char* etag = nullptr;
  bool past_end = false;
  bool refused = false;

  client::RangeAnswer make() const {
    client::RangeAnswer answer;
    answer.size = bytes;
    answer.stamp = client::VersionStamp{complete, time_of(last_modified), tag(etag)};
    answer.past_end = past_end;
    answer.refused = refused;
    return answer;
  }
};

struct Opened {
  std::uint64_t size;
  bool noted = true;  // the version's first answer came, with these:
  Time last_modified = Time::Monday;
  const char* etag = nullptr;
};

TEST(VersionChange, OfEachKindOfAnswer) {
  struct Case {
    const char* what;
    Opened opened;
    Answer answer;
    std::uint64_t offset;
    std::uint64_t size;
    std::optional<std::uint64_t> new_size;  // none: the same version
    bool time_changed = false;
    bool etag_changed = false;
    bool refused = false;
  };
  const Case cases[] = {
      {"same length, same time", {100}, {10, 100}, 0, 10, std::nullopt},
      {"the version's first answer", {100, false}, {10, 100, Time::Tuesday, "\"v2\""}, 0, 10, std::nullopt},
      {"same length, without the time the first had", {100}, {10, 100, Time::None}, 0, 10, 100, true},
      {"same length, with a time the first lacked", {100, true, Time::None}, {10, 100}, 0, 10, 100, true},
      {"same length, other time", {100}, {10, 100, Time::Tuesday}, 0, 10, 100, true},
      {"same length and time, other ETag", {100, true, Time::Monday, "\"v1\""}, {10, 100, Time::Monday, "\"v2\""},
       0, 10, 100, false, true},
      {"same length and time, ETag no longer sent", {100, true, Time::Monday, "\"v1\""}, {10, 100}, 0, 10, 100,
       false, true},
      {"same ETag", {100, true, Time::Monday, "\"v1\""}, {10, 100, Time::Monday, "\"v1\""}, 0, 10, std::nullopt},
      {"longer", {100}, {10, 250}, 0, 10, 250},
      {"shorter, cut at its end", {100, false}, {5, 45, Time::None}, 40, 10, 45},
      {"at the end, same length", {100, false}, {4, 100, Time::None}, 96, 10, std::nullopt},
      {"unknown length, inside the version", {100, false}, {10, std::nullopt, Time::None}, 0, 10, std::nullopt},
      // Content-Range: bytes 96-99/*, short of the window because the file
      // ends there: the same version, not a file grown shorter.
      {"unknown length, ending at the version's end", {100, false}, {4, std::nullopt, Time::None}, 96, 10,
       std::nullopt},
      {"unknown length, ending before the version does", {100, false}, {3, std::nullopt, Time::None}, 50, 10, 53},
      {"unknown length, bytes past the version's end", {100, false}, {10, std::nullopt, Time::None}, 96, 10, 106},
      {"past the end, as the version is", {100}, {0, 100, Time::None, nullptr, true}, 100, 10, std::nullopt},
      {"past the end, new length", {100}, {0, 90, Time::None, nullptr, true}, 100, 10, 90},
      {"past the end inside the version", {100}, {0, 30, Time::None, nullptr, true}, 40, 10, 30},
      {"past the end inside the version, no length", {100}, {0, std::nullopt, Time::None, nullptr, true}, 40, 10,
       40},
      {"refused: the server no longer has the version asked for", {100, true, Time::Monday, "\"v1\""},
       {0, std::nullopt, Time::None, nullptr, false, true}, 0, 10, 100, false, false, true},
      {"nothing asked", {100}, {0, std::nullopt, Time::None}, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const client::RangeAnswer given = c.answer.make();
    const client::VersionStamp noted{std::nullopt, time_of(c.opened.last_modified), tag(c.opened.etag)};
    auto change =
        version_change(OpenedVersion{c.opened.size, c.opened.noted ? &noted : nullptr}, given, c.offset, c.size);
    ASSERT_EQ(change.has_value(), c.new_size.has_value());
    if (!change) continue;
    EXPECT_EQ(change->size, *c.new_size);
    EXPECT_EQ(change->size_changed, *c.new_size != c.opened.size);
    EXPECT_EQ(change->time_changed, c.time_changed);
    EXPECT_EQ(change->etag_changed, c.etag_changed);
    EXPECT_EQ(change->refused, c.refused);
    EXPECT_EQ(change->last_modified, given.stamp.last_modified);
  }
}

}  // namespace
}  // namespace dravik::filesystem
