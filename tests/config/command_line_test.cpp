// The command line as a user meets it: help and version on standard output
// with status 0, usage errors on standard error with status 1, and nothing
// logged before the command line has been accepted.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "dravik_run.hpp"

namespace dravik::testing {
namespace {

const std::string kUsage = "Usage: dravik [OPTIONS] --conf <conf>";

class HelpRequest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HelpRequest, PrintsHelpOnStandardOutput) {
  TempDir dir;
  ProcessResult result = run_dravik(GetParam(), dir.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const std::string& help = result.out;
  EXPECT_TRUE(help.starts_with("dravik 1.0.0\ndravik developers\n")) << help;
  EXPECT_NE(help.find("read-only FUSE filesystem"), std::string::npos) << help;
  EXPECT_NE(help.find("NGINX JSON autoindex"), std::string::npos) << help;
  EXPECT_NE(help.find("\n" + kUsage + "\n"), std::string::npos) << help;
  EXPECT_NE(help.find("-h,--help"), std::string::npos) << help;
  EXPECT_NE(help.find("-V,--version"), std::string::npos) << help;
  EXPECT_TRUE(matches(help, "*\n  -c,--conf <conf> *Config file to use\n*")) << help;
}

// Help wins over everything else on the line, a missing --conf included.
INSTANTIATE_TEST_SUITE_P(Forms, HelpRequest,
                         ::testing::Values(std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"-c", "settings.toml", "--help"}));

class VersionRequest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(VersionRequest, PrintsNameAndVersion) {
  TempDir dir;
  ProcessResult result = run_dravik(GetParam(), dir.path());
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "dravik 1.0.0\n");
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Forms, VersionRequest,
                         ::testing::Values(std::vector<std::string>{"--version"}, std::vector<std::string>{"-V"}));

struct UsageError {
  const char* name;
  std::vector<std::string> arguments;
  std::string problem;  // part of the error line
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
                                           UsageError{"extra_argument", {"-c", "settings.toml", "extra"}, "extra"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The --conf value in each of the parser's forms reaches the configuration.
class ConfForms : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ConfForms, NameTheConfigFile) {
  TempDir dir;
  write_file(dir.path() / "settings.toml",
             fmt::format("server = \"{}\"\nmountpoint = \"{}\"\n", kNoServer, kNoMountpoint));
  ProcessResult result = run_dravik(GetParam(), dir.path());
  ASSERT_FALSE(result.timed_out);
  std::vector<Record> log = records(result.err);
  ASSERT_GE(log.size(), 3u) << result.err;
  EXPECT_EQ(log[2].message, "Using config file settings.toml") << result.err;
}

INSTANTIATE_TEST_SUITE_P(Forms, ConfForms,
                         ::testing::Values(std::vector<std::string>{"-c", "settings.toml"},
                                           std::vector<std::string>{"--conf", "settings.toml"},
                                           std::vector<std::string>{"--conf=settings.toml"},
                                           std::vector<std::string>{"-csettings.toml"}));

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
