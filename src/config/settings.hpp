// The settings the program runs on, read once from the command line and the
// configuration file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "runtime/exit_status.hpp"

namespace dravik::config {

struct Settings {
  std::string server;
  std::string mountpoint;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::string conf_file = {};  // the value given with -c/--conf, as written; empty without one
  bool print_mountpoint = false;  // --print-mountpoint: print it and end instead of mounting
  bool print_connect_timeout = false;  // --print-connect-timeout: likewise

  // Optional keys, each read by its row of configuration_keys.cpp. An
  // absent key keeps the program's behaviour without it, but for those
  // with defaults of their own: the readahead, the listing size limit, the
  // three timeouts, the metadata validity, the listings ahead and the
  // metadata budget.
  //
  // The mount's readahead in KiB, 0 keeping the kernel's. The default is
  // what sequential reads measured best with, on loopback and far from the
  // server alike (16 reads of 1 MiB in flight per reader: at a 20 ms round
  // trip the rate is about readahead / round trip). Random reads (which the
  // kernel gives no readahead) and small files (whose end cuts it short) do
  // not feel it.
  std::uint64_t read_ahead_kb = 16384;
  std::uint64_t max_listing_mb = 512;  // a larger listing body fails to decode
  // Without them a server that stops answering would hold a read, and a
  // mount at boot, for ever. The key's value 0 turns either off (none).
  std::optional<std::chrono::seconds> connect_timeout = std::chrono::seconds(30);
  // Without a received byte, and for a response head from the request on.
  std::optional<std::chrono::seconds> stall_timeout = std::chrono::seconds(60);
  // A listing's whole body, from the request on: a server that trickles a
  // listing never stalls, and would hold `ls` for as long as it likes.
  std::optional<std::chrono::seconds> listing_timeout = std::chrono::seconds(120);
  // What tells one version of a file from the next: size, Last-Modified
  // and ETag; size and ETag; or size alone (mirrors whose copies differ in
  // time).
  enum class VersionCheck { All, SizeAndEtag, Size };
  VersionCheck version_check = VersionCheck::All;
  // Seconds a directory's listing is taken as the server's: after that the
  // next lookup or OPENDIR lists it again. Also the validity of the names
  // and attributes handed to the kernel.
  std::uint64_t metadata_ttl = 60;
  // How many of a directory's subdirectories are listed ahead of a
  // traversal that goes through them in order (find, du, rsync); 0 lists
  // nothing ahead.
  std::uint64_t listing_readahead = 16;
  // MiB the tree may keep for directory listings and their names; above
  // it the listings of unused directories are dropped, to be listed again
  // on their next use. 0: no limit.
  std::uint64_t max_metadata_mb = 1024;
  bool allow_other = true;
  std::uint32_t uid = 0;    // every node's owner
  std::uint32_t gid = 0;
  std::uint32_t umask = 0;  // taken from the 0444/0755 modes
  // Where requests come from: through /dev/fuse always (device), over
  // io_uring when the kernel offers it (ring), or the one that serves best
  // (auto: the device for now, see fuse_session/session.hpp).
  enum class Transport { Auto, Device, Ring };
  Transport transport = Transport::Auto;
  // Where the metrics endpoint (GET /metrics) listens: an IP address and
  // port, or a Unix socket's path; none: no listener.
  struct MetricsListen {
    enum class Kind { Tcp, Unix };
    Kind kind = Kind::Tcp;
    std::string address;     // Tcp: the IP address, without brackets
    std::uint16_t port = 0;  // Tcp; 0: one the system picks
    std::string path;        // Unix: absolute
    std::string text;        // as the configuration wrote it

    bool operator==(const MetricsListen&) const = default;
  };
  std::optional<MetricsListen> metrics_listen = std::nullopt;
  // Any of allow_other, uid, gid or umask given: the kernel then checks the
  // modes shown (default_permissions).
  bool access_keys_set = false;
};

struct CommandLine;

// Loads the configuration file of the command line (parse_arguments in
// command_line.hpp; when -c names one), lays the -o keys over its keys and
// returns the settings. Anything else ends the program, and comes back as
// what to print and the status (file or values: 1; no server: 2; no
// mountpoint: 3).
std::expected<Settings, StartupError> read(const CommandLine& command_line);

}  // namespace dravik::config
