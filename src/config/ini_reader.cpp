// INI through inih. inih reports keys with their section but says nothing
// about section headers or continuation lines, so the lines it is fed are
// classified here by inih's own rules: a key counts only while no section
// header has been read (an empty "[]" header included), and an indented
// continuation line extends the previous value instead of replacing it.
#include <cstring>

#include <ini.h>

#include "config/readers.hpp"
#include "config/text.hpp"

namespace dravik::config {

namespace {

enum class LineKind { Blank, Comment, Continuation, Section, Pair, Invalid };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

struct IniState {
  std::string_view rest;        // text not yet handed to inih
  std::size_t line_number = 0;  // of the line last handed to inih
  LineKind line_kind = LineKind::Blank;
  bool after_pair = false;  // inih's "previous name" is set
  bool in_section = false;
  std::optional<std::string> last_key;  // the top-level key a continuation extends
  std::size_t too_long_line = 0;        // line number of a line inih's buffer cannot hold
  std::size_t line_limit = 0;           // the longest line inih's buffer holds, line feed excluded
  KeyTable table;
};

LineKind classify(std::string_view line, bool first_line, bool after_pair) {
  std::size_t start = 0;
  if (first_line && line.starts_with("\xEF\xBB\xBF")) start = 3;
  while (start < line.size() && is_space(line[start])) ++start;
  std::size_t end = line.size();
  while (end > start && is_space(line[end - 1])) --end;
  if (start == end) return LineKind::Blank;
  char first = line[start];
  if (first == ';' || first == '#') return LineKind::Comment;
  if (after_pair && start > 0) return LineKind::Continuation;
  if (first == '[') {
    // inih looks for "]" before any inline comment (";" after whitespace).
    for (std::size_t i = start + 1; i < end; ++i) {
      if (line[i] == ']') return LineKind::Section;
      if (line[i] == ';' && is_space(line[i - 1])) break;
    }
    return LineKind::Invalid;
  }
  for (std::size_t i = start; i < end; ++i) {
    if (line[i] == '=' || line[i] == ':') return LineKind::Pair;
    if (line[i] == ';' && i > start && is_space(line[i - 1])) break;
  }
  return LineKind::Invalid;
}

// fgets for inih over the text in memory, one whole line per call.
char* next_line(char* buffer, int size, void* user) {
  auto& state = *static_cast<IniState*>(user);
  if (state.rest.empty() || state.too_long_line != 0) return nullptr;
  std::size_t newline = state.rest.find('\n');
  std::size_t length = newline == std::string_view::npos ? state.rest.size() : newline + 1;
  ++state.line_number;
  state.line_limit = size < 2 ? 0 : static_cast<std::size_t>(size - 2);
  if (length - (newline == std::string_view::npos ? 0 : 1) > state.line_limit) {
    // inih would read the rest of this line as a line of its own.
    state.too_long_line = state.line_number;
    return nullptr;
  }
  std::string_view line = state.rest.substr(0, length);
  std::memcpy(buffer, line.data(), length);
  buffer[length] = '\0';
  state.rest.remove_prefix(length);

  state.line_kind = classify(line, state.line_number == 1, state.after_pair);
  if (state.line_kind == LineKind::Section) {
    state.in_section = true;
    state.after_pair = false;
  } else if (state.line_kind == LineKind::Pair) {
    state.after_pair = true;
  }
  return buffer;
}

int on_value(void* user, const char*, const char* name, const char* value) {
  auto& state = *static_cast<IniState*>(user);
  if (state.in_section) return 1;
  if (state.line_kind == LineKind::Continuation) {
    if (state.last_key) {
      std::optional<std::string>& previous = state.table[*state.last_key];
      previous = previous.value_or("") + "\n" + value;
    }
    return 1;
  }
  state.last_key = lower_key(name);
  state.table.insert_or_assign(*state.last_key, std::string(value));
  return 1;
}

}  // namespace

ReadResult read_ini(std::string_view text) {
  IniState state;
  state.rest = text;
  int error_line = ini_parse_stream(next_line, &state, on_value, &state);
  if (error_line != 0 && (state.too_long_line == 0 || error_line < static_cast<int>(state.too_long_line))) {
    if (error_line < 0) return std::unexpected(ReadError{ReadError::Kind::Syntax, "the INI reader failed"});
    return std::unexpected(
        ReadError{ReadError::Kind::Syntax,
                  "Expected a section header, a `name = value` pair or a comment at line " + std::to_string(error_line),
                  static_cast<std::size_t>(error_line)});
  }
  if (state.too_long_line != 0) {
    return std::unexpected(ReadError{ReadError::Kind::Syntax, "Line longer than the INI reader's limit of " +
                                                                  std::to_string(state.line_limit) + " bytes at line " +
                                                                  std::to_string(state.too_long_line)});
  }
  return std::move(state.table);
}

}  // namespace dravik::config
