// The listing reader: a body either parses into entries or is rejected
// with a fault that names a line and column inside the body.
#include <algorithm>
#include <charconv>
#include <string>

#include "client/listing.hpp"
#include "driver.hpp"

namespace dravik::fuzz {

namespace {

// The number that ends `text` after `marker`, if the text ends that way.
std::optional<std::size_t> trailing_number(std::string_view& text, std::string_view marker) {
  std::size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(at + marker.size());
  std::size_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  text = text.substr(0, at);
  return value;
}

}  // namespace

void fuzz_one(std::string_view input) {
  auto entries = client::parse_listing(input);
  if (entries) {
    // Every entry is an element of the array, and an element takes at
    // least two bytes ("{}").
    check(entries->size() <= input.size() / 2, "more entries than the body can hold");
    return;
  }
  std::string_view message = entries.error().message;
  auto column = trailing_number(message, " column ");
  check(column.has_value(), "the fault names a column");
  auto line = trailing_number(message, " at line ");
  check(line.has_value(), "the fault names a line");
  check(!message.empty(), "the fault is named");
  const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  check(*line >= 1 && *line <= lines, "the line is inside the body");
  // The column may point just past the last byte (end of input).
  std::size_t line_start = 0;
  for (std::size_t current = 1; current < *line; ++current) line_start = input.find('\n', line_start) + 1;
  std::size_t line_end = input.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = input.size();
  check(*column >= 1 && *column <= line_end - line_start + 1, "the column is inside its line");
}

}  // namespace dravik::fuzz
