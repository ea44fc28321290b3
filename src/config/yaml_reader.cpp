// YAML through yaml-cpp. yaml-cpp keeps every scalar as text, so plain
// (unquoted, untagged) scalars are resolved here by the YAML 1.2 core
// schema: nulls count as not set, booleans and numbers are taken in their
// text form; quoted and explicitly tagged scalars stay text as written.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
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
// Numbers that do not fit are kept as written, and are numbers still.
struct Resolved {
  std::optional<std::string> text;
  ValueForm form = ValueForm::Text;
};

Resolved resolve_plain(const std::string& text) {
  auto number = [](std::string value) { return Resolved{std::move(value), ValueForm::Number}; };
  if (is_one_of(text, {"", "~", "null", "Null", "NULL"})) return {};
  if (is_one_of(text, {"true", "True", "TRUE"})) return {"true"};
  if (is_one_of(text, {"false", "False", "FALSE"})) return {"false"};
  std::string_view view = text;
  if (all_of_base(without_sign(view), 10)) {
    if (view.front() == '+') view.remove_prefix(1);
    if (auto value = parse_integer(view, 10)) return number(std::to_string(*value));
    return number(text);
  }
  if (view.starts_with("0o") && all_of_base(view.substr(2), 8)) {
    if (auto value = parse_integer(view.substr(2), 8)) return number(std::to_string(*value));
    return number(text);
  }
  if (view.starts_with("0x") && all_of_base(view.substr(2), 16)) {
    if (auto value = parse_integer(view.substr(2), 16)) return number(std::to_string(*value));
    return number(text);
  }
  if (is_float_form(view)) {
    if (view.front() == '+') view.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error == std::errc() && end == view.data() + view.size()) return number(float_text(value));
    return number(text);
  }
  if (is_one_of(without_sign(view), {".inf", ".Inf", ".INF"})) {
    double infinity = std::numeric_limits<double>::infinity();
    return number(float_text(view.front() == '-' ? -infinity : infinity));
  }
  if (is_one_of(view, {".nan", ".NaN", ".NAN"})) return number(float_text(std::numeric_limits<double>::quiet_NaN()));
  return {text};
}

Resolved scalar_text(const YAML::Node& node) {
  if (!node.IsScalar()) return {};  // null, sequences and mappings
  // yaml-cpp tags plain scalars "?" and quoted ones "!".
  if (node.Tag() == "?") return resolve_plain(node.Scalar());
  return {node.Scalar()};
}

// The first character outside YAML's printable set (C0 controls but tab,
// line feed and carriage return; DEL; C1 controls but NEL; U+FFFE and
// U+FFFF), which a YAML stream must not hold. yaml-cpp takes a NUL for the
// end of the stream and quotes such characters raw in its messages.
std::optional<std::size_t> first_non_printable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return i;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f && next != 0x85) return i;
    if (c == 0xef && next == 0xbf && (third == 0xbe || third == 0xbf)) return i;
  }
  return std::nullopt;
}

// The code point of the UTF-8 sequence at the offset (the text is UTF-8).
std::uint32_t code_point_at(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return c;
  if (c < 0xe0) return (c & 0x1fu) << 6 | (static_cast<unsigned char>(text[at + 1]) & 0x3fu);
  return (c & 0x0fu) << 12 | (static_cast<unsigned char>(text[at + 1]) & 0x3fu) << 6 |
         (static_cast<unsigned char>(text[at + 2]) & 0x3fu);
}

// Where each document of a stream starts; nothing else is kept.
class DocumentStarts : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  std::vector<YAML::Mark> starts;
};

// The number of documents in the stream. yaml-cpp 0.7 never gets past a
// "," outside a flow collection at the top of a document (",", "[a],"):
// it makes an empty document of it without consuming it, again and again,
// so the stream is taken one document at a time here and a document that
// starts where the one before started is that fault, not another document.
std::expected<std::size_t, ReadError> count_documents(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  DocumentStarts documents;
  while (parser.HandleNextDocument(documents)) {
    const auto& starts = documents.starts;
    if (starts.size() >= 2 && starts.back().pos == starts[starts.size() - 2].pos) {
      const YAML::Mark& mark = starts.back();
      const auto at = static_cast<std::size_t>(mark.pos);
      std::string what = at < text.size() && text[at] == ',' ? "Unexpected \",\" outside a flow collection"
                                                               : "Unexpected token at the top of a document";
      const std::size_t line = static_cast<std::size_t>(mark.line) + 1;
      const std::size_t column = static_cast<std::size_t>(mark.column) + 1;
      return std::unexpected(ReadError{ReadError::Kind::Syntax, what + position_suffix(line, column), line, column});
    }
  }
  return documents.starts.size();
}

}  // namespace

ReadResult read_yaml(std::string_view text) {
  if (auto at = first_non_printable(text)) {
    const TextPosition where = position_at(text, *at);
    return std::unexpected(ReadError{
        ReadError::Kind::Syntax,
        fmt::format("Non-printable character U+{:04X}", code_point_at(text, *at)) + position_suffix(where.line, where.column),
        where.line, where.column});
  }
  try {
    const std::string whole(text);
    auto count = count_documents(whole);
    if (!count) return std::unexpected(count.error());
    if (*count > 1) {
      return std::unexpected(
          ReadError{ReadError::Kind::Content, "Got " + std::to_string(*count) + " YAML documents, expected 1"});
    }
    KeyTable table;
    if (*count == 0) return table;
    const YAML::Node document = YAML::Load(whole);
    if (!document.IsMap()) return table;
    for (const auto& pair : document) {
      if (!pair.first.IsScalar()) continue;  // a key that is itself a collection names nothing we ask for
      Resolved value = scalar_text(pair.second);
      set_key(table, pair.first.Scalar(), std::move(value.text), value.form);
    }
    return table;
  } catch (const YAML::Exception& error) {
    ReadError failure{ReadError::Kind::Syntax, error.msg};
    if (!error.mark.is_null()) {
      failure.line = static_cast<std::size_t>(error.mark.line) + 1;
      failure.column = static_cast<std::size_t>(error.mark.column) + 1;
      // yaml-cpp reads on past the end of the text when an escape or a
      // quoted scalar is cut off there; its mark then lies beyond the text.
      if (error.mark.pos < 0 || static_cast<std::size_t>(error.mark.pos) > text.size()) {
        const TextPosition end = position_at(text, text.size());
        failure.line = end.line;
        failure.column = end.column;
      }
      failure.message += position_suffix(*failure.line, *failure.column);
    }
    return std::unexpected(failure);
  } catch (const std::exception& error) {
    return std::unexpected(ReadError{ReadError::Kind::Syntax, error.what()});
  }
}

}  // namespace dravik::config
