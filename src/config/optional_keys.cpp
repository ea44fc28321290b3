#include "config/optional_keys.hpp"

#include <fmt/format.h>

#include "config/configuration_keys.hpp"

namespace dravik::config {

std::expected<void, std::string> read_optional_keys(const KeyTable& table, Settings& settings) {
  for (const ConfigurationKey& key : configuration_keys()) {
    if (key.read == nullptr) continue;
    auto text = lookup(table, key.name);
    if (!text) continue;
    auto read = key.read(key, KeyValue{*text, table.numbers.contains(key.name)}, settings);
    if (!read) {
      // "config" or "-o", as the unknown-key warnings name them: a value
      // given with -o is looked for there, not in the file.
      const std::string_view where = table.from_options.contains(key.name) ? "-o" : "config";
      return std::unexpected(fmt::format("Invalid `{}` in {}: {}", key.name, where, read.error()));
    }
    if (key.access) settings.access_keys_set = true;
  }
  return {};
}

}  // namespace dravik::config
