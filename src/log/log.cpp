/*
 * Filters log records by module path and level, formats them and writes them to stderr, and
 * escapes text for display inside them. install() builds one Logger from a filter and a colour
 * choice and publishes it through an atomic pointer. enabled() and write() load that pointer
 * without a lock, so until install() has run every record is dropped. The quoting functions at the
 * end stand apart from this state and work on their arguments alone.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "log/text.hpp"

namespace dravik::log {

namespace {

// Matches the whole word, ignoring case. Filter::parse relies on nullopt to tell a module path
// from a level.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A module path matches itself and the paths below it.
bool path_matches(std::string_view path, std::string_view target) {
  if (target.size() < path.size() || target.substr(0, path.size()) != path) return false;
  return target.size() == path.size() || target.substr(path.size(), 2) == "::";
}

// Names are padded to five columns so that the targets after them line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "     ";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[1;31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[37m";
    case Level::Trace: return "\x1b[90m";
    case Level::Off: break;
  }
  return "";
}

constexpr std::string_view kBracketColour = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

// Reached by any thread through `installed` with no lock, so it must not change or be freed once
// published.
struct Logger {
  Filter filter;
  bool colour = false;
};

// Set once by install() and never changed afterwards.
std::atomic<const Logger*> installed{nullptr};

// A write may take only part of the text, so the loop goes on from the first unwritten byte.
// Errors other than EINTR drop the rest of the record without a report.
void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// Entries that make no sense are skipped, not reported. For "warn,net::tcp=debug" the first entry
// has no '=' and sets the default level, and the second adds a path rule; of several bare levels
// the last one holds.
Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text again and the loop would not end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(entry)) {
        filter.default_level_ = *level;
      } else {
        // A bare module path admits everything from that module.
        filter.paths_.emplace_back(std::string(entry), Level::Trace);
      }
      continue;
    }
    std::string_view path = trim(entry.substr(0, equals));
    auto level = parse_level(trim(entry.substr(equals + 1)));
    if (path.empty() || !level) continue;
    filter.paths_.emplace_back(std::string(path), *level);
  }
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  Level level = default_level_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [path, path_level] : paths_) {
    // The longest matching path wins, and >= lets the later of two equal paths win. With
    // "a=warn,a::b=trace", target a::b::c gets Trace, a::x gets Warn, and a target outside a gets
    // the default.
    if (path_matches(path, target) && (!found || path.size() >= best)) {
      best = path.size();
      level = path_level;
      found = true;
    }
  }
  return level;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // A larger enumerator value means a more verbose level. Off is ruled out first, since as a
  // record's level it would otherwise pass a filter that is itself Off.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(level_for(target));
}

ColourStyle parse_style(const char* value) {
  if (value == nullptr) return ColourStyle::Auto;
  std::string_view text(value);
  if (text == "always") return ColourStyle::Always;
  if (text == "never") return ColourStyle::Never;
  return ColourStyle::Auto;
}

// Always wins even over NO_COLOR; only Auto looks at the terminal and the environment.
bool colour_in_effect(ColourStyle style, bool stderr_is_terminal, const char* term, bool no_color_set) {
  switch (style) {
    case ColourStyle::Always: return true;
    case ColourStyle::Never: return false;
    case ColourStyle::Auto: break;
  }
  return stderr_is_terminal && term != nullptr && std::string_view(term) != "dumb" && !no_color_set;
}

std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, bool colour) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  std::string record;
  // Without colour the fixed parts take 31 bytes: 20 of stamp, 5 of level, 6 of brackets, spaces
  // and newline. Colour codes or continuation indents can exceed the 48, and the string then
  // grows.
  record.reserve(message.size() + target.size() + 48);
  if (colour) record += kBracketColour;
  record += '[';
  if (colour) record += kReset;
  record += stamp;
  record += ' ';
  if (colour) record += level_colour(level);
  record += level_name(level);
  if (colour) record += kReset;
  record += ' ';
  record += target;
  if (colour) record += kBracketColour;
  record += ']';
  if (colour) record += kReset;
  record += ' ';
  // Continuation lines are indented so that a record stays recognisable.
  for (char c : message) {
    record += c;
    if (c == '\n') record += "    ";
  }
  record += '\n';
  return record;
}

void install(Filter filter, bool colour) {
  // Installed once; a later call leaks nothing because it is refused.
  auto logger = std::make_unique<Logger>(Logger{std::move(filter), colour});
  const Logger* expected = nullptr;
  // Only the winning call gives up ownership, which keeps its Logger alive for the life of the
  // process; a losing call's Logger is freed on return. The exchange pairs with the acquire loads,
  // so a reader that sees the pointer sees a complete Logger.
  if (installed.compare_exchange_strong(expected, logger.get())) logger.release();
}

void install(std::optional<std::string_view> filter_text) {
  if (!filter_text) {
    // The environment is consulted only when the caller gave no text. The view points into the
    // environment's own memory, which is enough because parse copies the paths it keeps.
    if (const char* variable = std::getenv(kFilterVariable)) filter_text = variable;
  }
  Filter filter = filter_text ? Filter::parse(*filter_text) : Filter();
  bool colour = colour_in_effect(parse_style(std::getenv(kStyleVariable)), ::isatty(STDERR_FILENO) == 1,
                                 std::getenv("TERM"), std::getenv("NO_COLOR") != nullptr);
  install(std::move(filter), colour);
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.enabled(level, target)) return;
  // The record goes out as one buffer, not piece by piece, as no lock keeps other threads' output
  // apart.
  write_all(format_record(std::chrono::system_clock::now(), level, target, message, logger->colour));
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, lazily_quoted(text));
  return out;
}

// Escapes apply whether or not the surrounding quotes are asked for.
void append_quoted(std::string& out, const QuotedText& quoted_text) {
  const std::string_view text = quoted_text.text;
  out.reserve(out.size() + text.size() + 2);
  if (quoted_text.quotes) out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // Copy a well-formed UTF-8 sequence whole; escape a byte that starts none.
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: a stray 0xff followed
      // by "a" gives \xffa.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // U+0080 to U+009F are control characters too (a terminal may take
    // U+009B for the start of an escape sequence).
    if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  if (quoted_text.quotes) out += '"';
}

}  // namespace dravik::log
