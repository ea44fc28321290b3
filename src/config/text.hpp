// Text helpers of the configuration readers: UTF-8 validation (the
// program's one check, from src/log) and the line/column of a byte offset
// for syntax-error messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "log/text.hpp"

namespace dravik::config {

using log::first_invalid_utf8;

// 1-based line and column of a byte offset; columns count characters.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};
TextPosition position_at(std::string_view text, std::size_t offset);

// " at line L, column C", the suffix of the readers' syntax errors.
std::string position_suffix(std::size_t line, std::size_t column);

}  // namespace dravik::config
