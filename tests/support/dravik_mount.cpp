/*
 * Runs the built dravik binary on a configuration written to a temporary directory, either until
 * it ends by itself or in the background with a live mount. For a live mount, the constructor
 * starts the process, polls the kernel's mount table and then has a stat answered, so mounted_
 * ends up true only for a mount that serves. In a ring run the kernel parameter is held from
 * before the start until check_ring has looked at the result. The destructor asks the process to
 * stop first and unmounts by force only what the mount table still shows.
 */
#include "support/dravik_mount.hpp"

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/ring_counts.hpp"

namespace dravik::testing {

namespace {

// TOML basic strings need quotes and backslashes escaped.
std::string toml_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Mount table fields escape spaces and the like as octal.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash counts as an escape only with three characters after it: \040 is octal for 32, a
    // space. A shorter tail is copied as it stands. The loop's own step passes the backslash, and
    // i += 3 the digits.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = std::stoi(field.substr(i + 1, 3), nullptr, 8);
      out += static_cast<char>(value);
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

ProcessResult run_dravik_to_end(const TempDir& dir, const std::string& config_lines,
                                std::chrono::milliseconds timeout) {
  const std::filesystem::path mountpoint = dir.path() / "mnt";
  std::filesystem::create_directories(mountpoint);
  // The mountpoint line is appended directly, so config_lines must end with a line break and must
  // not leave a TOML table open, or the key would land in that table.
  write_file(dir.path() / "dravik.toml", config_lines + "mountpoint = " + toml_string(mountpoint.string()) + "\n");
  return run_process({.argv = {DRAVIK_BINARY, "-c", (dir.path() / "dravik.toml").string()},
                      .env = {{"DRAVIK_LOG_STYLE", "never"}, {"DRAVIK_LOG", "info"}},
                      .timeout = timeout});
}

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is asked before the clock, so it runs at least once even with a timeout of zero,
  // and once more after the last sleep.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::string> mount_table_line(const std::filesystem::path& mountpoint) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source;
    std::string target;
    fields >> source >> target;
    // Compares the path as text, so it must be spelled as the kernel lists it. Reading the table
    // sends no request to the mount, which lets this work on one that no longer answers.
    if (unescape_mount_field(target) == mountpoint.string()) return line;
  }
  return std::nullopt;
}

// dir_ is declared before mountpoint_ and so already exists when the default path is made from it.
DravikMount::DravikMount(DravikOptions options, std::chrono::milliseconds timeout)
    : mountpoint_(options.mountpoint.empty() ? dir_.path() / "mnt" : options.mountpoint) {
  std::filesystem::create_directory(mountpoint_);
  std::string config = fmt::format("server = {}\nmountpoint = {}\n", toml_string(options.server),
                                   toml_string(mountpoint_.string()));
  if (options.username) config += fmt::format("username = {}\n", toml_string(*options.username));
  if (options.password) config += fmt::format("password = {}\n", toml_string(*options.password));
  // A test that names a transport keeps it, even in a ring run.
  const bool over_ring = !options.transport && ring_run();
  if (over_ring) uring_ = std::make_unique<UringParameter>(true);
  config += fmt::format("transport = {}\n", toml_string(options.transport.value_or(over_ring ? "ring" : "device")));
  // Comes last, so that extra lines may open TOML tables without swallowing the keys above.
  config += options.extra_config;
  write_file(dir_.path() / "dravik.toml", config);

  ProcessOptions process;
  process.argv = {DRAVIK_BINARY, "-c", (dir_.path() / "dravik.toml").string()};
  if (options.arguments) {
    process.argv = {DRAVIK_BINARY};
    for (std::string argument : *options.arguments) {
      for (auto [name, value] : {std::pair{std::string("{conf}"), (dir_.path() / "dravik.toml").string()},
                                 std::pair{std::string("{mnt}"), mountpoint_.string()}}) {
        for (std::size_t at; (at = argument.find(name)) != std::string::npos;) argument.replace(at, name.size(), value);
      }
      process.argv.push_back(std::move(argument));
    }
  }
  process.env = std::move(options.env);
  process.env.emplace_back("DRAVIK_LOG", options.log_filter);
  process.env.emplace_back("DRAVIK_LOG_STYLE", "never");
  process_ = std::make_unique<BackgroundProcess>(process);
  mounted_ = wait_until(
      [&] {
        if (auto line = mount_table_line(mountpoint_); line && line->find("dravik-http") != std::string::npos) return true;
        // Also ends the wait when the process is gone, so a failed start does not use up the whole
        // timeout. That is why the mount table is asked once more afterwards.
        return process_->wait_for(std::chrono::milliseconds(0)).has_value();  // ended: give up
      },
      timeout) &&
             mount_table_line(mountpoint_).has_value();
  // The mount appears before the program has answered INIT and set up its
  // signal handling; a signal sent in between would still kill it. Once a
  // stat is answered, it is serving.
  if (mounted_) {
    // A separate process with a timeout does the stat, so a mount that never answers holds up that
    // process and not the test itself.
    auto served = run_process({.argv = {"stat", mountpoint_.string()}, .timeout = timeout});
    mounted_ = served.exit_status == 0;
  }
  if (over_ring && mounted_) check_ring();
  // The mount keeps the ring it started with: the parameter goes back now.
  uring_.reset();
}

void DravikMount::check_ring() {
  // A ring run that could not have the ring offered would test the device
  // a second time and pass.
  if (!uring_->set()) {
    ADD_FAILURE() << "a ring run whose mount could not have the ring: the kernel's enable_uring could not be set "
                     "(not root, or another holder of "
                  << kLockFile << " kept it for minutes)";
    return;
  }
  // The line is written before the first request is served, and reaches
  // us through a pipe.
  const auto said = [&](std::string_view what) { return process_->err_so_far().find(what) != std::string::npos; };
  // Waits for either line, so a mount that fell back to the device is reported at once and not
  // after ten seconds. The second condition then accepts only the ring's line.
  if (!wait_until([&] { return said("Serving requests over io_uring") || said("Serving requests through"); },
                  std::chrono::seconds(10)) ||
      !said("Serving requests over io_uring")) {
    ADD_FAILURE() << "a ring run whose mount is not served over the ring:\n" << process_->err_so_far();
  }
  // What the program says, checked against what the kernel shows.
  if (const RingsSeen seen = rings_during_requests(process_->pid(), mountpoint_); !seen.over_ring()) {
    ADD_FAILURE() << "a ring run whose requests its rings do not carry: " << seen.text() << "\n"
                  << process_->err_so_far();
  }
}

DravikMount::~DravikMount() {
  if (process_ && !process_->wait_for(std::chrono::milliseconds(0))) {
    // A process still running gets ten seconds to unmount and end by itself. The steps below
    // depend on what the mount table shows, not on how this wait ended.
    process_->send_signal(SIGTERM);
    process_->wait_for(std::chrono::seconds(10));
  }
  if (mount_table_line(mountpoint_)) {
    // Detaches lazily, so open files on the mount do not prevent it. The umount below is tried
    // only if the mount is still listed after this.
    run_process({.argv = {"fusermount3", "-u", "-z", "--", mountpoint_.string()}, .timeout = std::chrono::seconds(10)});
  }
  if (mount_table_line(mountpoint_)) {
    run_process({.argv = {"umount", "-l", mountpoint_.string()}, .timeout = std::chrono::seconds(10)});
  }
  process_.reset();  // kills and reaps it if it is still there
}

// Returns nothing if the process is still running after the timeout. A mount left behind stays
// until the destructor.
std::optional<ProcessResult> DravikMount::stop(int signal, std::chrono::milliseconds timeout) {
  process_->send_signal(signal);
  return process_->wait_for(timeout);
}

ProcessResult DravikMount::run(std::vector<std::string> argv, std::chrono::milliseconds timeout) const {
  return run_process({.argv = std::move(argv), .timeout = timeout});
}

}  // namespace dravik::testing
