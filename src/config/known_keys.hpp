// The keys the program reads (the rows of configuration_keys.hpp), and
// what becomes of any other key: one from the configuration file is still
// ignored, with a warning, since a mistyped optional key would otherwise
// change nothing without a word; one given with -o is refused
// (command_line.hpp).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "config/key_table.hpp"

namespace dravik::config {

// Every key the program reads, in the table's order.
std::span<const std::string_view> known_keys();

// Whether the key (lower case) is one of them.
bool is_known_key(std::string_view key);

// The known key within two edits (insertions, deletions, substitutions,
// swaps of neighbours) of `key`, the closest first; nullopt if none.
std::optional<std::string_view> closest_known_key(std::string_view key);

// One WARN record (target dravik::config) per unknown key of the
// configuration file's table, naming the key it probably meant.
void warn_about_unknown_keys(const KeyTable& table);

}  // namespace dravik::config
