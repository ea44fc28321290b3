// Quoting of texts for log lines: whatever the bytes, the result is one
// double-quoted UTF-8 text without a raw control character or an unescaped
// quote, so a name from a server can neither break a log line, nor forge
// one, nor send a terminal an escape sequence; and a text that is already
// printable UTF-8 is shown unchanged.
//
// What it proves: UTF-8 is judged here by a decoder of the target's own,
// which reads each sequence by the definition (the lead byte's high bits
// give the length, the code point is the payload bits, and it must need
// that length, avoid the surrogates and stay below U+110000), not with the
// program's validator, whose byte ranges quoting itself relies on. So an
// overlong form the validator lets through fails the first check, and a
// valid form it refuses fails the second.
#include <cstdint>
#include <optional>

#include "driver.hpp"
#include "log/log.hpp"

namespace dravik::fuzz {

namespace {

// The code point of the well-formed sequence at text[at] and its length,
// or nothing when the bytes there are not one.
struct Decoded {
  std::uint32_t code_point;
  std::size_t length;
};

std::optional<Decoded> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code_point = code_point << 6 | (next & 0x3F);
  }
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < kSmallest[length] || code_point > 0x10FFFF) return std::nullopt;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
  return Decoded{code_point, length};
}

// Nothing when the text is not UTF-8; otherwise whether it holds no
// control character (C0, DEL, C1), quote or backslash, so that quoting
// leaves it as it is.
std::optional<bool> printable_if_utf8(std::string_view text) {
  bool printable = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode(text, i);
    if (!decoded) return std::nullopt;
    const std::uint32_t c = decoded->code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\') printable = false;
    i += decoded->length;
  }
  return printable;
}

}  // namespace

void fuzz_one(std::string_view input) {
  const std::string out = log::quoted(input);
  check(out.size() >= 2 && out.front() == '"' && out.back() == '"', "the text is between double quotes");
  check(printable_if_utf8(out).has_value(), "the quoted text is UTF-8");
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    check(c >= 0x20 && c != 0x7f, "no raw control byte");
    // Nor a C1 control (U+0080 to U+009F) in its UTF-8 form.
    check(c != 0xc2 || static_cast<unsigned char>(out[i + 1]) > 0x9f, "no raw C1 control");
    if (c == '\\') {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    check(c != '"', "no unescaped double quote inside");
  }
  if (printable_if_utf8(input).value_or(false)) {
    check(out.substr(1, out.size() - 2) == input, "printable UTF-8 is shown unchanged");
  }
}

}  // namespace dravik::fuzz
