#include "log/log.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace dravik::log {
namespace {

using namespace std::chrono;

// 2026-12-21T23:50:07Z, with a fraction that the record must drop.
const system_clock::time_point kWhen = system_clock::time_point(seconds(1797897007)) + milliseconds(640);

TEST(LogRecord, PlainLineHasTimeLevelTargetAndMessage) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string expected;
  };
  const Case cases[] = {
      {Level::Info, kConfig, "Starting dravik 1.0.0", "[2026-12-21T23:50:07Z INFO  dravik::config] Starting dravik 1.0.0\n"},
      {Level::Warn, kFilesystem, "w", "[2026-12-21T23:50:07Z WARN  dravik::filesystem] w\n"},
      {Level::Error, kMain, "e", "[2026-12-21T23:50:07Z ERROR dravik] e\n"},
      {Level::Debug, kClient, "d", "[2026-12-21T23:50:07Z DEBUG dravik::client] d\n"},
      {Level::Trace, kClient, "t", "[2026-12-21T23:50:07Z TRACE dravik::client] t\n"},
      {Level::Info, kMain, "one\ntwo\nthree", "[2026-12-21T23:50:07Z INFO  dravik] one\n    two\n    three\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(kWhen, c.level, c.target, c.message, false), c.expected) << c.message;
  }
}

TEST(LogRecord, ColourDrawsBracketsBrightBlackAndLevelInItsColour) {
  EXPECT_EQ(format_record(kWhen, Level::Error, kMain, "boom", true),
            "\x1b[90m[\x1b[0m2026-12-21T23:50:07Z \x1b[1;31mERROR\x1b[0m dravik\x1b[90m]\x1b[0m boom\n");
  const std::pair<Level, std::string> colours[] = {
      {Level::Warn, "\x1b[33mWARN "}, {Level::Info, "\x1b[32mINFO "},
      {Level::Debug, "\x1b[37mDEBUG"}, {Level::Trace, "\x1b[90mTRACE"}};
  for (const auto& [level, coloured] : colours) {
    EXPECT_NE(format_record(kWhen, level, kMain, "m", true).find(coloured), std::string::npos) << coloured;
  }
  EXPECT_EQ(format_record(kWhen, Level::Info, kMain, "m", false).find('\x1b'), std::string::npos);
}

TEST(LogFilter, LongestMatchingPathWins) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      // Unset or empty: info.
      {"", Level::Info, kMain, true},
      {"", Level::Debug, kFilesystem, false},
      {"", Level::Trace, kClient, false},
      {"debug", Level::Debug, kFilesystem, true},
      {"debug", Level::Debug, kClient, true},
      {"debug", Level::Trace, kClient, false},
      {"error", Level::Warn, kMain, false},
      {"error", Level::Error, kConfig, true},
      {"warn,dravik::filesystem=debug", Level::Info, kConfig, false},
      {"warn,dravik::filesystem=debug", Level::Warn, kConfig, true},
      {"warn,dravik::filesystem=debug", Level::Debug, kFilesystem, true},
      {"warn,dravik::filesystem=debug", Level::Info, kFilesystem, true},
      {"warn,dravik::filesystem=debug", Level::Trace, kFilesystem, false},
      // A path covers the paths below it, not names that merely share a prefix.
      {"dravik=error", Level::Warn, kClient, false},
      {"dravik=error,dravik::client=trace", Level::Trace, kClient, true},
      {"dravik::client=trace,dravik=error", Level::Trace, kClient, true},
      {"dravik::client=trace,dravik=error", Level::Info, kConfig, false},
      {"dravik::c=trace", Level::Debug, kClient, false},
      {"DEBUG", Level::Debug, kMain, true},
      {"nonsense,info", Level::Info, kMain, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.enabled)
        << "filter '" << c.filter << "' target " << c.target << " level " << static_cast<int>(c.level);
  }
}

TEST(LogColour, AutoNeedsTerminalTermAndNoNoColor) {
  struct Case {
    const char* style;
    bool terminal;
    const char* term;
    bool no_color;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, true, "xterm", false, true},
      {"auto", true, "xterm", false, true},
      {"auto", false, "xterm", false, false},  // redirected to a file
      {"auto", true, nullptr, false, false},
      {"auto", true, "dumb", false, false},
      {"auto", true, "xterm", true, false},
      {"always", false, nullptr, true, true},
      {"never", true, "xterm", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_in_effect(parse_style(c.style), c.terminal, c.term, c.no_color), c.colour)
        << (c.style ? c.style : "(unset)") << " terminal=" << c.terminal << " term=" << (c.term ? c.term : "(unset)");
  }
}

TEST(LogQuoting, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"docs", "\"docs\""},
      {"a \"b\" c", "\"a \\\"b\\\" c\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"esc\x1b", "\"esc\\u{1b}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(log::quoted(text), expected);
  EXPECT_EQ(optional_text(std::optional<int>()), "None");
  EXPECT_EQ(optional_text(std::optional<int>(404)), "Some(404)");
}

}  // namespace
}  // namespace dravik::log
