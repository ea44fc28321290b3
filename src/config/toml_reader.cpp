// TOML through toml++. Dates and times are scalars too: they are taken in
// their TOML text form.
#include <sstream>

#include <toml++/toml.h>

#include "config/readers.hpp"
#include "config/text.hpp"

namespace dravik::config {

namespace {

std::optional<std::string> scalar_text(const toml::node& node) {
  if (auto text = node.as_string()) return text->get();
  if (auto integer = node.as_integer()) return std::to_string(integer->get());
  if (auto number = node.as_floating_point()) return float_text(number->get());
  if (auto boolean = node.as_boolean()) return boolean->get() ? "true" : "false";
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream out;
    // The generic lambda is instantiated for every node type, but the test above lets only dates
    // and times reach it.
    node.visit([&](const auto& value) { out << value; });
    return out.str();
  }
  return std::nullopt;  // tables and arrays
}

}  // namespace

ReadResult read_toml(std::string_view text) {
  try {
    toml::table document = toml::parse(text);
    KeyTable table;
    for (const auto& [key, node] : document) {
      // Only top-level keys are walked; a nested table or array arrives here as nullopt. The form
      // keeps what the text loses: 80 and "80" both give the text 80, the first as Number, the
      // second as Text. Booleans go in as Text.
      set_key(table, key.str(), scalar_text(node), node.is_number() ? ValueForm::Number : ValueForm::Text);
    }
    return table;
  } catch (const toml::parse_error& error) {
    // toml++ counts lines and columns from 1 already, so they are used without adjustment.
    const toml::source_position& where = error.source().begin;
    return std::unexpected(ReadError{ReadError::Kind::Syntax,
                                     std::string(error.description()) + position_suffix(where.line, where.column),
                                     where.line, where.column});
  } catch (const std::exception& error) {
    // Must stay after the parse_error handler, which it would otherwise shadow; no position is
    // known here.
    return std::unexpected(ReadError{ReadError::Kind::Syntax, error.what()});
  }
}

}  // namespace dravik::config
