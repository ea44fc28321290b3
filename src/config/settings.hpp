// The settings the program runs on, read once from the command line and the
// configuration file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dravik::config {

struct Settings {
  std::string server;
  std::string mountpoint;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::string conf_file = {};  // the value given with -c/--conf, as written
  bool print_mountpoint = false;  // --print-mountpoint: print it and end instead of mounting

  // Optional keys. An absent key keeps the program's behaviour without it,
  // but for two with defaults of their own: the readahead (16 MiB) and the
  // listing size limit (512 MiB).
  std::optional<std::uint64_t> read_ahead_kb = std::nullopt;  // the mount's readahead; 0 keeps the kernel's
  std::uint64_t max_listing_mb = 512;                          // a larger listing body fails to decode
  std::optional<std::chrono::seconds> connect_timeout = std::nullopt;
  std::optional<std::chrono::seconds> stall_timeout = std::nullopt;  // without a received byte
  bool allow_other = true;
  std::optional<std::uint32_t> uid = std::nullopt;    // every node's owner; 0 when absent
  std::optional<std::uint32_t> gid = std::nullopt;
  std::optional<std::uint32_t> umask = std::nullopt;  // taken from the 0444/0755 modes
  // Any of allow_other, uid, gid or umask given: the kernel then checks the
  // modes shown (default_permissions).
  bool access_keys_set = false;
};

// Parses the command line, loads the configuration file and returns the
// settings. Every failure is final: it is reported (usage error or ERROR
// record) and the process ends with its status (help and version: 0;
// command line or file: 1; no server: 2; no mountpoint: 3).
Settings read(int argc, char** argv);

}  // namespace dravik::config
