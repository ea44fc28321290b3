// Hjson, read by our own reader (there is no packaged one for C++).
//
// The whole format is read: a root object with or without braces (or any
// other root value), keys quoteless or quoted, strings quoteless (to the end
// of the line), in "double" or 'single' quotes with JSON escapes, or
// multiline between ''' with the opening column's indentation removed;
// comments after #, // and between /* */; commas optional between members
// and elements, trailing commas allowed; numbers, true, false and null;
// nested objects and arrays. A later duplicate key replaces the earlier
// value. Syntax errors name the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik::config::hjson {

struct Value {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // String: the text. Number: its text form (decimal digits for an integer
  // that fits 64 bits, otherwise the shortest text of the double).
  std::string text;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in document order
};

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr int kMaxDepth = 512;

struct ParseError {
  std::string text;  // the message with " at line L, column C"
  std::size_t line = 1;
  std::size_t column = 1;
};

std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace dravik::config::hjson
