// The settings the program runs on, read once from the command line and the
// configuration file.
#pragma once

#include <optional>
#include <string>

namespace dravik::config {

struct Settings {
  std::string server;
  std::string mountpoint;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::string conf_file = {};  // the value given with -c/--conf, as written
};

// Parses the command line, loads the configuration file and returns the
// settings. Every failure is final: it is reported (usage error or ERROR
// record) and the process ends with its status (help and version: 0;
// command line or file: 1; no server: 2; no mountpoint: 3).
Settings read(int argc, char** argv);

}  // namespace dravik::config
