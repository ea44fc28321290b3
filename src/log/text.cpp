/*
 * Works on raw bytes, with no locale and no state shared between calls. The UTF-8 scan moves ahead
 * by the length the sequence decoder returns and stops at its first 0, while the string
 * lower-casing and the prefix match both rest on the header's single-character ascii_lower.
 */
#include "log/text.hpp"

#include <charconv>

namespace dravik::log {

// `at` must be below text.size(): the lead byte is read before any bounds check.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // Comes before any continuation byte is read: E2 82 at the end of a text needs three bytes, has
  // two, and yields 0.
  if (at + length > text.size()) return 0;
  // Only the second byte has a narrowed range, so ED A0 80 fails here because A0 is above 9F.
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(at + k) < 0x80 || byte(at + k) > 0xBF) return 0;
  }
  return length;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    // Adding a 0 to i would loop forever.
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

std::optional<std::uint64_t> unsigned_number(std::string_view text, int base, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first non-digit, so "4k" parses as 4 and is refused only
  // because end is not the text's end.
  if (error != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_case_prefix) {
  if (text.size() < lower_case_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_case_prefix.size(); ++i) {
    if (ascii_lower(text[i]) != lower_case_prefix[i]) return false;
  }
  return true;
}

}  // namespace dravik::log
