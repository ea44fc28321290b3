// The keys of a configuration file as the program checks them: an unknown
// key is ignored with a warning that names the key it probably meant, in
// every format, and refused from -o; umask written as a number is refused,
// since the format has read its digits in a base of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "dravik_run.hpp"

namespace dravik::testing {
namespace {

// Runs the program on small configuration files, or on -o alone, and judges it by exit status,
// standard output and the records parsed from its standard error. The rows of kFormats pair each
// file format with a writer, so one list of keys can be tried in all of them, each time in a fresh
// temporary directory. The runs pass --print-mountpoint, which makes the mountpoint that was read
// visible as output. The unknown-key tests compare the whole list of warnings, while the bad-value
// and umask tests look at the last record.
struct Format {
  // Names the settings file and the trace, and the umask test also compares it with "json" and
  // "ini" to choose how to build its document.
  std::string extension;
  // The document with these keys (values as the format writes text) and
  // the umask written as a number.
  std::string (*document)(const std::vector<std::pair<std::string, std::string>>& keys);
  // Empty means the format has no number to refuse, so the umask test then expects success. The
  // JSON text only has to be non-empty, because that test splices its own member into the object.
  std::string umask_number;
};

// Puts values between quotes without escaping, so a value holding a quote or a backslash would
// break the document.
std::string toml(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out;
  for (const auto& [key, value] : keys) out += fmt::format("{} = \"{}\"\n", key, value);
  return out;
}
// Ends in "}" with no newline after it; the umask test cuts off exactly that last character to add
// a member.
std::string json(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out = "{";
  // The size is 1 while only the opening brace is there, so the first member gets no comma before
  // it.
  for (const auto& [key, value] : keys) out += fmt::format("{}\"{}\": \"{}\"", out.size() > 1 ? ", " : "", key, value);
  return out + "}";
}
std::string yaml(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out;
  for (const auto& [key, value] : keys) out += fmt::format("{}: \"{}\"\n", key, value);
  return out;
}
// Writes values bare, so Hjson itself sees 5 as a number and false as a boolean, where the quoted
// formats give text.
std::string hjson(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out;
  for (const auto& [key, value] : keys) out += fmt::format("{}: {}\n", key, value);
  return out;
}
std::string ini(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out;
  for (const auto& [key, value] : keys) out += fmt::format("{} = {}\n", key, value);
  return out;
}

// The TOML and JSON numbers are the same value, 7 * 8 + 7 = 63: once parsed, nothing tells which
// digits were typed.
const Format kFormats[] = {
    {"toml", toml, "umask = 0o77\n"},   {"json", json, "{\"umask\": 63}"}, {"yaml", yaml, "umask: 022\n"},
    {"hjson", hjson, "umask: 22\n"}, {"ini", ini, ""},  // INI has no numbers: its 022 is text
};

// Keeps log order and drops other warnings, so unrelated ones cannot upset the exact comparisons
// in the tests.
std::vector<std::string> warnings(const std::vector<Record>& log) {
  std::vector<std::string> found;
  for (const Record& record : log) {
    if (record.level == "WARN" && record.message.starts_with("Unknown key")) found.push_back(record.message);
  }
  return found;
}

TEST(UnknownKeys, AreIgnoredWithAWarningAndTheKeyMeant) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.extension);
    TempDir dir;
    // The keys are out of order and one is in capitals, yet the warnings come sorted and in lower
    // case. "colour" is close to no known key, so its warning ends without a suggestion.
    write_file(dir.path() / ("settings." + format.extension),
               format.document({{"server", kNoServer},
                                {"mountpoint", kNoMountpoint},
                                {"mountpiont", "/elsewhere"},
                                {"stall_timout", "5"},
                                {"ALOW_OTHER", "false"},
                                {"colour", "red"}}));
    ProcessResult result = run_dravik({"--print-mountpoint", "-c", "settings." + format.extension}, dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(kNoMountpoint) + "\n");  // the right key, beside its typo
    // In the table's (sorted) order.
    EXPECT_EQ(warnings(records(result.err)),
              (std::vector<std::string>{"Unknown key \"alow_other\" in config is ignored. Did you mean `allow_other`?",
                                        "Unknown key \"colour\" in config is ignored.",
                                        "Unknown key \"mountpiont\" in config is ignored. Did you mean `mountpoint`?",
                                        "Unknown key \"stall_timout\" in config is ignored. Did you mean `stall_timeout`?"}))
        << result.err;
  }
}

// On a command line an unknown key is a mistake to fix before anything
// happens, as other FUSE programs have it: refused, with the key meant.
// Of the mount options FUSE programs take, ro changes nothing, debug is
// -d, and rw cannot be had.
TEST(UnknownKeys, FromTheCommandLineAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string problem;  // part of standard error; empty: none
  };
  const Case cases[] = {
      {"a typo", {"-o", "metadata_tll=5,uid=0"}, 1, "error: unknown key \"metadata_tll\" in -o. Did you mean `metadata_ttl`?\n"},
      {"a bare typo", {"-o", "alow_other"}, 1, "error: unknown key \"alow_other\" in -o. Did you mean `allow_other`?\n"},
      {"nothing close", {"-o", "uid=0", "-o", "colour=red"}, 1, "error: unknown key \"colour\" in -o\n"},
      {"rw", {"-o", "uid=0,rw"}, 1, "error: -o rw is refused: dravik mounts read-only\n"},
      {"ro", {"-o", "ro,uid=0"}, 0, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> arguments{"--print-mountpoint"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.insert(arguments.end(), {kNoServer, kNoMountpoint});
    ProcessResult result = run_dravik(arguments, dir.path());
    EXPECT_EQ(result.exit_status, c.status) << c.what << "\n" << result.err;
    if (c.problem.empty()) {
      EXPECT_EQ(result.out, std::string(kNoMountpoint) + "\n") << c.what;
      EXPECT_TRUE(warnings(records(result.err)).empty()) << c.what << "\n" << result.err;
    } else {
      EXPECT_TRUE(result.err.starts_with(c.problem)) << c.what << "\n" << result.err;
      EXPECT_EQ(result.out, "") << c.what;
    }
  }
}

// -d and -o debug log as DRAVIK_LOG=debug does, whatever it says.
TEST(DebugLog, ComesWithMinusDAndMinusODebug) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-d"}, std::vector<std::string>{"-o", "debug"}, std::vector<std::string>{}}) {
    TempDir dir;
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"-o", "server=localhost", "http://127.0.0.1:1", (dir.path() / "mnt").string()});
    std::filesystem::create_directory(dir.path() / "mnt");
    ProcessOptions process;
    process.argv.push_back(DRAVIK_BINARY);
    process.argv.insert(process.argv.end(), arguments.begin(), arguments.end());
    process.env = {{"DRAVIK_LOG", "error"}, {"DRAVIK_LOG_STYLE", "never"}};
    process.timeout = std::chrono::seconds(30);
    ProcessResult result = run_process(process);
    // A server text without a scheme: no request is sent, status 1.
    EXPECT_EQ(result.exit_status, 1) << result.err;
    bool debug = false;
    for (const Record& record : records(result.err)) debug = debug || record.level == "DEBUG";
    EXPECT_EQ(debug, !options.empty()) << (options.empty() ? "" : options.back()) << "\n" << result.err;
  }
}

// A bad value is looked for where it was given: the file, or -o over it.
TEST(BadValues, NameWhereTheyWereGiven) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string message;
  };
  // The upper limit is 2^32 - 2, which leaves out the 32-bit value with all bits set.
  const std::string id_range = "a number from 0 to 4294967294";
  const Case cases[] = {
      {"the file", {}, "Invalid `uid` in config: expected " + id_range + ", got \"nobody\""},
      {"-o over the file", {"-o", "uid=5,gid=root"}, "Invalid `gid` in -o: expected " + id_range + ", got \"root\""},
      {"-o over a good file value", {"-o", "read_ahead_kb=2000000"},
       "Invalid `read_ahead_kb` in -o: at most 1048576 (1 GiB), got \"2000000\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // With -o options the file's uid is good, so the only bad value is the one in -o and the
    // message must name that place.
    const std::string uid = c.options.empty() ? "nobody" : "1";
    write_file(dir.path() / "settings.toml",
               toml({{"server", kNoServer}, {"mountpoint", kNoMountpoint}, {"uid", uid}, {"read_ahead_kb", "64"}}));
    std::vector<std::string> arguments{"--print-mountpoint", "-c", "settings.toml"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ProcessResult result = run_dravik(arguments, dir.path());
    EXPECT_EQ(result.exit_status, 1) << c.what << "\n" << result.err;
    std::vector<Record> log = records(result.err);
    // Stops the test before back() is called on an empty vector, which would be undefined.
    ASSERT_FALSE(log.empty()) << c.what;
    EXPECT_EQ(log.back().message, c.message) << c.what;
  }
}

TEST(Umask, WrittenAsANumberIsRefusedWithAHintToQuoteIt) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.extension);
    TempDir dir;
    const std::string base = format.document({{"server", kNoServer}, {"mountpoint", kNoMountpoint}});
    std::string document = base;
    if (format.extension == "json") {
      // Turns {...} into {..., "umask": 63} by replacing the closing brace.
      document = base.substr(0, base.size() - 1) + ", \"umask\": 63}";
    } else if (format.extension == "ini") {
      document += "umask = 022\n";
    } else {
      document += format.umask_number;
    }
    write_file(dir.path() / ("settings." + format.extension), document);
    ProcessResult result = run_dravik({"--print-mountpoint", "-c", "settings." + format.extension}, dir.path());
    std::vector<Record> log = records(result.err);
    if (format.umask_number.empty()) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.exit_status, 1) << result.err;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, "ERROR");
    // The # takes decimal digits only, so the message must show the parsed number, not a spelling
    // such as 0o77.
    EXPECT_TRUE(matches(log.back().message, "Invalid `umask` in config: it is written as the number #, * Quote it, as "
                                            "text of octal digits: umask = \"022\""))
        << log.back().message;
  }
}

}  // namespace
}  // namespace dravik::testing
