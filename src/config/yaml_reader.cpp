// YAML through yaml-cpp. yaml-cpp keeps every scalar as text, so plain
// (unquoted, untagged) scalars are resolved here by the YAML 1.2 core
// schema: nulls count as not set, booleans and numbers are taken in their
// text form; quoted and explicitly tagged scalars stay text as written.
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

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

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> forms) {
  for (std::string_view form : forms) {
    if (text == form) return true;
  }
  return false;
}

bool all_of_base(std::string_view digits, int base) {
  if (digits.empty()) return false;
  for (char c : digits) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_form(std::string_view text) {
  std::string_view rest = without_sign(text);
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    return i - start;
  };
  std::size_t whole = digits();
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    if (digits() == 0 && whole == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == rest.size();
}

// The text form of a plain scalar by the core schema; nullopt for a null.
// Numbers that do not fit are kept as written.
std::optional<std::string> resolve_plain(const std::string& text) {
  if (is_one_of(text, {"", "~", "null", "Null", "NULL"})) return std::nullopt;
  if (is_one_of(text, {"true", "True", "TRUE"})) return "true";
  if (is_one_of(text, {"false", "False", "FALSE"})) return "false";
  std::string_view view = text;
  if (all_of_base(without_sign(view), 10)) {
    if (view.front() == '+') view.remove_prefix(1);
    if (auto value = parse_integer(view, 10)) return std::to_string(*value);
    return text;
  }
  if (view.starts_with("0o") && all_of_base(view.substr(2), 8)) {
    if (auto value = parse_integer(view.substr(2), 8)) return std::to_string(*value);
    return text;
  }
  if (view.starts_with("0x") && all_of_base(view.substr(2), 16)) {
    if (auto value = parse_integer(view.substr(2), 16)) return std::to_string(*value);
    return text;
  }
  if (is_float_form(view)) {
    if (view.front() == '+') view.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error == std::errc() && end == view.data() + view.size()) return float_text(value);
    return text;
  }
  if (is_one_of(without_sign(view), {".inf", ".Inf", ".INF"})) {
    double infinity = std::numeric_limits<double>::infinity();
    return float_text(view.front() == '-' ? -infinity : infinity);
  }
  if (is_one_of(view, {".nan", ".NaN", ".NAN"})) return float_text(std::numeric_limits<double>::quiet_NaN());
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
    ReadError failure{ReadError::Kind::Syntax, error.msg};
    if (!error.mark.is_null()) {
      failure.line = static_cast<std::size_t>(error.mark.line) + 1;
      failure.column = static_cast<std::size_t>(error.mark.column) + 1;
      failure.message += position_suffix(*failure.line, *failure.column);
    }
    return std::unexpected(failure);
  } catch (const std::exception& error) {
    return std::unexpected(ReadError{ReadError::Kind::Syntax, error.what()});
  }
}

}  // namespace dravik::config
