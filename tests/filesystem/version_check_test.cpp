// Whether a range answer is still of the opened version, as a table: the
// answer's status, complete length and Last-Modified against the version's
// size and first Last-Modified.
#include <gtest/gtest.h>

#include "filesystem/version_check.hpp"

namespace dravik::filesystem {
namespace {

constexpr const char* kMonday = "Mon, 21 Dec 2026 10:00:00 GMT";
constexpr const char* kTuesday = "Tue, 22 Dec 2026 10:00:00 GMT";

std::optional<std::string> text(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The rows hold plain values (a null text for none): GCC 12 misreads a
// table of optional strings as used uninitialised.
struct Answer {
  long status;
  std::size_t bytes;
  std::optional<std::uint64_t> complete;
  const char* last_modified;

  client::RangeAnswer make() const {
    return client::RangeAnswer{client::Bytes(bytes, 'x'), status, complete, text(last_modified)};
  }
};

struct Opened {
  std::uint64_t size;
  const char* last_modified;
};

Answer answer(long status, std::size_t bytes, std::optional<std::uint64_t> complete, const char* last_modified) {
  return Answer{status, bytes, complete, last_modified};
}

TEST(VersionChange, OfEachKindOfAnswer) {
  struct Case {
    const char* what;
    Opened opened;
    Answer answer;
    std::uint64_t offset;
    std::uint64_t size;
    std::optional<std::uint64_t> new_size;  // none: the same version
    bool time_changed = false;
  };
  const Case cases[] = {
      {"206, same length, same time", {100, kMonday}, answer(206, 10, 100, kMonday), 0, 10, std::nullopt},
      {"206, same length, no time yet", {100, nullptr}, answer(206, 10, 100, kMonday), 0, 10, std::nullopt},
      {"206, same length, answer without time", {100, kMonday}, answer(206, 10, 100, nullptr), 0, 10,
       std::nullopt},
      {"206, same length, other time", {100, kMonday}, answer(206, 10, 100, kTuesday), 0, 10, 100, true},
      {"206, longer", {100, kMonday}, answer(206, 10, 250, kMonday), 0, 10, 250},
      {"206, shorter, cut at its end", {100, nullptr}, answer(206, 5, 45, nullptr), 40, 10, 45},
      {"206 at the end, same length", {100, nullptr}, answer(206, 4, 100, nullptr), 96, 10, std::nullopt},
      {"206 of unknown length", {100, nullptr}, answer(206, 10, std::nullopt, nullptr), 0, 10,
       std::nullopt},
      // Content-Range: bytes 96-99/*, short of the window because the file
      // ends there: the same version, not a file grown shorter.
      {"206 of unknown length ending at the end", {100, nullptr}, answer(206, 4, std::nullopt, nullptr), 96, 10,
       std::nullopt},
      {"200, same length", {100, kMonday}, answer(200, 10, 100, kMonday), 0, 10, std::nullopt},
      {"200, other length", {100, kMonday}, answer(200, 10, 60, kMonday), 0, 10, 60},
      {"200, other time", {100, kMonday}, answer(200, 10, 100, kTuesday), 0, 10, 100, true},
      {"200 ending before the version does", {100, nullptr}, answer(200, 3, std::nullopt, nullptr), 50,
       10, 53},
      {"416 past the end", {100, nullptr}, answer(416, 0, 100, nullptr), 100, 10, std::nullopt},
      {"416 past the end, new length", {100, nullptr}, answer(416, 0, 90, nullptr), 100, 10, 90},
      {"416 inside the version", {100, nullptr}, answer(416, 0, 30, nullptr), 40, 10, 30},
      {"416 inside the version, no length", {100, nullptr}, answer(416, 0, std::nullopt, nullptr), 40, 10,
       40},
      {"nothing asked", {100, kMonday}, answer(0, 0, std::nullopt, nullptr), 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const client::RangeAnswer given = c.answer.make();
    auto change = version_change(OpenedVersion{c.opened.size, text(c.opened.last_modified)}, given, c.offset, c.size);
    ASSERT_EQ(change.has_value(), c.new_size.has_value());
    if (!change) continue;
    EXPECT_EQ(change->size, *c.new_size);
    EXPECT_EQ(change->size_changed, *c.new_size != c.opened.size);
    EXPECT_EQ(change->time_changed, c.time_changed);
    EXPECT_EQ(change->last_modified, given.last_modified);
  }
}

}  // namespace
}  // namespace dravik::filesystem
