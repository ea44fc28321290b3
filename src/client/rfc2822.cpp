// RFC 2822 date-times, as servers write a listing entry's `mtime`.
//
// The reader follows the date-time grammar of RFC 2822 section 3.3 together
// with the obsolete forms of section 4.3, which is what lets real servers'
// output through: comments and folding white space between any two tokens,
// two- and three-digit years, white space around the ":" of the time.
// Everything the grammar does not allow is refused rather than guessed at;
// in particular a zone that names no offset (-0000, military letters, names
// such as "UTC" that the RFC does not list) makes the text unparsable, since
// any instant we made up for it would be wrong.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/listing.hpp"
#include "log/text.hpp"

namespace dravik::client {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to the given proleptic Gregorian date (negative
// before it). Month 1..12, day 1..31.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

constexpr bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// 0 = Sunday .. 6 = Saturday; 1970-01-01 was a Thursday.
constexpr int weekday_of(std::int64_t days_since_epoch) {
  const std::int64_t remainder = (days_since_epoch + 4) % 7;
  return static_cast<int>(remainder < 0 ? remainder + 7 : remainder);
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_case) {
  return text.size() == lower_case.size() && log::starts_with_ignoring_case(text, lower_case);
}

constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};

struct ZoneName {
  std::string_view name;
  int offset_hours;
};
// The zone names RFC 2822 gives an offset for. Military single letters are
// left out on purpose: the RFC itself says their meaning was botched in
// RFC 822 and that they must be taken as -0000, i.e. no known offset.
constexpr std::array<ZoneName, 10> kZoneNames{{{"ut", 0},
                                               {"gmt", 0},
                                               {"edt", -4},
                                               {"est", -5},
                                               {"cdt", -5},
                                               {"cst", -6},
                                               {"mdt", -6},
                                               {"mst", -7},
                                               {"pdt", -7},
                                               {"pst", -8}}};

// A cursor over the text with the lexical pieces of the grammar.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return position_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[position_]; }

  bool consume(char c) {
    if (peek() != c) return false;
    ++position_;
    return true;
  }

  // A separator with optional CFWS on either side ("Tue , 02", "14 : 05").
  bool separator(char c) {
    skip_cfws();
    if (!consume(c)) return false;
    skip_cfws();
    return true;
  }

  // Skips CFWS (white space, folded line breaks and comments). Returns
  // whether anything was skipped; a malformed comment marks the scanner as
  // failed.
  bool skip_cfws() {
    const std::size_t start = position_;
    while (!failed_) {
      if (skip_fws()) continue;
      if (peek() == '(') {
        skip_comment();
        continue;
      }
      break;
    }
    return position_ != start;
  }

  bool failed() const { return failed_; }

  // A run of ASCII letters (possibly empty).
  std::string_view letters() {
    const std::size_t start = position_;
    while (!at_end() && is_letter(text_[position_])) ++position_;
    return text_.substr(start, position_ - start);
  }

  struct Number {
    int value;
    std::size_t digits;
  };
  // A run of digits of a length within [min_digits, max_digits]; nothing
  // when the run is shorter or longer.
  std::optional<Number> number(std::size_t min_digits, std::size_t max_digits) {
    const std::size_t start = position_;
    int value = 0;
    while (!at_end() && is_digit(text_[position_])) {
      if (position_ - start == max_digits) return std::nullopt;
      value = value * 10 + (text_[position_] - '0');
      ++position_;
    }
    if (position_ - start < min_digits) return std::nullopt;
    return Number{value, position_ - start};
  }

 private:
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_wsp(char c) { return c == ' ' || c == '\t'; }

  // FWS, including the obsolete form: white space, and CRLF only where
  // white space follows it (a line break without that is not a fold).
  bool skip_fws() {
    const std::size_t start = position_;
    for (;;) {
      if (!at_end() && is_wsp(text_[position_])) {
        ++position_;
      } else if (text_.substr(position_, 2) == "\r\n" && position_ + 2 < text_.size() && is_wsp(text_[position_ + 2])) {
        position_ += 3;
      } else {
        break;
      }
    }
    return position_ != start;
  }

  // "(" *([FWS] ccontent) [FWS] ")", comments nest; the obsolete quoted
  // pair allows any ASCII byte after the backslash.
  void skip_comment() {
    int depth = 0;
    do {
      if (skip_fws()) continue;
      if (at_end()) {
        failed_ = true;
        return;
      }
      const auto c = static_cast<unsigned char>(text_[position_]);
      if (c == '(') {
        ++depth;
        ++position_;
      } else if (c == ')') {
        --depth;
        ++position_;
      } else if (c == '\\') {
        if (position_ + 1 >= text_.size() || static_cast<unsigned char>(text_[position_ + 1]) > 127) {
          failed_ = true;
          return;
        }
        position_ += 2;
      } else if (c == '\r' || c == '\n' || c == 0 || c > 127) {
        // Only a fold may break a line, and comments are ASCII.
        failed_ = true;
        return;
      } else {
        ++position_;
      }
    } while (depth > 0);
  }

  std::string_view text_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

template <std::size_t N>
std::optional<int> index_of_name(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (equals_ignoring_case(word, names[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The zone's offset from UTC in seconds, or nothing for a zone that gives
// no offset or is malformed.
std::optional<std::int64_t> read_zone(Scanner& scanner) {
  const char sign = scanner.peek();
  if (sign == '+' || sign == '-') {
    scanner.consume(sign);
    const auto digits = scanner.number(4, 4);
    if (!digits) return std::nullopt;
    const int hours = digits->value / 100;
    const int minutes = digits->value % 100;
    if (minutes > 59) return std::nullopt;
    // -0000 says the local offset is unknown.
    if (sign == '-' && digits->value == 0) return std::nullopt;
    const std::int64_t offset = hours * 3600 + minutes * 60;
    return sign == '-' ? -offset : offset;
  }
  const std::string_view word = scanner.letters();
  for (const auto& zone : kZoneNames) {
    if (equals_ignoring_case(word, zone.name)) return std::int64_t{zone.offset_hours} * 3600;
  }
  return std::nullopt;
}

// Seconds since the epoch, or nothing.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  Scanner scanner(text);

  scanner.skip_cfws();
  std::optional<int> weekday;
  if (const std::string_view word = scanner.letters(); !word.empty()) {
    weekday = index_of_name(kDayNames, word);
    if (!weekday || !scanner.separator(',')) return std::nullopt;
  }

  const auto day_number = scanner.number(1, 2);
  if (!day_number) return std::nullopt;
  const int day = day_number->value;
  if (!scanner.skip_cfws()) return std::nullopt;

  const auto month_index = index_of_name(kMonthNames, scanner.letters());
  if (!month_index) return std::nullopt;
  if (!scanner.skip_cfws()) return std::nullopt;

  // Four digits is the modern form; two and three digits are the obsolete
  // ones, two-digit years pivoting at 50 and three-digit ones counted from
  // 1900.
  const auto year_number = scanner.number(2, 4);
  if (!year_number) return std::nullopt;
  std::int64_t year = year_number->value;
  if (year_number->digits == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_number->digits == 3) {
    year += 1900;
  }
  if (!scanner.skip_cfws()) return std::nullopt;

  const auto hour_number = scanner.number(2, 2);
  if (!hour_number) return std::nullopt;
  const int hour = hour_number->value;
  if (!scanner.separator(':')) return std::nullopt;
  const auto minute_number = scanner.number(2, 2);
  if (!minute_number) return std::nullopt;
  const int minute = minute_number->value;
  bool separated = scanner.skip_cfws();
  int second = 0;
  if (scanner.consume(':')) {
    scanner.skip_cfws();
    const auto value = scanner.number(2, 2);
    if (!value) return std::nullopt;
    second = value->value;
    separated = scanner.skip_cfws();
  }
  if (!separated) return std::nullopt;

  const auto offset = read_zone(scanner);
  if (!offset) return std::nullopt;
  scanner.skip_cfws();
  if (scanner.failed() || !scanner.at_end()) return std::nullopt;

  const auto month = static_cast<unsigned>(*month_index + 1);
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  const std::int64_t days = days_from_civil(year, month, static_cast<unsigned>(day));
  if (weekday && *weekday != weekday_of(days)) return std::nullopt;

  // A leap second (60) simply counts on into the next minute.
  return days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - *offset;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  using std::chrono::system_clock;

  const auto count = parse_seconds(text);
  if (!count) return std::nullopt;
  // system_clock counts nanoseconds in 64 bits (about 1677 to 2262); a
  // valid date outside that span has no time_point to become.
  constexpr auto kMax = duration_cast<seconds>(system_clock::duration::max()).count();
  constexpr auto kMin = duration_cast<seconds>(system_clock::duration::min()).count();
  if (*count > kMax || *count < kMin) return std::nullopt;
  return system_clock::time_point{seconds{*count}};
}

std::chrono::system_clock::time_point RemoteEntry::parse_rfc2822() const {
  // The caller makes a node either way; a missing or unreadable time shows
  // as the epoch, which is visibly "unknown" in a listing.
  if (!mtime) return {};
  return client::parse_rfc2822(*mtime).value_or(std::chrono::system_clock::time_point{});
}

}  // namespace dravik::client
