/*
 * Pins down, table by table, the exact text of a log record and the rules for whether it is
 * enabled and coloured, then the text helpers for quoting, UTF-8 checking and ASCII lower-casing.
 * Time, terminal state and settings are passed in as plain arguments, so no clock or environment
 * is consulted here. Filter text is parsed first and then asked about a level and target, and a
 * style is parsed before being weighed against the terminal. The tests share only constants, so
 * they can run in any order. The quoting and UTF-8 tables have to agree on which bytes are well
 * formed.
 */
#include "log/log.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log/text.hpp"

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
  // The level is padded to five characters so that targets line up: INFO and WARN get one extra
  // space, ERROR none. A line break inside a message is followed by four spaces, so "one\ntwo"
  // continues as "    two" and cannot be taken for a new record.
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
  // Compared as a whole to fix where colour stops: both brackets and the level are reset straight
  // after themselves, leaving time, target and message in the terminal's own colour.
  EXPECT_EQ(format_record(kWhen, Level::Error, kMain, "boom", true),
            "\x1b[90m[\x1b[0m2026-12-21T23:50:07Z \x1b[1;31mERROR\x1b[0m dravik\x1b[90m]\x1b[0m boom\n");
  // The trailing space in "WARN " and "INFO " is part of the match, so the padding must come
  // before the reset. TRACE has the same colour code as the brackets, so the code is only telling
  // together with the word.
  const std::pair<Level, std::string> colours[] = {
      {Level::Warn, "\x1b[33mWARN "}, {Level::Info, "\x1b[32mINFO "},
      {Level::Debug, "\x1b[37mDEBUG"}, {Level::Trace, "\x1b[90mTRACE"}};
  for (const auto& [level, coloured] : colours) {
    EXPECT_NE(format_record(kWhen, level, kMain, "m", true).find(coloured), std::string::npos) << coloured;
  }
  // Without colour not even a reset may remain, or redirected logs would contain escape bytes.
  EXPECT_EQ(format_record(kWhen, Level::Info, kMain, "m", false).find('\x1b'), std::string::npos);
}

TEST(LogFilter, LongestMatchingPathWins) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // A record passes when its level is no more verbose than the one set for its target. With
  // "warn,dravik::filesystem=debug", Info passes for the filesystem, where the longer path
  // applies, but not for config, which falls back to warn. The dravik and dravik::client pair
  // appears in both orders because length decides, not position.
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
  // A null style or term stands for a variable that is not set.
  struct Case {
    const char* style;
    bool terminal;
    const char* term;
    bool no_color;
    bool colour;
  };
  // From the third row to the sixth, one condition at a time is spoilt, and that alone must turn
  // auto off. The "always" row spoils all of them and still expects colour.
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
      {"del\x7f", "\"del\\u{7f}\""},
      {"c1\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\"c1\\u{80}\\u{85}\\u{9b}\\u{9f}\""},
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", "\"bad\\xff\""},
      // Every byte that starts no well-formed sequence is escaped on its
      // own, whatever follows it.
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"\xf8\x80\x80", "\"\\xf8\\x80\\x80\""},
      {"\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
      {"\xfe\xff", "\"\\xfe\\xff\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xc1\xbf", "\"\\xc1\\xbf\""},
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
      // Overlong forms just below each length's smallest code point.
      {"\xe0\x9f\xbf", "\"\\xe0\\x9f\\xbf\""},
      {"\xe0\x90\x80", "\"\\xe0\\x90\\x80\""},
      {"\xf0\x8f\xbf\xbf", "\"\\xf0\\x8f\\xbf\\xbf\""},
      {"\xf0\x80\x80\xaf", "\"\\xf0\\x80\\x80\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\x80x", "\"\\x80x\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xe2\x82x", "\"\\xe2\\x82x\""},
  };
  // Qualifying the name turns off argument-dependent lookup, which could otherwise bring in
  // std::quoted for a std::string.
  for (const auto& [text, expected] : cases) EXPECT_EQ(log::quoted(text), expected);
  EXPECT_EQ(optional_text(std::optional<int>()), "None");
  EXPECT_EQ(optional_text(std::optional<int>(404)), "Some(404)");
}

TEST(Utf8Check, FindsTheFirstByteThatStartsNoSequence) {
  // The offset is where the broken sequence starts, not the byte that breaks it: \xe1\x80\x7f
  // gives 0 although the third byte is at fault. In \xc3\xa9\xed\xb0\x80 the first two bytes form
  // a character, so the surrogate after it is reported at 2.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\xed\x9f\xbf\xee\x80\x80", std::nullopt},  // U+D7FF and U+E000, around the surrogates
      {"ab\xff", 2},
      {"a\xf8\x80\x80", 1},
      {"a\xc3", 1},
      {"\xc3\xa9\xed\xb0\x80", 2},
      {"\xf4\x90\x80\x80", 0},
      // Each lead byte's limits: the smallest and largest code point of a
      // length, and the forms just outside them.
      {"\xc2\x80\xdf\xbf", std::nullopt},                  // U+0080, U+07FF
      {"a\xc1\xbf", 1},                                    // overlong U+007F
      {"\xe0\xa0\x80\xef\xbf\xbf", std::nullopt},          // U+0800, U+FFFF
      {"a\xe0\x9f\xbf", 1},                                // overlong U+07FF
      {"a\xe0\x90\x80", 1},
      {"a\xe0\x80\x80", 1},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", std::nullopt},  // U+10000, U+10FFFF
      {"a\xf0\x8f\xbf\xbf", 1},                            // overlong U+FFFF
      {"a\xf4\x90\x80\x80", 1},                            // U+110000
      {"a\xed\xa0\x80", 1},                                // U+D800
      {"a\xed\xbf\xbf", 1},                                // U+DFFF
      {"\xe1\x80\x7f", 0},                                 // a third byte that continues nothing
      {"\xe1\xc0\x80", 0},
  };
  for (const auto& [text, offset] : cases) EXPECT_EQ(first_invalid_utf8(text), offset) << quoted(text);
}

TEST(AsciiLowerCase, FoldsOnlyAsciiLetters) {
  // The characters @, [ and ` sit directly beside the letter ranges in ASCII, so a range check
  // that is off by one would change them.
  EXPECT_EQ(ascii_lower("MountPoint-Z@[`az"), "mountpoint-z@[`az");
  // The bytes of a capital E acute stay as they are; only the T between the two accented letters
  // is folded.
  EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

}  // namespace
}  // namespace dravik::log
