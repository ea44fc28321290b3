// What every configuration reader promises, whatever the UTF-8 text (the
// program checks that before any reader runs): a flat table of lower-cased
// keys, or an error whose position lies inside the text. Exceptions never
// leave a reader (one that did would end the process through
// std::terminate, a finding).
#pragma once

#include <algorithm>

#include "config/key_table.hpp"
#include "config/readers.hpp"
#include "config/text.hpp"
#include "driver.hpp"

namespace dravik::fuzz {

// What the readers are given: text that is UTF-8 throughout.
inline bool is_reader_input(std::string_view text) { return !config::first_invalid_utf8(text); }

inline void check_read_result(std::string_view text, const config::ReadResult& result) {
  if (result) {
    for (const auto& [key, value] : *result) check(config::lower_key(key) == key, "keys are lower-cased");
    return;
  }
  const config::ReadError& error = result.error();
  check(!error.message.empty(), "an error has a message");
  // A line feed at the very end opens one more (empty) line.
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (error.line) check(*error.line >= 1 && *error.line <= lines, "the error's line is inside the text");
  if (error.column) check(*error.column >= 1 && *error.column <= text.size() + 1, "the error's column is inside the text");
}

}  // namespace dravik::fuzz
