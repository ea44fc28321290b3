// The optional keys of the configuration file: tuning of reads and
// listings, timeouts, and who may use the mount, each read by its row of
// configuration_keys.hpp. Each one that is absent leaves the program's
// behaviour as it is without it.
#pragma once

#include <expected>
#include <string>

#include "config/key_table.hpp"
#include "config/settings.hpp"

namespace dravik::config {

// Reads every optional key present in the table into the settings. The
// error is the message for the first value that cannot be read, naming
// its key.
std::expected<void, std::string> read_optional_keys(const KeyTable& table, Settings& settings);

}  // namespace dravik::config
