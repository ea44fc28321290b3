// A running dravik process with its mount, for end-to-end tests.
//
// Writes a configuration file, starts the built binary in the background
// and waits until the mount table shows the mount and the program answers
// on it (or the process ends). Requests come through /dev/fuse, or over
// the ring in a ring run.
// The destructor stops the process and removes the mount whatever happened,
// so a failing test never leaves a mount behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/uring_parameter.hpp"

namespace dravik::testing {

struct DravikOptions {
  std::string server;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::string log_filter = "info";
  // More configuration lines (TOML) after server, mountpoint and credentials.
  std::string extra_config = {};
  // Extra environment for the process (PATH, proxies, ...).
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  // Where to mount, for a test that must know it before the program
  // starts; empty: a directory of the fixture's own.
  std::filesystem::path mountpoint = {};
  // The command line after the program's name, instead of "-c FILE";
  // "{conf}" stands for the configuration file written, "{mnt}" for the
  // mount point.
  std::optional<std::vector<std::string>> arguments = std::nullopt;
  // The transport key, as written. None: "device", or, in a ring run
  // (uring_parameter.hpp), the default with the kernel's enable_uring on
  // while the mount starts, and a failure unless the ring serves, as the
  // program says and as its rings show (ring_counts.hpp).
  std::optional<std::string> transport = std::nullopt;
};

class DravikMount {
 public:
  // Starts dravik; mounted() tells whether the mount appeared.
  explicit DravikMount(DravikOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~DravikMount();
  DravikMount(const DravikMount&) = delete;
  DravikMount& operator=(const DravikMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& mountpoint() const { return mountpoint_; }
  BackgroundProcess& process() { return *process_; }

  // Sends the signal and waits for the process to end.
  std::optional<ProcessResult> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Runs a command (argv[0] searched in PATH) with a timeout.
  ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  // In a ring run: fails the test unless the ring serves the mount.
  void check_ring();

  TempDir dir_;
  std::unique_ptr<UringParameter> uring_;
  std::filesystem::path mountpoint_;
  std::unique_ptr<BackgroundProcess> process_;
  bool mounted_ = false;
};

// Runs dravik on the configuration lines plus a mountpoint of DIR/mnt
// (made here) until it ends by itself, as for a start that fails; log
// lines plain and at info.
ProcessResult run_dravik_to_end(const TempDir& dir, const std::string& config_lines,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The mount table line for the path, if it is mounted.
std::optional<std::string> mount_table_line(const std::filesystem::path& mountpoint);

// Waits until the predicate holds or the timeout passes.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

}  // namespace dravik::testing
