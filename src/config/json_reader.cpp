// JSON through the RapidJSON DOM: strict JSON, parsed iteratively so that
// deep nesting cannot exhaust the stack.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "config/readers.hpp"
#include "config/text.hpp"

namespace dravik::config {

namespace {

std::optional<std::string> scalar_text(const rapidjson::Value& value) {
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  if (value.IsBool()) return value.GetBool() ? "true" : "false";
  if (value.IsInt64()) return std::to_string(value.GetInt64());
  if (value.IsUint64()) return std::to_string(value.GetUint64());
  if (value.IsNumber()) return float_text(value.GetDouble());
  return std::nullopt;  // null, objects and arrays
}

// RapidJSON's messages end in a period; ours go on with the position.
std::string parse_error_text(rapidjson::ParseErrorCode code) {
  std::string text = rapidjson::GetParseError_En(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

ReadResult read_json(std::string_view text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError()) {
    TextPosition where = position_at(text, document.GetErrorOffset());
    return std::unexpected(ReadError{
        ReadError::Kind::Syntax, parse_error_text(document.GetParseError()) + position_suffix(where.line, where.column),
        where.line, where.column});
  }
  KeyTable table;
  if (!document.IsObject()) return table;
  for (const auto& member : document.GetObject()) {
    set_key(table, std::string_view(member.name.GetString(), member.name.GetStringLength()), scalar_text(member.value),
            member.value.IsNumber() ? ValueForm::Number : ValueForm::Text);
  }
  return table;
}

}  // namespace dravik::config
