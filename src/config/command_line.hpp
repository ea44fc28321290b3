// The command line, in two forms: -c/--conf CONF, or SERVER MOUNTPOINT as
// other FUSE file systems take them; either with -o KEY=VALUE,... giving
// configuration keys that override the file's, -f, accepted because other
// FUSE programs take it (dravik always stays in the foreground), and -d,
// the debug log those programs give. -h/--help, -V/--version, and
// --print-mountpoint and --print-connect-timeout, which the mount helper
// uses and the help leaves out.
//
// -o takes the configuration keys and three words of the mount options
// FUSE programs take: ro (the mount is read-only anyway), debug (as -d)
// and rw, which is refused. Anything else is refused with the key it
// probably meant: a mistyped key on a command line is a mistake to fix,
// not a setting to drop. (A configuration file's unknown keys only warn.)
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/exit_status.hpp"

namespace dravik::config {

inline constexpr const char* kProgramName = "dravik";
inline constexpr const char* kVersion = "1.0.0";

// What the command line asks for.
struct CommandLine {
  std::optional<std::string> conf;  // the --conf value, as written
  std::optional<std::string> server;      // the other form's two arguments
  std::optional<std::string> mountpoint;
  // The -o keys and values in the order given; a key without "=" is "true".
  std::vector<std::pair<std::string, std::string>> overrides;
  // -d or -o debug: log as DRAVIK_LOG=debug does.
  bool debug = false;
  // Print the configuration's mountpoint on standard output and end with
  // status 0 instead of mounting.
  bool print_mountpoint = false;
  // Print the configuration's connect_timeout in seconds (0 for none) and
  // end with status 0: the mount helper's start-up limit follows from it.
  bool print_connect_timeout = false;
};

// Help and version requests come back as text for standard output with
// status 0; a usage error as the problem, the usage line and a hint for
// standard error with status 1.
std::expected<CommandLine, StartupError> parse_arguments(int argc, char** argv);

}  // namespace dravik::config
