/*
 * Folds key case both on storing and on looking up, so a table filled through set_key answers for
 * any ASCII spelling of a key.
 */
#include "config/key_table.hpp"

#include <fmt/format.h>

#include "log/text.hpp"

namespace dravik::config {

std::string lower_key(std::string_view key) { return log::ascii_lower(key); }

void set_key(KeyTable& table, std::string_view key, std::optional<std::string> value, ValueForm form) {
  std::string lowered = lower_key(key);
  if (form == ValueForm::Number) {
    table.numbers.insert(lowered);
  } else {
    // A key stored again as text must lose the mark an earlier number left.
    table.numbers.erase(lowered);
  }
  table.insert_or_assign(std::move(lowered), std::move(value));
}

std::optional<std::string> lookup(const KeyTable& table, std::string_view key) {
  auto found = table.find(lower_key(key));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::string float_text(double value) { return fmt::format("{}", value); }

}  // namespace dravik::config
