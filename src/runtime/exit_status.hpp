// The process exit statuses, in one place, and the value a failure before
// serving travels in up to main, which alone writes it out and ends the
// process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik {

enum class ExitStatus : int {
  Success = 0,              // normal end after serving; help and version
  Failure = 1,              // command line, configuration file, mount, INIT or signal set-up
  ServerNotSet = 2,         // no `server` in the configuration
  MountpointNotSet = 3,     // no `mountpoint` in the configuration
  MountpointNotDirectory = 4,
  ConnectionFailed = 5,     // the root did not answer with a listing
};

// Why start-up ended before serving, and what to tell the user: an ERROR
// record (target and message, then the added explanation as a record of
// its own), or text the command-line parser made (help and version for
// standard output, usage errors for standard error), or an "Error: " line.
struct StartupError {
  enum class Output {
    Record,    // ERROR records with `target`
    Stdout,    // `message` as it is
    Stderr,    // `message` as it is
    ErrorLine, // "Error: " + message, then `detail` as a line of its own
  };
  ExitStatus status = ExitStatus::Failure;
  Output output = Output::Record;
  std::string_view target = {};
  std::string message = {};
  std::optional<std::string> detail = std::nullopt;  // one more line saying what happened
};

// Ends the process at once with the status, without shutting the runtime
// down. Standard error is unbuffered, so nothing logged is lost.
[[noreturn]] void exit_now(ExitStatus status);

}  // namespace dravik
