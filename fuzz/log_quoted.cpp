// Quoting of texts for log lines: whatever the bytes, the result is one
// double-quoted UTF-8 text without a raw control character or an unescaped
// quote, so a name from a server can neither break a log line, nor forge
// one, nor send a terminal an escape sequence.
#include "driver.hpp"
#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::fuzz {

void fuzz_one(std::string_view input) {
  const std::string out = log::quoted(input);
  check(out.size() >= 2 && out.front() == '"' && out.back() == '"', "the text is between double quotes");
  check(!log::first_invalid_utf8(out), "the quoted text is UTF-8");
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
}

}  // namespace dravik::fuzz
