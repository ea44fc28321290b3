// How fast a large directory listing is read: a body of 100,000 entries
// shaped like nginx's JSON autoindex, parsed several times, and the
// RFC 2822 reader on the entries' modification times. Prints figures only.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/listing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100000;
constexpr int kRounds = 10;

// Builds the text from the entry index alone, so two runs parse identical bytes. Each tenth entry
// is a directory and carries no size member, so the parser meets both shapes.
std::string make_listing() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string body = "[\n";
  // The longest entry takes 102 bytes with its separator, so 110 per entry covers the whole body
  // and appending does not reallocate. Longer names or further members need a larger figure to
  // keep this so.
  body.reserve(static_cast<std::size_t>(kEntries) * 110);
  // Consecutive days from Tue, 02 Jun 2020, so every weekday matches.
  const std::int64_t first_day = 18415;  // days from 1970-01-01 to 2020-06-02
  for (int i = 0; i < kEntries; ++i) {
    const std::int64_t days = first_day + i % 3000;
    // Civil date from days (the inverse of the usual days-from-civil).
    const std::int64_t z = days + 719468;
    // An era is a 400-year block of 146097 days, and years here begin in March, which puts the
    // leap day at a year's end. For i = 0, z is 737883, era 5, doe 7398, yoe 20, doy 93 and mp 3,
    // which gives day 2, month 6, year 2020.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const bool directory = i % 10 == 0;
    body += fmt::format(
        "{}{{ \"name\":\"{}-{:06}{}\", \"type\":\"{}\", \"mtime\":\"{}, {:02} {} {} {:02}:{:02}:{:02} GMT\"",
        i == 0 ? "" : ",\n", directory ? "dir" : "file", i, directory ? "" : ".bin", directory ? "directory" : "file",
        kDays[(days + 4) % 7], day, kMonths[month - 1], year, i % 24, i % 60, (i * 7) % 60);
    if (!directory) body += fmt::format(", \"size\":{}", 12345 + i * 31);
    body += " }";
  }
  body += "\n]\n";
  return body;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const std::string body = make_listing();
  fmt::print("listing: {} entries, {:.1f} MiB\n", kEntries, static_cast<double>(body.size()) / (1 << 20));

  std::vector<double> times;
  std::vector<dravik::client::RemoteEntry> entries;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    auto result = dravik::client::parse_listing(body);
    // The clock is read before the result is checked or moved, so freeing the previous round's
    // entries at the assignment below is not timed.
    times.push_back(seconds_since(start));
    if (!result) {
      fmt::print("parse failed: {}\n", result.error().message);
      return 1;
    }
    entries = std::move(*result);
  }
  std::sort(times.begin(), times.end());
  // With ten rounds this picks index 5, the sixth fastest, and does not average the middle two.
  const double median = times[times.size() / 2];
  fmt::print("parse_listing: {} rounds, best {:.2f} ms, median {:.2f} ms per parse\n", kRounds, times.front() * 1e3,
             median * 1e3);
  fmt::print("parse_listing: {:.0f} entries/s, {:.0f} MiB/s (median)\n", kEntries / median,
             static_cast<double>(body.size()) / (1 << 20) / median);

  // Every entry's time, several times over; the sum keeps the calls alive.
  constexpr int kDateRounds = 10;
  std::int64_t checksum = 0;
  std::size_t calls = 0;
  std::size_t at_epoch = 0;
  const auto start = Clock::now();
  for (int round = 0; round < kDateRounds; ++round) {
    for (const auto& entry : entries) {
      const auto since_epoch = entry.parse_rfc2822().time_since_epoch();
      checksum += std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
      // A time of exactly zero is what the figures call unparsable. The generated dates run from
      // June 2020 to August 2028, so no correct result is zero here.
      at_epoch += since_epoch.count() == 0 ? 1 : 0;
      ++calls;
    }
  }
  const double elapsed = seconds_since(start);
  fmt::print("parse_rfc2822: {} calls in {:.2f} ms, {:.0f} calls/s ({} unparsable, checksum {})\n", calls,
             elapsed * 1e3, static_cast<double>(calls) / elapsed, at_epoch, checksum);
  return 0;
}
