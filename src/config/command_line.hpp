// The command line: -c/--conf (required), -h/--help, -V/--version, and
// --print-mountpoint, which the mount helper uses and the help leaves out.
#pragma once

#include <string>

namespace dravik::config {

inline constexpr const char* kProgramName = "dravik";
inline constexpr const char* kVersion = "1.0.0";

// What the command line asks for. Help and version requests print to
// standard output and end the process with status 0; a usage error prints
// the problem, the usage line and a hint to standard error and ends it
// with status 1.
struct CommandLine {
  std::string conf;  // the --conf value, as written
  // Print the configuration's mountpoint on standard output and end with
  // status 0 instead of mounting.
  bool print_mountpoint = false;
};

CommandLine parse_arguments(int argc, char** argv);

}  // namespace dravik::config
