// The listing reader.
//
// One pass of RapidJSON's SAX reader over the body drives a small state
// machine that builds the entries as the events arrive; no document tree is
// ever made. The reader runs iteratively (no recursion, so a deeply nested
// unknown value cannot exhaust the stack), validates the UTF-8 of every
// string but a `name` value, and hands numbers over as their literal text so
// that `size` is judged on exactly what the server wrote: RapidJSON would
// otherwise turn an integer above 2^64 - 1 into a double, and "-0" into a
// plain zero.
//
// A name is taken as the bytes the server wrote: a file name on Linux is
// bytes, and a server writes it out as it is, valid UTF-8 or not. Its JSON
// escapes are still decoded and must still be sound.
//
// Any fault stops the reader: the handler returns false with its own
// message, or RapidJSON reports a syntax error, and the caller gets only a
// DecodeError naming the fault and its line and column. Lines and columns
// are counted from 1; a column counts bytes.
#include "client/listing.hpp"

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace dravik::client {
namespace {

// Whether the string being read is a `name` value, whose raw bytes are
// taken without the UTF-8 check; set by the handler as the events arrive.
struct NameBytes {
  bool raw = false;
  // How many raw bytes ED were followed by a byte A0..FF in the current
  // name (see holds_encoded_surrogate).
  std::size_t raw_surrogate_leads = 0;
};

// The body as RapidJSON's input: bounded by its length rather than a NUL
// (a NUL byte reads as the end, which the reader then reports as a fault
// or, after the listing, leaves for the trailing-bytes check).
struct BodyStream {
  using Ch = char;

  BodyStream(const char* begin, std::size_t size, NameBytes* names)
      : current(begin), begin(begin), end(begin + size), names(names) {}

  Ch Peek() const { return current == end ? '\0' : *current; }
  Ch Take() { return current == end ? '\0' : *current++; }
  std::size_t Tell() const { return static_cast<std::size_t>(current - begin); }

  // Never written to.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  const char* current;
  const char* begin;
  const char* end;
  NameBytes* names;
};

// Whether the two bytes start the three-byte form of a surrogate, ED A0..BF.
// The byte after a raw ED may be the first of an escape's output, which is
// never in A0..BF, so only that range counts.
constexpr bool is_surrogate_start(char first, char second) {
  const auto b = static_cast<unsigned char>(second);
  return static_cast<unsigned char>(first) == 0xED && b >= 0xA0 && b <= 0xBF;
}

// UTF-8, except that the raw bytes of a name are copied unchecked.
struct ListingEncoding : rapidjson::UTF8<char> {
  template <typename InputStream, typename OutputStream>
  static bool Validate(InputStream& is, OutputStream& os) {
    if (!is.names->raw) return rapidjson::UTF8<char>::Validate(is, os);
    const char c = is.Take();
    if (is_surrogate_start(c, is.Peek())) ++is.names->raw_surrogate_leads;
    os.Put(c);
    return true;
  }
};

}  // namespace
}  // namespace dravik::client

// A local copy of the stream lets the compiler keep the read position in a
// register while RapidJSON scans a string or number.
template <>
struct rapidjson::StreamTraits<dravik::client::BodyStream> {
  enum { copyOptimization = 1 };
};

namespace dravik::client {
namespace {

using rapidjson::SizeType;

// How much of a string value an error message quotes.
constexpr std::size_t kQuotedPrefix = 64;

// The text of a string value for an error message, cut short (at a
// character boundary) when it is long.
std::string describe_string(std::string_view text) {
  if (text.size() <= kQuotedPrefix) return "string " + log::quoted(text);
  std::size_t cut = kQuotedPrefix;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "string " + log::quoted(text.substr(0, cut)) + "...";
}

bool is_float_literal(std::string_view number) {
  for (const char c : number) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

std::string describe_number(std::string_view number) {
  return fmt::format("{} `{}`", is_float_literal(number) ? "floating point" : "integer", number);
}

// A literal JSON number as an unsigned 64-bit integer; nothing for negative
// numbers, fractions, exponents and values above 2^64 - 1.
std::optional<std::uint64_t> to_uint64(std::string_view number) {
  if (number.empty() || number.front() == '-' || is_float_literal(number)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : number) {
    const auto d = static_cast<std::uint64_t>(digit - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// RapidJSON checks the raw bytes of a string, but in the version we build
// against a lone low surrogate written as an escape (\uDC00) still comes
// out as the bytes ED B0 80, which are not UTF-8. Every other byte sequence
// has been validated already, so an ED followed by A0..BF is the only
// thing left to look for.
std::size_t encoded_surrogates(std::string_view text) {
  // A plain loop: the strings are short, and a library search call per
  // string costs more than it saves.
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (is_surrogate_start(text[i], text[i + 1])) ++count;
  }
  return count;
}

bool holds_encoded_surrogate(std::string_view text) { return encoded_surrogates(text) != 0; }

// Receives the reader's events and turns them into entries.
class ListingHandler {
 public:
  std::vector<RemoteEntry> take_entries() { return std::move(entries_); }
  NameBytes* name_bytes() { return &names_; }
  const std::string& fault() const { return fault_; }
  // Where the fault lies, relative to the offset the reader reports when
  // the handler stops it: that is just past a string or literal, at the
  // start of a number, and at a bracket (not yet taken).
  std::ptrdiff_t fault_delta() const { return fault_delta_; }

  bool Null() {
    fault_delta_ = -1;
    return scalar(Value{Kind::Null, {}});
  }
  bool Bool(bool value) {
    fault_delta_ = -1;
    return scalar(Value{value ? Kind::True : Kind::False, {}});
  }
  bool RawNumber(const char* text, SizeType length, bool) {
    fault_delta_ = static_cast<std::ptrdiff_t>(length) - 1;
    return scalar(Value{Kind::Number, {text, length}});
  }
  bool String(const char* text, SizeType length, bool) {
    fault_delta_ = -1;
    const std::string_view view(text, length);
    // In a name, only the surrogates that escapes made are faults; the
    // same bytes written raw are the name's own.
    const std::size_t allowed = names_.raw ? names_.raw_surrogate_leads : 0;
    if (encoded_surrogates(view) > allowed) return fail("lone surrogate in unicode escape");
    return scalar(Value{Kind::String, view});
  }
  bool Key(const char* text, SizeType length, bool) {
    fault_delta_ = -1;
    const std::string_view key(text, length);
    if (holds_encoded_surrogate(key)) return fail("lone surrogate in unicode escape");
    if (state_ == State::Ignore) return true;
    // The reader only delivers keys inside objects, and the only objects
    // not being ignored are entries.
    if (key == "name") return expect_field(Field::Name, "name");
    if (key == "type") return expect_field(Field::Type, "type");
    if (key == "mtime") return expect_field(Field::Mtime, "mtime");
    if (key == "size") return expect_field(Field::Size, "size");
    state_ = State::Ignore;
    ignore_depth_ = 0;
    return true;
  }
  bool StartObject() {
    fault_delta_ = 0;
    return compound(Kind::Object);
  }
  bool StartArray() {
    fault_delta_ = 0;
    return compound(Kind::Array);
  }
  bool EndObject(SizeType) {
    fault_delta_ = 0;
    if (state_ == State::Ignore) return close_ignored();
    // An entry object ends (the reader never ends an object elsewhere).
    entries_.push_back(std::move(entry_));
    state_ = State::Listing;
    return true;
  }
  bool EndArray(SizeType) {
    fault_delta_ = 0;
    switch (state_) {
      case State::Ignore:
        return close_ignored();
      case State::Listing:
        state_ = State::Done;
        return true;
      case State::Tuple:
        if (tuple_index_ < 4) {
          return fail(fmt::format("invalid length {}, expected struct RemoteEntry with 4 elements", tuple_index_));
        }
        entries_.push_back(std::move(entry_));
        state_ = State::Listing;
        return true;
      default:
        return fail("unexpected end of array");
    }
  }

  // Unused: numbers arrive as RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

 private:
  enum class State {
    Root,     // before the document's value
    Listing,  // inside the top-level array, between entries
    Member,   // inside an entry object, a known key's value comes next
    Object,   // inside an entry object, between members
    Tuple,    // inside an entry written as an array
    Ignore,   // inside (or before) the value of an unknown key
    Done,     // the top-level array is closed
  };
  enum class Field : int { Name = 0, Type = 1, Mtime = 2, Size = 3 };
  enum class Kind { Null, True, False, Number, String, Object, Array };
  struct Value {
    Kind kind;
    std::string_view text;  // the number's literal or the string's decoded bytes
  };

  static std::string describe(const Value& value) {
    switch (value.kind) {
      case Kind::Null:
        return "null";
      case Kind::True:
        return "boolean `true`";
      case Kind::False:
        return "boolean `false`";
      case Kind::Number:
        return describe_number(value.text);
      case Kind::String:
        return describe_string(value.text);
      case Kind::Object:
        return "map";
      case Kind::Array:
        return "sequence";
    }
    return "value";
  }

  bool expect_field(Field field, std::string_view name) {
    const unsigned bit = 1u << static_cast<int>(field);
    if (seen_fields_ & bit) return fail(fmt::format("duplicate field `{}`", name));
    seen_fields_ |= bit;
    field_ = field;
    state_ = State::Member;
    expect_name(field == Field::Name);
    return true;
  }

  // A scalar value in whatever place the state says it stands.
  bool scalar(const Value& value) {
    switch (state_) {
      case State::Root:
        return fail(fmt::format("invalid type: {}, expected a sequence", describe(value)));
      case State::Listing:
        return fail(fmt::format("invalid type: {}, expected struct RemoteEntry", describe(value)));
      case State::Member:
        state_ = State::Object;
        expect_name(false);
        return assign(field_, value);
      case State::Tuple:
        if (tuple_index_ == 4) return fail("trailing characters");
        expect_name(false);
        return assign(static_cast<Field>(tuple_index_++), value);
      case State::Ignore:
        // A scalar at depth 0 is the whole unknown value.
        if (ignore_depth_ == 0) state_ = State::Object;
        return true;
      default:
        return fail("unexpected value");
    }
  }

  // The start of an object or array.
  bool compound(Kind kind) {
    const Value value{kind, {}};
    switch (state_) {
      case State::Root:
        if (kind == Kind::Array) {
          state_ = State::Listing;
          return true;
        }
        return fail(fmt::format("invalid type: {}, expected a sequence", describe(value)));
      case State::Listing:
        entry_ = RemoteEntry{};
        if (kind == Kind::Object) {
          seen_fields_ = 0;
          state_ = State::Object;
        } else {
          tuple_index_ = 0;
          state_ = State::Tuple;
          expect_name(true);  // a name comes first
        }
        return true;
      case State::Member:
        return fail(fmt::format("invalid type: {}, expected {}", describe(value), expectation(field_)));
      case State::Tuple:
        if (tuple_index_ == 4) return fail("trailing characters");
        return fail(fmt::format("invalid type: {}, expected {}", describe(value),
                                expectation(static_cast<Field>(tuple_index_))));
      case State::Ignore:
        ++ignore_depth_;
        return true;
      default:
        return fail("unexpected value");
    }
  }

  void expect_name(bool name) {
    names_.raw = name;
    names_.raw_surrogate_leads = 0;
  }

  bool close_ignored() {
    if (--ignore_depth_ == 0) state_ = State::Object;
    return true;
  }

  static std::string_view expectation(Field field) { return field == Field::Size ? "u64" : "a string"; }

  bool assign(Field field, const Value& value) {
    if (value.kind == Kind::Null) return true;  // null leaves the field absent
    if (field == Field::Size) {
      if (value.kind == Kind::Number) {
        if (const auto size = to_uint64(value.text)) {
          entry_.size = *size;
          return true;
        }
        if (!is_float_literal(value.text)) {
          return fail(fmt::format("invalid value: {}, expected u64", describe(value)));
        }
      }
      return fail(fmt::format("invalid type: {}, expected u64", describe(value)));
    }
    if (value.kind != Kind::String) {
      return fail(fmt::format("invalid type: {}, expected a string", describe(value)));
    }
    std::optional<std::string>& slot = field == Field::Name   ? entry_.name
                                       : field == Field::Type ? entry_.type
                                                              : entry_.mtime;
    slot.emplace(value.text);
    return true;
  }

  bool fail(std::string message) {
    fault_ = std::move(message);
    return false;
  }

  std::vector<RemoteEntry> entries_;
  NameBytes names_;
  RemoteEntry entry_;
  State state_ = State::Root;
  Field field_ = Field::Name;
  unsigned seen_fields_ = 0;
  int tuple_index_ = 0;
  std::size_t ignore_depth_ = 0;
  std::string fault_;
  std::ptrdiff_t fault_delta_ = 0;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The previous byte before `offset` that is not white space, if any.
std::optional<char> previous_significant(std::string_view body, std::size_t offset) {
  while (offset > 0) {
    --offset;
    if (!is_json_whitespace(body[offset])) return body[offset];
  }
  return std::nullopt;
}

// Words for RapidJSON's own syntax errors, in the same style as the
// handler's.
std::string syntax_fault(rapidjson::ParseErrorCode code, std::string_view body, std::size_t offset) {
  using namespace rapidjson;
  const bool at_end = offset >= body.size();
  const char here = at_end ? '\0' : body[offset];
  const bool after_comma = previous_significant(body, offset) == ',';
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case kParseErrorValueInvalid:
      if (at_end) return "EOF while parsing a value";
      if (here == ']' && after_comma) return "trailing comma";
      return "expected value";
    case kParseErrorObjectMissName:
      if (at_end) return "EOF while parsing an object";
      if (here == '}' && after_comma) return "trailing comma";
      return "key must be a string";
    case kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringMissQuotationMark:
      return at_end ? "EOF while parsing a string" : "control character (\\u0000-\\u001F) found while parsing a string";
    case kParseErrorStringEscapeInvalid:
      if (static_cast<unsigned char>(here) < 0x20) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      return "invalid escape";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid unicode escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "lone surrogate in unicode escape";
    case kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in string";
    case kParseErrorNumberTooBig:
      return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return "syntax error";
  }
}

DecodeError decode_error(std::string_view body, std::string fault, std::size_t offset) {
  if (offset > body.size()) offset = body.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = body.find('\n'); i != std::string_view::npos && i < offset; i = body.find('\n', i + 1)) {
    ++line;
    line_start = i + 1;
  }
  return DecodeError{fmt::format("{} at line {} column {}", fault, line, offset - line_start + 1)};
}

}  // namespace

std::expected<std::vector<RemoteEntry>, DecodeError> parse_listing(std::string_view body) {
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

  ListingHandler handler;
  BodyStream stream(body.data(), body.size(), handler.name_bytes());
  rapidjson::GenericReader<ListingEncoding, ListingEncoding> reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination) {
      const auto offset = static_cast<std::ptrdiff_t>(result.Offset()) + handler.fault_delta();
      return std::unexpected(
          decode_error(body, handler.fault(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0))));
    }
    return std::unexpected(decode_error(body, syntax_fault(result.Code(), body, result.Offset()), result.Offset()));
  }

  // The reader stops after the top-level value; only white space may
  // follow it.
  for (std::size_t i = stream.Tell(); i < body.size(); ++i) {
    if (!is_json_whitespace(body[i])) return std::unexpected(decode_error(body, "trailing characters", i));
  }
  return handler.take_entries();
}

}  // namespace dravik::client
