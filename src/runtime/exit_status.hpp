// The process exit statuses, in one place.
#pragma once

namespace dravik {

enum class ExitStatus : int {
  Success = 0,              // normal end after serving; help and version
  Failure = 1,              // command line, configuration file, mount, INIT or signal set-up
  ServerNotSet = 2,         // no `server` in the configuration
  MountpointNotSet = 3,     // no `mountpoint` in the configuration
  MountpointNotDirectory = 4,
  ConnectionFailed = 5,     // the root did not answer with a listing
};

// Ends the process at once with the status, without shutting the runtime
// down. Standard error is unbuffered, so nothing logged is lost.
[[noreturn]] void exit_now(ExitStatus status);

}  // namespace dravik
