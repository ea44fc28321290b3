// YAML through yaml-cpp. yaml-cpp keeps every scalar as text, so plain
// (unquoted, untagged) scalars are resolved here by the YAML 1.2 core
// schema: nulls count as not set, booleans and numbers are taken in their
// text form; quoted and explicitly tagged scalars stay text as written.
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "config/readers.hpp"
#include "config/text.hpp"

namespace dravik::config {

namespace {

std::optional<long long> parse_integer(std::string_view digits, int base) {
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The text form of a plain scalar; nullopt for a null.
std::optional<std::string> resolve_plain(const std::string& text) {
  static const std::regex null_form("~|null|Null|NULL|");
  static const std::regex true_form("true|True|TRUE");
  static const std::regex false_form("false|False|FALSE");
  static const std::regex decimal_form("[-+]?[0-9]+");
  static const std::regex octal_form("0o[0-7]+");
  static const std::regex hex_form("0x[0-9a-fA-F]+");
  static const std::regex float_form(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const std::regex infinity_form(R"([-+]?\.(inf|Inf|INF))");
  static const std::regex nan_form(R"(\.(nan|NaN|NAN))");

  if (std::regex_match(text, null_form)) return std::nullopt;
  if (std::regex_match(text, true_form)) return "true";
  if (std::regex_match(text, false_form)) return "false";
  // Integers too large for 64 bits are kept as written.
  if (std::regex_match(text, decimal_form)) {
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (auto value = parse_integer(digits, 10)) return std::to_string(*value);
    return text;
  }
  if (std::regex_match(text, octal_form)) {
    if (auto value = parse_integer(std::string_view(text).substr(2), 8)) return std::to_string(*value);
    return text;
  }
  if (std::regex_match(text, hex_form)) {
    if (auto value = parse_integer(std::string_view(text).substr(2), 16)) return std::to_string(*value);
    return text;
  }
  if (std::regex_match(text, float_form)) {
    std::string_view number = text;
    if (number.front() == '+') number.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc() && end == number.data() + number.size()) return float_text(value);
    return text;
  }
  if (std::regex_match(text, infinity_form)) {
    return float_text(text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity());
  }
  if (std::regex_match(text, nan_form)) return float_text(std::numeric_limits<double>::quiet_NaN());
  return text;
}

std::optional<std::string> scalar_text(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;  // null, sequences and mappings
  // yaml-cpp tags plain scalars "?" and quoted ones "!".
  if (node.Tag() == "?") return resolve_plain(node.Scalar());
  return node.Scalar();
}

}  // namespace

ReadResult read_yaml(std::string_view text) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) {
      return std::unexpected(ReadError{ReadError::Kind::Content,
                                       "Got " + std::to_string(documents.size()) + " YAML documents, expected 1"});
    }
    KeyTable table;
    if (documents.empty() || !documents.front().IsMap()) return table;
    for (const auto& pair : documents.front()) {
      if (!pair.first.IsScalar()) continue;  // a key that is itself a collection names nothing we ask for
      set_key(table, pair.first.Scalar(), scalar_text(pair.second));
    }
    return table;
  } catch (const YAML::Exception& error) {
    std::string message = error.msg;
    if (!error.mark.is_null()) message += position_suffix(error.mark.line + 1, error.mark.column + 1);
    return std::unexpected(ReadError{ReadError::Kind::Syntax, message});
  } catch (const std::exception& error) {
    return std::unexpected(ReadError{ReadError::Kind::Syntax, error.what()});
  }
}

}  // namespace dravik::config
