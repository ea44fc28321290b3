// The command line: -c/--conf (required), -h/--help, -V/--version.
#pragma once

#include <string>

namespace dravik::config {

inline constexpr const char* kProgramName = "dravik";
inline constexpr const char* kVersion = "1.0.0";

// The --conf value, as written. Help and version requests print to
// standard output and end the process with status 0; a usage error prints
// the problem, the usage line and a hint to standard error and ends it
// with status 1.
std::string parse_command_line(int argc, char** argv);

}  // namespace dravik::config
