// The RFC 2822 date parser: any text either parses or not; a time that
// parses, written back in the canonical form, parses to the same instant.
//
// What it proves: the canonical text is written by the C library (gmtime_r
// and strftime), not by the parser's own code, so the round trip checks the
// parser's calendar and zone arithmetic against an independent writer for
// every instant from 1900 to 9999. That a parsed time is a whole second is
// a smoke check of the result's type.
#include <ctime>

#include <chrono>

#include "client/listing.hpp"
#include "driver.hpp"

namespace dravik::fuzz {

void fuzz_one(std::string_view input) {
  auto parsed = client::parse_rfc2822(input);
  if (!parsed) return;
  using namespace std::chrono;
  const auto seconds = duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
  check(time_point<system_clock, std::chrono::seconds>(std::chrono::seconds(seconds)) == *parsed,
        "a parsed time is a whole second");
  // Four-digit years are the canonical form: 1900 up to 9999.
  constexpr std::int64_t kFirst = -2208988800;  // 1900-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < kFirst || seconds > kLast) return;
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm broken_down{};
  check(::gmtime_r(&when, &broken_down) != nullptr, "gmtime");
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &broken_down);
  check(length > 0, "strftime");
  auto again = client::parse_rfc2822(std::string_view(text, length));
  check(again.has_value(), "the canonical form of a parsed time parses");
  check(*again == *parsed, "the canonical form parses to the same instant");
}

}  // namespace dravik::fuzz
