// Matching expected messages whose details belong to a library (a parser's
// wording, a column): "*" stands for any run of characters, "#" for one or
// more digits; everything else stands for itself.
#pragma once

#include <string_view>

namespace dravik::testing {

inline bool matches(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  char first = pattern.front();
  std::string_view rest = pattern.substr(1);
  if (first == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches(text.substr(skip), rest)) return true;
    }
    return false;
  }
  if (first == '#') {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    for (std::size_t take = digits; take >= 1; --take) {
      if (matches(text.substr(take), rest)) return true;
    }
    return false;
  }
  return !text.empty() && text.front() == first && matches(text.substr(1), rest);
}

}  // namespace dravik::testing
