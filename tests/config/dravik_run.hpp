// Running the built dravik for the configuration tests, and reading its
// log records back.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace dravik::testing {

// A mount point that cannot exist, so that whatever the program does after
// reading its settings ends quickly; likewise a server nothing listens on.
inline constexpr const char* kNoMountpoint = "/nonexistent/dravik-test-mount";
inline constexpr const char* kNoServer = "http://127.0.0.1:1";

inline ProcessResult run_dravik(std::vector<std::string> arguments, const std::filesystem::path& cwd) {
  ProcessOptions options;
  options.argv.push_back(DRAVIK_BINARY);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.env = {{"DRAVIK_LOG", std::nullopt}, {"DRAVIK_LOG_STYLE", "never"}};
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(30);
  return run_process(options);
}

struct Record {
  std::string level;  // "ERROR", "WARN", "INFO", ...
  std::string target;
  std::string message;
};

// The records of a log on standard error; a line that is no record at all
// becomes a record with level "?" so that tests notice it.
inline std::vector<Record> records(const std::string& err) {
  static const std::regex line_form(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] (.*))");
  std::vector<Record> result;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (std::regex_match(line, match, line_form)) {
      std::string level = match[1];
      if (level.back() == ' ') level.pop_back();
      result.push_back({level, match[2], match[3]});
    } else if (line.starts_with("    ") && !result.empty()) {
      result.back().message += "\n" + line.substr(4);
    } else {
      result.push_back({"?", "", line});
    }
  }
  return result;
}

// A text as a regular expression that matches exactly that text.
inline std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace dravik::testing
