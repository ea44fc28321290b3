// The configuration keys, one row each: everything the program and its
// documentation say of a key is in its row. The known-key list and the
// did-you-mean hint, the reading of the optional keys, --help and the
// mount helper's list are all taken from these rows, and a test holds the
// README, both manual pages and the example files to them.
//
// A new key is a row here and its field in Settings (with its default
// there), then its line in each document the test names.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace dravik::config {

// A key's value as the configuration gave it.
struct KeyValue {
  std::string_view text;
  // The document wrote it as a number, whose digits its format has
  // already read in a base of its own.
  bool written_as_number = false;
};

struct ConfigurationKey {
  std::string_view name;
  // What the value must be, as error messages say it ("expected ...") and
  // the README's table shows it.
  std::string_view value;
  // Its line in --help's list of keys (wrapped there).
  std::string_view help;
  // What it does: its row's last column in the README's table of keys.
  std::string_view documentation;
  // The mount helper hands it on to dravik among the fstab options.
  bool mount_option = true;
  // Giving it has the kernel check the owner and modes shown
  // (default_permissions).
  bool access = false;
  // Reads the value into the settings; the error is what follows
  // "Invalid `KEY` in WHERE: " (e.g. "expected ..., got \"x\""). None for
  // the keys read where their absence or value means more than a field:
  // server and mountpoint (statuses of their own), username, password and
  // password_file (credentials).
  std::expected<void, std::string> (*read)(const ConfigurationKey& key, const KeyValue& value,
                                           Settings& settings) = nullptr;
  // The setting as the documentation shows it: "required", "none", or
  // the value, e.g. "16384"; applied to Settings{} it is the default.
  std::string (*shown)(const Settings& settings) = nullptr;

  std::string default_text() const { return shown(Settings{}); }
};

// Every key, in the order --help and reading go through them.
std::span<const ConfigurationKey> configuration_keys();

// The row of a key (lower case), if it is one.
const ConfigurationKey* find_configuration_key(std::string_view name);

}  // namespace dravik::config
