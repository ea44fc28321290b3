// The Hjson reader: a recursive-descent parser over the UTF-8 bytes, and
// the key table of its top level. The rules follow the Hjson reference
// grammar, including its less obvious ones:
// - a quoteless value runs to the end of its line (commas, braces and
//   comment marks included) unless what stands before one of , } ] # //
//   /* is a complete number, true, false or null;
// - a number is JSON's grammar; leading zeros, or anything after it on the
//   line, make the whole value a quoteless string;
// - a root that does not start with { or [ is read as an object without
//   braces first, and as a single value only when that fails; a quoteless
//   string is not taken as the root (it would turn any broken document
//   into text), so the object's error is reported then.
// Where the reference reader accepts sloppy input by accident (a value
// missing at the end of the input, an unterminated block comment), this one
// reports an error.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "config/hjson.hpp"
#include "config/readers.hpp"
#include "config/text.hpp"

namespace dravik::config::hjson {

namespace {

// Lies outside 0 to 255, the range of a byte read as unsigned char, so no byte of the input can be
// mistaken for the end.
constexpr int kEnd = -1;

bool is_punctuator(int c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }
// Every control character counts as whitespace, line breaks included; callers for which a line
// break matters test for '\n' themselves.
bool is_white(int c) { return c != kEnd && c <= ' '; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// The first byte carries the length mark and the top bits, each following byte six more bits:
// U+20AC becomes E2 82 AC. The caller has to keep surrogates out, as escape does.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The number a quoteless value stands for, in its text form, if it is one.
std::optional<std::string> number_text(std::string_view text) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : kEnd; };
  if (at(i) == '-') ++i;
  std::size_t integer_start = i;
  while (is_digit(at(i))) ++i;
  std::size_t integer_digits = i - integer_start;
  if (integer_digits == 0) return std::nullopt;
  if (integer_digits > 1 && text[integer_start] == '0') return std::nullopt;  // leading zeros
  bool integral = true;
  if (at(i) == '.') {
    integral = false;
    ++i;
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    integral = false;
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    std::size_t exponent_start = i;
    while (is_digit(at(i))) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Integers go through long long so that no digit is lost to rounding. One too large for 64 bits
  // fails here and falls through to the double below.
  if (integral) {
    long long value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) return std::to_string(value);
  }
  double value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  // A value out of a double's range, such as 1e999, is no number here, so quoteless goes on to
  // treat it as text.
  if (error != std::errc() || end != last || !std::isfinite(value)) {
    return std::nullopt;
  }
  return float_text(value);
}

// Holds one position in the text, which the methods move forward as they consume input. Each
// method expects to be called at the first character of its construct and leaves the position just
// behind it. A failure is recorded once in error_ and then passed up as false or nullopt, so
// callers return at once without adding a message of their own.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, ParseError> root() {
    // An empty text, or one of whitespace and comments only, passes through here and gives an
    // empty object from object(true).
    if (!white()) return failure();
    std::optional<Value> value;
    if (ch() == '{' || ch() == '[') {
      value = this->value();
      // A complete value followed by anything but whitespace and comments is a failure too.
      if (value && !trailing()) value.reset();
      if (!value) return failure();
      return std::move(*value);
    }
    // For the text 42 this attempt fails, as the end comes before a ':', and the second attempt
    // below returns the number. For "a: 1" it succeeds at once.
    value = object(true);
    if (value && trailing()) return std::move(*value);
    // Not an object without braces: perhaps a single JSON value. A
    // quoteless string would take any broken document for text, so the
    // object's error stands then.
    ParseError object_error = error_message();
    // The failed attempt may have stopped anywhere, even inside nested brackets, so position,
    // depth and error all start afresh. A leftover error_ would hide a new one, since the first is
    // kept.
    at_ = 0;
    depth_ = 0;
    error_.reset();
    if (!white()) return failure();
    // A quoted string does not touch this flag, so a value left over from the first attempt would
    // be taken for this one's.
    last_was_quoteless_string_ = false;
    value = this->value();
    if (value && !last_was_quoteless_string_ && trailing()) return std::move(*value);
    return std::unexpected(object_error);
  }

 private:
  struct Error {
    std::string message;
    std::size_t at;
  };

  int ch() const { return peek(0); }
  int peek(std::size_t ahead) const {
    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would equal kEnd.
    return at_ + ahead < text_.size() ? static_cast<unsigned char>(text_[at_ + ahead]) : kEnd;
  }
  void next() {
    // Stops at the end of the text, so at_ never exceeds its size and callers may step without
    // checking.
    if (at_ < text_.size()) ++at_;
  }

  bool fail(std::string message) { return fail_at(std::move(message), at_); }
  bool fail_at(std::string message, std::size_t at) {
    // The first error wins, as it is nearest to the cause. The constant false lets callers write
    // return fail(...).
    if (!error_) error_ = Error{std::move(message), at};
    return false;
  }
  ParseError error_message() const {
    std::string message = error_ ? error_->message : "Unknown Hjson error";
    TextPosition where = position_at(text_, error_ ? error_->at : at_);
    return {message + position_suffix(where.line, where.column), where.line, where.column};
  }
  std::unexpected<ParseError> failure() const { return std::unexpected(error_message()); }

  // The character at the current position, for messages.
  std::string current() const {
    int c = ch();
    if (c == kEnd) return "end of input";
    if (c == '\n' || c == '\r') return "a line break";
    if (c < ' ') return fmt::format("character {:#04x}", c);
    // Takes in the UTF-8 continuation bytes (10xxxxxx) that follow, so that a message never shows
    // half a character.
    std::size_t length = 1;
    while (at_ + length < text_.size() && (static_cast<unsigned char>(text_[at_ + length]) & 0xC0) == 0x80) ++length;
    return "'" + std::string(text_.substr(at_, length)) + "'";
  }

  // Skips whitespace and comments; false for an unterminated /* comment.
  bool white() {
    for (;;) {
      while (is_white(ch())) next();
      if (ch() == '#' || (ch() == '/' && peek(1) == '/')) {
        while (ch() != kEnd && ch() != '\n') next();
      } else if (ch() == '/' && peek(1) == '*') {
        // Remembered so that the error points to where the comment was opened, not to the end of
        // the input.
        std::size_t start = at_;
        next();
        next();
        while (ch() != kEnd && !(ch() == '*' && peek(1) == '/')) next();
        if (ch() == kEnd) return fail_at("Unterminated /* comment", start);
        next();
        next();
      } else {
        return true;
      }
    }
  }

  // Called after a root value; whatever is left besides whitespace and comments is an error at its
  // first character.
  bool trailing() {
    if (!white()) return false;
    if (ch() != kEnd) return fail("Syntax error, found trailing characters (" + current() + ")");
    return true;
  }

  bool enter() {
    // Counts open braces and brackets. Object and array count down again when they close; on an
    // error they need not, as the parse ends there or root resets the depth. An object without
    // braces is not counted.
    if (++depth_ > kMaxDepth) return fail(fmt::format("Nesting deeper than {} levels", kMaxDepth));
    return true;
  }

  // Chooses by the first character that is neither whitespace nor in a comment. Object and array
  // call back into this method for their contents, which makes it the centre of the recursion that
  // kMaxDepth limits.
  std::optional<Value> value() {
    if (!white()) return std::nullopt;
    switch (ch()) {
      case '{': return object(false);
      case '[': return array();
      case '"':
      case '\'': {
        auto text = string(true);
        if (!text) return std::nullopt;
        Value result;
        result.kind = Value::Kind::String;
        result.text = std::move(*text);
        return result;
      }
      // The end is handled here because quoteless relies on having at least one character.
      case kEnd: fail("Found end of input while looking for a value"); return std::nullopt;
      default: return quoteless();
    }
  }

  // Reads members until '}' or, without braces, until the end of the input. A '}' in the form
  // without braces is not taken as a closing mark: it reaches key_name, which refuses it.
  std::optional<Value> object(bool without_braces) {
    Value result;
    result.kind = Value::Kind::Object;
    if (!without_braces) {
      if (!enter()) return std::nullopt;
      next();  // {
    }
    if (!white()) return std::nullopt;
    // An empty object is caught here, since the loop starts by reading a key.
    if (!without_braces && ch() == '}') {
      next();
      --depth_;
      return result;
    }
    while (ch() != kEnd) {
      auto key = key_name();
      if (!key) return std::nullopt;
      if (!white()) return std::nullopt;
      if (ch() != ':') {
        fail("Expected ':' instead of " + current());
        return std::nullopt;
      }
      next();
      auto member = value();
      if (!member) return std::nullopt;
      // A repeated key takes the new value but keeps its first place: a, b, a gives a with the
      // later value, then b.
      auto same = std::find_if(result.members.begin(), result.members.end(),
                               [&](const auto& existing) { return existing.first == *key; });
      if (same != result.members.end()) {
        same->second = std::move(*member);
      } else {
        result.members.emplace_back(std::move(*key), std::move(*member));
      }
      if (!white()) return std::nullopt;
      // One comma at most is skipped, and the closing brace is looked for after it. So {a:1,} is
      // accepted, while in {a:1,,b:2} the second comma reaches key_name and fails.
      if (ch() == ',') {
        next();
        if (!white()) return std::nullopt;
      }
      if (!without_braces && ch() == '}') {
        next();
        --depth_;
        return result;
      }
    }
    if (without_braces) return result;
    fail("End of input while parsing an object (did you forget a closing '}'?)");
    return std::nullopt;
  }

  std::optional<Value> array() {
    Value result;
    result.kind = Value::Kind::Array;
    if (!enter()) return std::nullopt;
    next();  // [
    if (!white()) return std::nullopt;
    while (ch() != kEnd) {
      // Tested at the top of each turn, which covers the empty array and a trailing comma alike.
      // Quoteless text does not stop at the bracket: [a, b] on one line yields the string "a, b]"
      // and then the error for the missing ']'.
      if (ch() == ']') {
        next();
        --depth_;
        return result;
      }
      auto item = value();
      if (!item) return std::nullopt;
      result.items.push_back(std::move(*item));
      if (!white()) return std::nullopt;
      if (ch() == ',') {
        next();
        if (!white()) return std::nullopt;
      }
    }
    fail("End of input while parsing an array (did you forget a closing ']'?)");
    return std::nullopt;
  }

  std::optional<std::string> key_name() {
    if (ch() == '"' || ch() == '\'') return string(false);
    std::size_t start = at_;
    std::string name;
    // Whitespace is only noted when met, because it is allowed between name and colon. "key : 1"
    // gives "key"; "my key: 1" fails when the k follows, and the error points to the space.
    std::optional<std::size_t> space;  // where whitespace began inside the name
    for (;;) {
      int c = ch();
      if (c == ':') {
        // Only a quoteless name has to be non-empty; a quoted one has returned above, so "" is a
        // valid key.
        if (name.empty()) {
          fail("Found ':' but no key name (for an empty key name use quotes)");
          return std::nullopt;
        }
        return name;
      }
      if (c == kEnd) {
        fail("Found end of input while looking for a key name (check your syntax)");
        return std::nullopt;
      }
      if (is_white(c)) {
        if (!space) space = at_ - start;
      } else if (is_punctuator(c)) {
        fail("Found " + current() +
             " where a key name was expected (check your syntax or use quotes if the key name includes {}[],: or "
             "whitespace)");
        return std::nullopt;
      } else {
        if (space) {
          fail_at("Found whitespace in your key name (use quotes to include)", start + *space);
          return std::nullopt;
        }
        name.push_back(static_cast<char>(c));
      }
      next();
    }
  }

  // A quoted string from its opening quote; ''' starts a multiline string
  // where one is allowed (values, not keys).
  std::optional<std::string> string(bool allow_multiline) {
    int quote = ch();
    std::size_t opening = at_;
    std::string text;
    next();
    for (;;) {
      int c = ch();
      if (c == kEnd) {
        fail_at("End of input while parsing a string (missing closing quote)", opening);
        return std::nullopt;
      }
      if (c == quote) {
        next();
        // Two quotes with nothing between them are either an empty string or the start of a
        // multiline one; the third quote decides. For a key the empty string is returned, and the
        // third quote then fails the search for ':'.
        if (allow_multiline && quote == '\'' && text.empty() && ch() == '\'') {
          next();
          return multiline_string(opening);
        }
        return text;
      }
      // Other control characters, such as a tab, are taken as they stand.
      if (c == '\n' || c == '\r') {
        fail("Bad string containing newline");
        return std::nullopt;
      }
      if (c == '\\') {
        next();
        if (!escape(text)) return std::nullopt;
        continue;
      }
      text.push_back(static_cast<char>(c));
      next();
    }
  }

  // Called with the position behind the backslash. Appends the decoded character and leaves the
  // position behind the whole escape.
  bool escape(std::string& text) {
    switch (ch()) {
      case '"': text.push_back('"'); break;
      case '\'': text.push_back('\''); break;
      case '\\': text.push_back('\\'); break;
      case '/': text.push_back('/'); break;
      case 'b': text.push_back('\b'); break;
      case 'f': text.push_back('\f'); break;
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case 'u': {
        next();
        auto unit = hex4();
        if (!unit) return false;
        char32_t code_point = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (ch() != '\\' || peek(1) != 'u') return fail("Lone surrogate in \\u escape");
          next();
          next();
          auto low = hex4();
          if (!low) return false;
          if (*low < 0xDC00 || *low > 0xDFFF) return fail("Lone surrogate in \\u escape");
          code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          return fail("Lone surrogate in \\u escape");
        }
        append_utf8(text, code_point);
        // Returns here because hex4 has already moved past the digits; the next() after the switch
        // would swallow one character of the string.
        return true;
      }
      default: return fail("Bad escape \\" + (ch() == kEnd ? std::string() : current()));
    }
    next();
    return true;
  }

  std::optional<char32_t> hex4() {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      int c = ch();
      int digit = is_digit(c)              ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) {
        fail("Bad \\u escape: expected four hexadecimal digits");
        return std::nullopt;
      }
      // Each digit shifts the earlier ones by one place: 00e9 gives 0, 0, 14 and then 14 * 16 + 9
      // = 233.
      unit = unit * 16 + static_cast<char32_t>(digit);
      next();
    }
    return unit;
  }

  // After the opening '''. Each line loses as much leading whitespace as
  // there were characters before the ''' on its line; the text starts on
  // the next line when nothing but whitespace follows the '''; the line
  // break before the closing ''' is not part of it; \r is dropped.
  std::optional<std::string> multiline_string(std::size_t opening) {
    std::size_t line_start = text_.rfind('\n', opening == 0 ? std::string_view::npos : opening - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t indent = position_at(text_.substr(line_start), opening - line_start).column - 1;
    // Stops early at a character that is not whitespace or at the line break, so a line indented
    // less loses no text and an empty line stays. With an indent of 4, a line with 6 spaces keeps
    // 2.
    auto skip_indent = [&] {
      for (std::size_t skip = indent; skip > 0 && is_white(ch()) && ch() != '\n'; --skip) next();
    };

    while (is_white(ch()) && ch() != '\n') next();
    // When text follows on the opening line it is taken from its first visible character, and no
    // indentation is removed there.
    if (ch() == '\n') {
      next();
      skip_indent();
    }
    std::string text;
    // Quotes seen in a row but not yet written to text, as they may be the start of the closing
    // mark.
    int quotes = 0;
    for (;;) {
      int c = ch();
      if (c == kEnd) {
        fail_at("End of input while parsing a multiline string (missing closing ''')", opening);
        return std::nullopt;
      }
      if (c == '\'') {
        next();
        if (++quotes == 3) {
          // Drops one line break only. If blanks beyond the indentation stand before the closing
          // quotes, the text ends in them and the line break stays.
          if (!text.empty() && text.back() == '\n') text.pop_back();
          return text;
        }
        continue;
      }
      // One or two quotes followed by something else were part of the text after all, so they are
      // put back before that character.
      text.append(static_cast<std::size_t>(quotes), '\'');
      quotes = 0;
      if (c == '\n') {
        text.push_back('\n');
        next();
        skip_indent();
      } else {
        if (c != '\r') text.push_back(static_cast<char>(c));
        next();
      }
    }
  }

  // A quoteless string, or true, false, null or a number.
  std::optional<Value> quoteless() {
    last_was_quoteless_string_ = false;
    if (is_punctuator(ch())) {
      fail("Found a punctuator character " + current() + " when expecting a quoteless string (check your syntax)");
      return std::nullopt;
    }
    std::size_t start = at_;
    for (;;) {
      // Steps before it looks: the first character belongs to the value whatever it is. As value
      // has skipped whitespace, so_far is never empty and front() is valid below.
      next();
      int c = ch();
      bool end_of_line = c == kEnd || c == '\n' || c == '\r';
      // These marks end the value only if what stands before them is a complete literal. "10, 20"
      // stops at the comma with the number 10; "10 apples, 2" reads on and becomes a string of the
      // whole line.
      if (end_of_line || c == ',' || c == '}' || c == ']' || c == '#' ||
          (c == '/' && (peek(1) == '/' || peek(1) == '*'))) {
        std::string_view so_far = trim(text_.substr(start, at_ - start));
        Value result;
        if (so_far == "true" || so_far == "false") {
          result.kind = Value::Kind::Boolean;
          result.boolean = so_far == "true";
          return result;
        }
        // A new Value already has the kind Null.
        if (so_far == "null") return result;
        if (so_far.front() == '-' || is_digit(static_cast<unsigned char>(so_far.front()))) {
          if (auto number = number_text(so_far)) {
            result.kind = Value::Kind::Number;
            result.text = std::move(*number);
            return result;
          }
        }
        if (end_of_line) {
          last_was_quoteless_string_ = true;
          result.kind = Value::Kind::String;
          result.text = std::string(so_far);
          return result;
        }
      }
    }
  }

  // A view only: the text has to outlive the parser, which holds in parse, where the parser is a
  // temporary within the call.
  std::string_view text_;
  std::size_t at_ = 0;
  int depth_ = 0;
  std::optional<Error> error_;
  bool last_was_quoteless_string_ = false;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) { return Parser(text).root(); }

}  // namespace dravik::config::hjson

namespace dravik::config {

ReadResult read_hjson(std::string_view text) {
  auto document = hjson::parse(text);
  if (!document) {
    const hjson::ParseError& error = document.error();
    return std::unexpected(ReadError{ReadError::Kind::Syntax, error.text, error.line, error.column});
  }
  KeyTable table;
  // A root that is an array or a single value is valid Hjson but has no keys, so it gives an empty
  // table and no error.
  if (document->kind != hjson::Value::Kind::Object) return table;
  for (const auto& [key, value] : document->members) {
    // Stays empty for null, arrays and objects: the key is still handed to set_key, but without a
    // text, and nested members are not visited.
    std::optional<std::string> text_form;
    switch (value.kind) {
      case hjson::Value::Kind::Boolean: text_form = value.boolean ? "true" : "false"; break;
      case hjson::Value::Kind::Number:
      case hjson::Value::Kind::String: text_form = value.text; break;
      case hjson::Value::Kind::Null:
      case hjson::Value::Kind::Array:
      case hjson::Value::Kind::Object: break;
    }
    set_key(table, key, std::move(text_form),
            value.kind == hjson::Value::Kind::Number ? ValueForm::Number : ValueForm::Text);
  }
  return table;
}

}  // namespace dravik::config
