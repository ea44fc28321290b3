// The listing reader: a body either parses into entries or is rejected
// with a fault that names a line and column inside the body.
//
// What it proves: an accepted body's entries are checked against two
// readings of the target's own. RapidJSON's document reader, which shares
// only the tokenizer (escapes included) with the listing reader, reads the
// same body into a tree, and the fields are taken from that tree here
// (object members by key, four-element arrays by position, unknown members
// skipped, a size from its literal digits): they must be the entries. And
// a listing the target writes from the entries (names with their bytes as
// they are) must read back as the same entries. The count of entries
// against the body's size and the position of a fault are smoke checks of
// the reader's own bookkeeping.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/document.h>

#include "client/listing.hpp"
#include "driver.hpp"

namespace dravik::fuzz {

namespace {

// The number that ends `text` after `marker`, if the text ends that way.
std::optional<std::size_t> trailing_number(std::string_view& text, std::string_view marker) {
  std::size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(at + marker.size());
  std::size_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  text = text.substr(0, at);
  return value;
}

// A JSON string holding the bytes: quote, backslash and control bytes
// escaped, every other byte (a name's bytes that are not UTF-8 included)
// as it is.
void append_string(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

// A listing written from the entries, one object per entry with only the
// members it has.
std::string rebuilt_listing(const std::vector<client::RemoteEntry>& entries) {
  std::string out = "[";
  for (const auto& entry : entries) {
    if (out.size() > 1) out += ",";
    out += "{";
    bool first = true;
    const auto member = [&](std::string_view key) {
      if (!first) out += ",";
      first = false;
      out += fmt::format("\"{}\":", key);
    };
    for (const auto& [key, text] : {std::pair{"name", &entry.name}, std::pair{"type", &entry.type},
                                    std::pair{"mtime", &entry.mtime}}) {
      if (!*text) continue;
      member(key);
      append_string(out, **text);
    }
    if (entry.size) {
      member("size");
      out += std::to_string(*entry.size);
    }
    out += "}";
  }
  return out + "]";
}

// The entries as RapidJSON's document reader sees the body, or nothing
// when the tree is not a listing of entries.
std::optional<std::vector<client::RemoteEntry>> tree_reading(std::string_view body) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(body.data(), body.size());
  if (document.HasParseError() || !document.IsArray()) return std::nullopt;
  const auto text = [](const rapidjson::Value& value, std::optional<std::string>& field) {
    if (value.IsString()) field.emplace(value.GetString(), value.GetStringLength());
    return value.IsString() || value.IsNull();
  };
  const auto size = [](const rapidjson::Value& value, std::optional<std::uint64_t>& field) {
    if (value.IsNull()) return true;
    if (!value.IsString()) return false;  // a number's literal, with the flag above
    std::uint64_t number = 0;
    const char* end = value.GetString() + value.GetStringLength();
    auto [stop, error] = std::from_chars(value.GetString(), end, number);
    if (error != std::errc{} || stop != end) return false;
    field = number;
    return true;
  };
  std::vector<client::RemoteEntry> entries;
  for (const auto& element : document.GetArray()) {
    client::RemoteEntry entry;
    bool fits = true;
    if (element.IsObject()) {
      for (const auto& member : element.GetObject()) {
        const std::string_view key(member.name.GetString(), member.name.GetStringLength());
        if (key == "name") fits = fits && text(member.value, entry.name);
        if (key == "type") fits = fits && text(member.value, entry.type);
        if (key == "mtime") fits = fits && text(member.value, entry.mtime);
        if (key == "size") fits = fits && size(member.value, entry.size);
      }
    } else if (element.IsArray() && element.Size() == 4) {
      fits = text(element[0], entry.name) && text(element[1], entry.type) && text(element[2], entry.mtime) &&
             size(element[3], entry.size);
    } else {
      fits = false;
    }
    if (!fits) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

void fuzz_one(std::string_view input) {
  auto entries = client::parse_listing(input);
  if (entries) {
    // Every entry is an element of the array, and an element takes at
    // least two bytes ("{}").
    check(entries->size() <= input.size() / 2, "more entries than the body can hold");
    const auto tree = tree_reading(input);
    check(tree.has_value(), "an accepted listing is a listing to the document reader too");
    check(*tree == *entries, "the entries are the ones the document reader sees");
    const auto again = client::parse_listing(rebuilt_listing(*entries));
    check(again.has_value(), "a listing written from the entries is read");
    check(*again == *entries, "a listing written from the entries gives the same entries");
    return;
  }
  std::string_view message = entries.error().message;
  auto column = trailing_number(message, " column ");
  check(column.has_value(), "the fault names a column");
  auto line = trailing_number(message, " at line ");
  check(line.has_value(), "the fault names a line");
  check(!message.empty(), "the fault is named");
  const std::size_t lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  check(*line >= 1 && *line <= lines, "the line is inside the body");
  // The column may point just past the last byte (end of input).
  std::size_t line_start = 0;
  for (std::size_t current = 1; current < *line; ++current) line_start = input.find('\n', line_start) + 1;
  std::size_t line_end = input.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = input.size();
  check(*column >= 1 && *column <= line_end - line_start + 1, "the column is inside its line");
}

}  // namespace dravik::fuzz
