// The command line as a user meets it: help and version on standard output
// with status 0, usage errors on standard error with status 1, and nothing
// logged before the command line has been accepted.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration_keys.hpp"
#include "dravik_run.hpp"

namespace dravik::testing {
namespace {

const std::string kUsage = "Usage: dravik [OPTIONS] --conf <conf>";
const std::string kOtherForm = "   or: dravik [-f] [-o KEY=VALUE,...] SERVER MOUNTPOINT";

// A command line that differs from the others of its table only in its form.
struct Form {
  const char* name;
  std::vector<std::string> arguments;
};

// Test names and failure messages show the case's name.
void PrintTo(const Form& value, std::ostream* out) { *out << value.name; }
const auto case_name = [](const auto& info) { return std::string(info.param.name); };

class HelpRequest : public ::testing::TestWithParam<Form> {};

TEST_P(HelpRequest, PrintsHelpOnStandardOutput) {
  TempDir dir;
  ProcessResult result = run_dravik(GetParam().arguments, dir.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const std::string& help = result.out;
  EXPECT_TRUE(help.starts_with("dravik 1.0.0\ndravik developers\n")) << help;
  EXPECT_NE(help.find("read-only FUSE filesystem"), std::string::npos) << help;
  EXPECT_NE(help.find("NGINX JSON autoindex"), std::string::npos) << help;
  EXPECT_NE(help.find("\n" + kUsage + "\n" + kOtherForm + "\n"), std::string::npos) << help;
  EXPECT_NE(help.find("-h,--help"), std::string::npos) << help;
  EXPECT_NE(help.find("-V,--version"), std::string::npos) << help;
  EXPECT_TRUE(matches(help, "*\n  -c,--conf <conf> *Config file to use\n*")) << help;
  // The footer after the options: every configuration key, the formats,
  // the environment and the manual page.
  const std::size_t footer = help.find("Config file to use\n");
  ASSERT_NE(footer, std::string::npos);
  for (const char* word : {".toml", ".json", ".yaml/.yml", ".hjson", ".ini", "DRAVIK_LOG ", "DRAVIK_LOG_STYLE ",
                           "NO_PROXY", "See dravik(1).\n"}) {
    EXPECT_NE(help.find(word, footer), std::string::npos) << word << "\n" << help;
  }
  // Each key's lines: its name, its help text and its default, wrapped
  // under the text's start; no line wider than 100 columns.
  const std::size_t keys = help.find("Configuration keys (any letter case):\n");
  ASSERT_NE(keys, std::string::npos) << help;
  std::map<std::string, std::string> entries;
  std::string last;
  std::istringstream lines(help.substr(keys));
  std::getline(lines, last);
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    EXPECT_LE(line.size(), 100u) << line;
    if (line.starts_with(std::string(21, ' '))) {
      ASSERT_FALSE(last.empty()) << line;
      entries[last] += " " + line.substr(21);
      continue;
    }
    ASSERT_TRUE(line.starts_with("  ") && line.size() > 21 && line[20] == ' ' && line[21] != ' ') << line;
    last = line.substr(2, line.find(' ', 2) - 2);
    entries[last] = line.substr(21);
  }
  std::map<std::string, std::string> expected;
  for (const config::ConfigurationKey& key : config::configuration_keys()) {
    const std::string shown = key.default_text();
    expected[std::string(key.name)] =
        std::string(key.help) + (shown == "required" ? " (required)" : shown == "none" ? "" : " (default: " + shown + ")");
  }
  EXPECT_EQ(entries, expected);
  // The mount helper's option is documented in the manual page only.
  EXPECT_EQ(help.find("print-mountpoint"), std::string::npos) << help;
}

// Help wins over everything else on the line, a missing --conf included.
INSTANTIATE_TEST_SUITE_P(Forms, HelpRequest,
                         ::testing::Values(Form{"long", {"--help"}}, Form{"short", {"-h"}},
                                           Form{"after_conf", {"-c", "settings.toml", "--help"}}),
                         case_name);

class VersionRequest : public ::testing::TestWithParam<Form> {};

TEST_P(VersionRequest, PrintsNameAndVersion) {
  TempDir dir;
  ProcessResult result = run_dravik(GetParam().arguments, dir.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "dravik 1.0.0\n");
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Forms, VersionRequest, ::testing::Values(Form{"long", {"--version"}}, Form{"short", {"-V"}}),
                         case_name);

struct UsageError {
  const char* name;
  std::vector<std::string> arguments;
  std::string problem;     // part of the error line
  std::string absent = {};  // must not be said
};

// Test names and failure messages show the case's name.
void PrintTo(const UsageError& value, std::ostream* out) { *out << value.name; }

class UsageErrors : public ::testing::TestWithParam<UsageError> {};

TEST_P(UsageErrors, NameTheProblemOnStandardError) {
  TempDir dir;
  ProcessResult result = run_dravik(GetParam().arguments, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  const std::string& err = result.err;
  EXPECT_NE(err.find(GetParam().problem), std::string::npos) << err;
  if (!GetParam().absent.empty()) {
    EXPECT_EQ(err.find(GetParam().absent), std::string::npos) << err;
  }
  EXPECT_NE(err.find("\n" + kUsage + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("--help"), std::string::npos) << err;
  // Nothing is logged before the command line is accepted.
  EXPECT_EQ(err.find("dravik::config]"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Arguments, UsageErrors,
                         ::testing::Values(UsageError{"no_arguments", {}, "--conf is required"},
                                           UsageError{"missing_value", {"--conf"}, "--conf"},
                                           UsageError{"missing_value_short", {"-c"}, "--conf"},
                                           UsageError{"unknown_option", {"-c", "settings.toml", "--bogus"}, "--bogus"},
                                           UsageError{"unknown_short_option", {"-x", "-c", "settings.toml"}, "-x"},
                                           UsageError{"extra_argument", {"-c", "settings.toml", "extra"}, "extra"},
                                           // An unknown argument is the problem named, --conf or not.
                                           UsageError{"unknown_option_without_conf", {"--bogus"},
                                                      "not expected: --bogus", "--conf is required"},
                                           // Two are SERVER and MOUNTPOINT; a third is one too many.
                                           UsageError{"extra_arguments_without_conf", {"a", "b", "c"},
                                                      "not expected: c", "--conf is required"},
                                           UsageError{"server_without_mountpoint", {"http://127.0.0.1:1"},
                                                      "--conf is required, or SERVER and MOUNTPOINT"},
                                           // Neither ps(1) nor the mount table may show a password.
                                           UsageError{"password_option", {"-o", "uid=1,password=pw-SECRET", "a", "b"},
                                                      "-o password_file=PATH", "pw-SECRET"},
                                           UsageError{"password_option_any_case", {"-o", "PassWord=pw-SECRET", "-c", "x.toml"},
                                                      "-o password_file=PATH", "pw-SECRET"},
                                           // Nor may they show one in a URL's user info.
                                           UsageError{"password_in_server_url",
                                                      {"http://reader:pw-SECRET@127.0.0.1:1/", "b"},
                                                      "-o password_file=PATH", "pw-SECRET"},
                                           UsageError{"password_in_server_option",
                                                      {"-o", "server=https://reader:pw-SECRET@host/", "-c", "x.toml"},
                                                      "-o password_file=PATH", "pw-SECRET"},
                                           UsageError{"extra_arguments_in_order", {"-c", "settings.toml", "a", "b"},
                                                      "not expected: a b"}),
                         case_name);

// The --conf value in each of the parser's forms reaches the configuration.
class ConfForms : public ::testing::TestWithParam<Form> {};

TEST_P(ConfForms, NameTheConfigFile) {
  TempDir dir;
  write_file(dir.path() / "settings.toml",
             fmt::format("server = \"{}\"\nmountpoint = \"{}\"\n", kNoServer, kNoMountpoint));
  ProcessResult result = run_dravik(GetParam().arguments, dir.path());
  ASSERT_FALSE(result.timed_out);
  std::vector<Record> log = records(result.err);
  ASSERT_GE(log.size(), 3u) << result.err;
  EXPECT_EQ(log[2].message, "Using config file settings.toml") << result.err;
}

INSTANTIATE_TEST_SUITE_P(Forms, ConfForms,
                         ::testing::Values(Form{"short", {"-c", "settings.toml"}},
                                           Form{"long", {"--conf", "settings.toml"}},
                                           Form{"long_with_equals", {"--conf=settings.toml"}},
                                           Form{"short_attached", {"-csettings.toml"}}),
                         case_name);

// The mount helper asks for the mountpoint the program would use: read
// from the file as usual, printed alone on standard output, nothing mounted.
TEST(PrintMountpoint, PrintsTheConfiguredMountpointAndEnds) {
  TempDir dir;
  write_file(dir.path() / "settings.yaml",
             fmt::format("server: {}\nMountPoint: \"{}/with space\"\n", kNoServer, kNoMountpoint));
  ProcessResult result = run_dravik({"--print-mountpoint", "-c", "settings"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, std::string(kNoMountpoint) + "/with space\n");
  std::vector<Record> log = records(result.err);
  ASSERT_GE(log.size(), 3u) << result.err;
  EXPECT_EQ(log[2].message, "Using config file settings.yaml") << result.err;
}

// A configuration without a mountpoint fails as it would when mounting.
TEST(PrintMountpoint, FailsLikeAStartWhenTheMountpointIsMissing) {
  TempDir dir;
  write_file(dir.path() / "settings.toml", fmt::format("server = \"{}\"\n", kNoServer));
  ProcessResult result = run_dravik({"-c", "settings.toml", "--print-mountpoint"}, dir.path());
  EXPECT_EQ(result.exit_status, 3) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Mountpoint is not set in config."), std::string::npos) << result.err;
}

TEST(ConfValue, ThatIsNotUtf8EndsWithOneError) {
  TempDir dir;
  ProcessResult result = run_dravik({"--conf", "settings\xff.toml"}, dir.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  std::vector<Record> log = records(result.err);
  ASSERT_EQ(log.size(), 3u) << result.err;
  EXPECT_EQ(log[0].level, "INFO");
  EXPECT_EQ(log[1].level, "INFO");
  EXPECT_EQ(log[2].level, "ERROR");
  EXPECT_EQ(log[2].target, "dravik::config");
  EXPECT_NE(log[2].message.find("not valid UTF-8"), std::string::npos) << log[2].message;
  EXPECT_NE(log[2].message.find("settings\\xff.toml"), std::string::npos) << log[2].message;
}

}  // namespace
}  // namespace dravik::testing
