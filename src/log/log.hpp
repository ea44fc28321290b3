// The process-wide logger.
//
// Every record is one line on standard error:
//   [2026-12-21T23:50:00Z INFO  dravik::config] message
// written with a single write(2), so lines from different threads never
// interleave. A filter, read once from DRAVIK_LOG, decides per module path
// which levels pass; DRAVIK_LOG_STYLE (auto, always, never) decides colour.
// This is the only global mutable state of the program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace dravik::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Module paths of the program's parts.
inline constexpr std::string_view kMain = "dravik";
inline constexpr std::string_view kConfig = "dravik::config";
inline constexpr std::string_view kClient = "dravik::client";
inline constexpr std::string_view kFilesystem = "dravik::filesystem";

// The environment variables the logger reads.
inline constexpr const char* kFilterVariable = "DRAVIK_LOG";
inline constexpr const char* kStyleVariable = "DRAVIK_LOG_STYLE";

// "level" or "path=level" entries separated by ","; the longest matching
// module path wins, a bare level sets the default (info when unset).
class Filter {
 public:
  Filter() = default;
  static Filter parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  Level level_for(std::string_view target) const;

  Level default_level_ = Level::Info;
  std::vector<std::pair<std::string, Level>> paths_;
};

enum class ColourStyle { Auto, Always, Never };

ColourStyle parse_style(const char* value);
// Under Auto, colour needs a terminal, a TERM that is set and not "dumb",
// and no NO_COLOR.
bool colour_in_effect(ColourStyle style, bool stderr_is_terminal, const char* term, bool no_color_set);

// One whole record, line feed included.
std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, bool colour);

// Installs the logger from the environment. Called once, before anything
// is logged; records written before are dropped. A filter text given (-d
// gives "debug") takes the place of DRAVIK_LOG's.
void install(std::optional<std::string_view> filter_text = std::nullopt);
// Installs a given filter and colour decision (tests).
void install(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// A text as log lines show it: in double quotes, with double quotes,
// backslashes and control characters escaped by a backslash. Bytes that
// are not UTF-8 show as \x.. escapes.
std::string quoted(std::string_view text);

// The same rendering, made only when a log line that shows it is written:
// an argument of a line the filter drops is then just this view, where
// quoted() would have built the text anyway. `quotes` false leaves out the
// enclosing double quotes, for lines that put their own around a path.
struct QuotedText {
  std::string_view text;
  bool quotes = true;
};
constexpr QuotedText lazily_quoted(std::string_view text) { return {text, true}; }
constexpr QuotedText lazily_escaped(std::string_view text) { return {text, false}; }
void append_quoted(std::string& out, const QuotedText& text);

// An optional value as log lines show it: None, or Some(value).
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}

}  // namespace dravik::log

template <>
struct fmt::formatter<dravik::log::QuotedText> : fmt::formatter<std::string_view> {
  auto format(const dravik::log::QuotedText& text, fmt::format_context& context) const {
    std::string out;
    dravik::log::append_quoted(out, text);
    return fmt::formatter<std::string_view>::format(out, context);
  }
};
