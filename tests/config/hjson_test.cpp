// The Hjson reader on its own: documents in, value trees (rendered as
// compact JSON) or positioned syntax errors out.
#include <gtest/gtest.h>

#include <string>

#include "config/hjson.hpp"
#include "config/readers.hpp"
#include "text_match.hpp"

namespace dravik::config::hjson {
namespace {

// Only the quote, backslash, newline, tab and carriage return are escaped. Any other control
// character passes through raw, so a case that produces one must spell it raw in its expected
// text.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // Line breaks become a visible backslash and n, so a multiline value fits on one line of a
      // raw-string expectation, as in "first\nsecond".
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Numbers show as their text form, strings quoted, so the two cannot be
// mistaken for each other.
std::string render(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return value.boolean ? "true" : "false";
    // The text is the reader's normalised form and not the source spelling: the cases expect 2.50
    // as 2.5, -0.5e3 as -500 and twenty nines as 1e+20.
    case Value::Kind::Number: return value.text;
    case Value::Kind::String: return quote(value.text);
    case Value::Kind::Array: {
      std::string out = "[";
      // A length of 1 means that only the bracket has been written, so the comma is skipped before
      // the first item. This holds because even an empty string renders as two quotes, never as
      // nothing.
      for (const Value& item : value.items) out += (out.size() > 1 ? "," : "") + render(item);
      return out + "]";
    }
    case Value::Kind::Object: {
      std::string out = "{";
      for (const auto& [key, member] : value.members) {
        // Members appear in the container's iteration order, so the expected strings depend on it.
        // With a, b, a as input the result is {"a":3,"b":2}.
        out += (out.size() > 1 ? "," : "") + quote(key) + ":" + render(member);
      }
      return out + "}";
    }
  }
  // Reached only if kind matches none of the cases above; no expected text is a bare question
  // mark, so the comparison then fails.
  return "?";
}

// The name becomes part of the test's name, so it must be unique within the suite and use only
// letters, digits and underscores.
struct Document {
  const char* name;
  std::string text;
  std::string expected;
};

// Test names and failure messages show the case's name.
void PrintTo(const Document& value, std::ostream* out) { *out << value.name; }

// The leading :: is needed: inside dravik, a plain testing would find dravik::testing and not
// GoogleTest's namespace.
class HjsonDocument : public ::testing::TestWithParam<Document> {};

TEST_P(HjsonDocument, ReadsAsExpected) {
  // The result holds either a value or an error. The assertion ends the test on an error, so the
  // dereference below happens only when there is a value.
  auto value = parse(GetParam().text);
  ASSERT_TRUE(value.has_value()) << value.error().text;
  // Comparing rendered text checks kinds, nesting and content at once: 80 read as a number gives
  // 80, read as a string it gives "80" with its quotes.
  EXPECT_EQ(render(*value), GetParam().expected);
}

// Two rules are easy to miss here. Multiline text loses the indentation up to the column of its
// opening quotes: with ''' in column 3, two spaces go and "    indented" keeps two. A value that
// starts like a number but does not end as one falls back to quoteless text, as do 007 and the
// overflowing 1e999.
INSTANTIATE_TEST_SUITE_P(
    Documents, HjsonDocument,
    ::testing::Values(
        Document{"braced_root", R"({"a": 1, b: "x"})", R"({"a":1,"b":"x"})"},
        Document{"root_without_braces", "a: 1\nb: two\n", R"({"a":1,"b":"two"})"}, Document{"empty_document", "", "{}"},
        Document{"only_comments", "# one\n// two\n/* three */\n", "{}"}, Document{"root_array", "[1, 2]", "[1,2]"},
        Document{"root_number", "  42  ", "42"}, Document{"root_quoted_string", " 'just text' ", R"("just text")"},
        Document{"root_keyword", "true", "true"},
        // Quoteless strings run to the end of the line, trailing spaces cut.
        Document{"quoteless_with_spaces", "a: hello world   \n", R"({"a":"hello world"})"},
        Document{"quoteless_keeps_punctuation", "server: http://host:8080/x#y, z}\n",
                 R"({"server":"http://host:8080/x#y, z}"})"},
        // A number, true, false or null ends at , } ] # // or /*.
        Document{"number_then_comma", "a: 80, b: 2", R"({"a":80,"b":2})"},
        Document{"number_then_comment", "a: 80 # port\nb: true // yes\nc: null /* none */\n",
                 R"({"a":80,"b":true,"c":null})"},
        Document{"number_then_words", "a: 80 apples", R"({"a":"80 apples"})"},
        Document{"leading_zeros_are_text", "a: 007", R"({"a":"007"})"},
        Document{"number_forms", "a: -0.5e3\nb: 1.\nc: 0\nd: 2.50\ne: -12\nf: 99999999999999999999\n",
                 R"({"a":-500,"b":1,"c":0,"d":2.5,"e":-12,"f":1e+20})"},
        Document{"not_quite_numbers", "a: 1e\nb: -\nc: 1e999\nd: .5\n", R"({"a":"1e","b":"-","c":"1e999","d":".5"})"},
        Document{"keywords_are_exact", "a: TRUE\nb: truely\nc: false\n", R"({"a":"TRUE","b":"truely","c":false})"},
        Document{"quoted_strings", R"(a: "tab\there \"q\" \u00e9 \ud83d\ude00 \/"
b: 'it\'s "fine"'
c: ""
d: '')",
                 "{\"a\":\"tab\\there \\\"q\\\" \xC3\xA9 \xF0\x9F\x98\x80 /\",\"b\":\"it's \\\"fine\\\"\","
                 "\"c\":\"\",\"d\":\"\"}"},
        Document{"quoted_keys", "\"a b\": 1\n'c:d': 2\n", R"({"a b":1,"c:d":2})"},
        Document{"multiline_string", "text:\n  '''\n  line one\n    indented\n  line two\n  '''\n",
                 R"({"text":"line one\n  indented\nline two"})"},
        Document{"multiline_on_key_line", "a: '''\n   first\n   second\n   '''", R"({"a":"first\nsecond"})"},
        Document{"multiline_inline", "a: '''one 'two' ''x'' three'''", R"({"a":"one 'two' ''x'' three"})"},
        Document{"multiline_crlf", "a:\r\n  '''\r\n  x\r\n  y\r\n  '''\r\n", R"({"a":"x\ny"})"},
        Document{"comments_between_members", "a: 1 /* one\n two */ , b: 2\n# c: 3\n// d: 4\ne: 5",
                 R"({"a":1,"b":2,"e":5})"},
        Document{"commas_optional_and_trailing", "{\n  a: [\n    1\n    2,\n    3,\n  ],\n  b: x\n}",
                 R"({"a":[1,2,3],"b":"x"})"},
        Document{"nested_values", "a: {b: [1, {c: \"x\"}], d: {}}\ne: []",
                 R"({"a":{"b":[1,{"c":"x"}],"d":{}},"e":[]})"},
        Document{"duplicate_key_replaces", "a: 1\nb: 2\na: 3", R"({"a":3,"b":2})"},
        Document{"unicode_text", "ключ: значение", "{\"ключ\":\"значение\"}"},
        Document{"value_on_next_line", "a:\n  5", R"({"a":5})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The pattern covers the whole error text, so one that ends in * without a position, as in
// quoteless_swallows_brace, leaves the position unchecked.
struct BadDocument {
  const char* name;
  std::string text;
  std::string message;  // the whole error text, with * and # as in matches()
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// BadDocument.
void PrintTo(const BadDocument& value, std::ostream* out) { *out << value.name; }

class HjsonError : public ::testing::TestWithParam<BadDocument> {};

TEST_P(HjsonError, ReportsWhereItStopped) {
  auto value = parse(GetParam().text);
  // If a bad document is accepted after all, the failure shows the tree it was read as.
  ASSERT_FALSE(value.has_value()) << render(*value);
  EXPECT_TRUE(::dravik::testing::matches(value.error().text, GetParam().message)) << value.error().text;
}

// Columns count from 1. Unclosed strings, multiline strings and comments are reported where they
// open: in b: "open that is column 4, the quote. Unclosed objects and arrays are reported at the
// end of input: "a: [1, 2" has 8 characters, hence column 9. The too_deep message spells out 512
// and 513, so it must change together with kMaxDepth.
INSTANTIATE_TEST_SUITE_P(
    Documents, HjsonError,
    ::testing::Values(
        // A broken object is not taken for a quoteless root string.
        BadDocument{"root_quoteless_string", "just some words",
                    "Found whitespace in your key name* at line 1, column 5"},
        BadDocument{"whitespace_in_key", "a: 1\nb c: 2", "Found whitespace in your key name* at line 2, column 2"},
        BadDocument{"missing_colon", "a: 1\nb", "Found end of input while looking for a key name* at line 2, column 2"},
        BadDocument{"empty_key", "a: 1\n  : 2", "Found ':' but no key name* at line 2, column 3"},
        BadDocument{"punctuator_as_key", "a: 1\n] ", "Found ']' where a key name was expected* at line 2, column 1"},
        BadDocument{"unclosed_object", "{a: 1\n", "End of input while parsing an object* at line 2, column 1"},
        // The quoteless value takes the closing brace with it.
        BadDocument{"quoteless_swallows_brace", "{a: text}", "End of input while parsing an object*"},
        BadDocument{"unclosed_array", "a: [1, 2", "End of input while parsing an array* at line 1, column 9"},
        BadDocument{"unterminated_string", "a: 1\nb: \"open",
                    "End of input while parsing a string* at line 2, column 4"},
        BadDocument{"newline_in_string", "a: \"x\ny\"", "Bad string containing newline at line 1, column 6"},
        BadDocument{"bad_escape", R"(a: "\q")", "Bad escape \\'q' at line 1, column 6"},
        BadDocument{"lone_surrogate", R"(a: "\ud800x")", "Lone surrogate in \\u escape at line 1, column 11"},
        BadDocument{"short_unicode_escape", R"(a: "\u12")", "Bad \\u escape* at line 1, column 9"},
        BadDocument{"unterminated_multiline", "a: '''\n  text\n",
                    "End of input while parsing a multiline string* at line 1, column 4"},
        BadDocument{"unterminated_comment", "a: 1\n/* open", "Unterminated /* comment at line 2, column 1"},
        BadDocument{"trailing_characters", "{a: 1} x", "Syntax error, found trailing characters* at line 1, column 8"},
        BadDocument{"missing_value_at_end", "a:", "Found end of input while looking for a value at line 1, column 3"},
        BadDocument{"punctuator_as_value", "a: ,", "Found a punctuator character ','* at line 1, column 4"},
        BadDocument{"too_deep", std::string(kMaxDepth + 1, '['),
                    "Nesting deeper than 512 levels at line 1, column 513"}),
    [](const auto& info) { return std::string(info.param.name); });

// The key table keeps the top level's scalars, lower-cased; nested values
// and nulls are present but not set.
TEST(HjsonKeyTable, TopLevelScalarsAsText) {
  // The inner server must not replace the top-level 8080, and the upper-case letters in the keys
  // check the lower-casing.
  auto table = read_hjson(
      "Server: 8080\nMOUNTPOINT: /mnt\nflag: false\nnested: {server: \"x\"}\nlist: [1]\nnone: null\n"
      "empty: ''\n");
  ASSERT_TRUE(table.has_value()) << table.error().message;
  EXPECT_EQ(lookup(*table, "server"), "8080");
  EXPECT_EQ(lookup(*table, "mountpoint"), "/mnt");
  EXPECT_EQ(lookup(*table, "flag"), "false");
  // An empty string counts as set, unlike null, which gives nullopt below.
  EXPECT_EQ(lookup(*table, "empty"), "");
  // The key "absent" is not in the document at all; lookup answers the same for it as for nested
  // values and null.
  for (const char* unset : {"nested", "list", "none", "absent"})
    EXPECT_EQ(lookup(*table, unset), std::nullopt) << unset;

  // A root that is not an object gives an empty table and no error, and the server key inside the
  // array's element is not picked up.
  auto root_array = read_hjson("[{server: \"x\"}]");
  ASSERT_TRUE(root_array.has_value());
  EXPECT_TRUE(root_array->empty());
}

}  // namespace
}  // namespace dravik::config::hjson
