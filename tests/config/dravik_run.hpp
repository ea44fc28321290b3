// Running the built dravik for the configuration tests, and reading its
// log records back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "text_match.hpp"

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
  std::vector<Record> result;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    start = end + 1;
    // "[" time " " level padded to 5 " " target "] " message
    constexpr std::size_t kTime = 20;
    std::size_t target_end = line.find("] ");
    if (line.starts_with("[") && line.size() > kTime + 8 && matches(line.substr(1, kTime), "#-#-#T#:#:#Z") &&
        line[kTime + 1] == ' ' && line[kTime + 7] == ' ' && target_end != std::string::npos && target_end > kTime + 8) {
      std::string level = line.substr(kTime + 2, 5);
      while (level.ends_with(' ')) level.pop_back();
      result.push_back({level, line.substr(kTime + 8, target_end - kTime - 8), line.substr(target_end + 2)});
    } else if (line.starts_with("    ") && !result.empty()) {
      result.back().message += "\n" + line.substr(4);
    } else {
      result.push_back({"?", "", line});
    }
  }
  return result;
}

}  // namespace dravik::testing
