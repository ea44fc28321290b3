/*
 * Turns a byte offset into the line, column and message suffix of a syntax error; an offset past
 * the end counts as the end.
 */
#include "config/text.hpp"

#include <fmt/format.h>

namespace dravik::config {

TextPosition position_at(std::string_view text, std::size_t offset) {
  TextPosition position;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    // Continuation bytes (10xxxxxx) add no column: in "é=" offset 2 is column 2.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++position.column;
    }
  }
  return position;
}

std::string position_suffix(std::size_t line, std::size_t column) {
  return fmt::format(" at line {}, column {}", line, column);
}

}  // namespace dravik::config
