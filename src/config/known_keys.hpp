// The keys the program reads, and the warning for every other key: it is
// still ignored, but a mistyped optional key would otherwise change nothing
// without a word.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "config/key_table.hpp"

namespace dravik::config {

// Every key the program reads; a new key goes here too.
std::span<const std::string_view> known_keys();

// The known key within two edits (insertions, deletions, substitutions,
// swaps of neighbours) of `key`, the closest first; nullopt if none.
std::optional<std::string_view> closest_known_key(std::string_view key);

// One WARN record (target dravik::config) per unknown key of the table,
// naming where it was given ("config" or "-o") and the key it probably
// meant.
void warn_about_unknown_keys(const KeyTable& table, std::string_view where);

}  // namespace dravik::config
