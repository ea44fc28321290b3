// Listing documents as servers send them, and the entries (or the error)
// the reader makes of them.
#include "client/listing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace dravik::client {

void PrintTo(const RemoteEntry& entry, std::ostream* out) {
  *out << "{name " << log::optional_text(entry.name) << ", type " << log::optional_text(entry.type) << ", mtime "
       << log::optional_text(entry.mtime) << ", size " << log::optional_text(entry.size) << "}";
}

namespace {

using Entries = std::vector<RemoteEntry>;

constexpr std::uint64_t kMaxSize = 18446744073709551615u;

RemoteEntry named(std::string name) { return RemoteEntry{std::move(name), std::nullopt, std::nullopt, std::nullopt}; }

struct AcceptedCase {
  std::string_view title;
  std::string body;
  Entries entries;
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.title; }

class AcceptedListing : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedListing, YieldsTheEntriesInDocumentOrder) {
  const auto result = parse_listing(GetParam().body);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, GetParam().entries);
}

const RemoteEntry kNginxFile{"file-000123.bin", "file", "Tue, 02 Jun 2020 14:05:59 GMT", 12345};

INSTANTIATE_TEST_SUITE_P(
    Documents, AcceptedListing,
    testing::Values(
        AcceptedCase{"empty", "[]", {}}, AcceptedCase{"empty_with_white_space", " \t\r\n[ \n ]\r\n\t ", {}},
        AcceptedCase{"nginx_output",
                     "[\n{ \"name\":\"file-000123.bin\", \"type\":\"file\", \"mtime\":\"Tue, 02 Jun 2020 14:05:59 "
                     "GMT\", \"size\":12345 },\n{ \"name\":\"docs\", \"type\":\"directory\", \"mtime\":\"Wed, 03 Jun "
                     "2020 08:00:00 GMT\" }\n]\n",
                     {kNginxFile, RemoteEntry{"docs", "directory", "Wed, 03 Jun 2020 08:00:00 GMT", std::nullopt}}},
        AcceptedCase{
            "keys_in_any_order",
            R"([{"size":12345,"mtime":"Tue, 02 Jun 2020 14:05:59 GMT","type":"file","name":"file-000123.bin"}])",
            {kNginxFile}},
        AcceptedCase{"only_name", R"([{"name":"a"}])", {named("a")}},
        AcceptedCase{"empty_object", R"([{}])", {RemoteEntry{}}},
        AcceptedCase{"unknown_keys_of_every_type",
                     R"([{"x":{"name":1,"deep":[1,{"size":"no"},[[]]],"e":{}},"name":"a","y":[{"type":2},null],)"
                     R"("n":-1.5e3,"t":true,"f":false,"z":null,"s":"text","name2":"b","Name":"c","name ":"d"}])",
                     {named("a")}},
        AcceptedCase{"unknown_key_twice", R"([{"x":1,"x":2,"name":"a"}])", {named("a")}},
        AcceptedCase{"null_fields", R"([{"name":null,"type":null,"mtime":null,"size":null}])", {RemoteEntry{}}},
        AcceptedCase{
            "four_value_array", R"([["file-000123.bin","file","Tue, 02 Jun 2020 14:05:59 GMT",12345]])", {kNginxFile}},
        AcceptedCase{"four_nulls", R"([[null,null,null,null]])", {RemoteEntry{}}},
        AcceptedCase{"objects_and_arrays_mixed",
                     R"([{"name":"a"},["b",null,null,0],{"name":"c"}])",
                     {named("a"), RemoteEntry{"b", std::nullopt, std::nullopt, 0}, named("c")}},
        AcceptedCase{"size_zero", R"([{"size":0}])", {RemoteEntry{std::nullopt, std::nullopt, std::nullopt, 0}}},
        AcceptedCase{"size_largest",
                     R"([{"size":18446744073709551615}])",
                     {RemoteEntry{std::nullopt, std::nullopt, std::nullopt, kMaxSize}}},
        AcceptedCase{"size_just_above_32_bits",
                     R"([{"size":4294967296}])",
                     {RemoteEntry{std::nullopt, std::nullopt, std::nullopt, 4294967296u}}},
        AcceptedCase{"escapes_in_keys_and_values",
                     R"([{"n\u0061me":"a\"b\\c\/d\u00e9\ud83d\ude00\n\t","\u0074ype":"file"}])",
                     {RemoteEntry{"a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80\n\t", "file", std::nullopt, std::nullopt}}},
        AcceptedCase{"escaped_nul_in_name", R"([{"name":"a\u0000b"}])", {named(std::string("a\0b", 3))}},
        AcceptedCase{"utf8_name",
                     "[{\"name\":\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}]",
                     {named("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")}},
        AcceptedCase{"empty_name", R"([{"name":""}])", {named("")}},
        // A name is the server's bytes, UTF-8 or not; only its escapes are decoded.
        AcceptedCase{"name_bytes_not_utf8",
                     "[{\"name\":\"a\xff" "b\",\"type\":\"file\"},[\"\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82\","
                     "\"file\",null,1]]",
                     {RemoteEntry{"a\xff" "b", "file", std::nullopt, std::nullopt},
                      RemoteEntry{"\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82", "file", std::nullopt, 1}}},
        AcceptedCase{"name_bytes_and_escapes", "[{\"name\":\"\xfe\\u00e9\\n\"}]", {named("\xfe\xc3\xa9\n")}},
        // A raw ED before an escape's output is a byte of the name, not the
        // start of a surrogate the escape made.
        AcceptedCase{"raw_ed_before_an_escape", "[{\"name\":\"\xed\\u00e9\"}]", {named("\xed\xc3\xa9")}},

        AcceptedCase{
            "same_name_twice",
            R"([{"name":"a","size":1},{"name":"a","size":2}])",
            {RemoteEntry{"a", std::nullopt, std::nullopt, 1}, RemoteEntry{"a", std::nullopt, std::nullopt, 2}}}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return std::string(info.param.title); });

struct RejectedCase {
  std::string_view title;
  std::string body;
  std::string message;  // the whole error message
};

void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.title; }

class RejectedListing : public testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedListing, YieldsOnlyAnErrorNamingTheFaultAndWhere) {
  const auto result = parse_listing(GetParam().body);
  ASSERT_FALSE(result.has_value()) << result->size() << " entries";
  EXPECT_EQ(result.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, RejectedListing,
    testing::Values(
        RejectedCase{"object_root", R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 1"},
        RejectedCase{"string_root", R"("x")", "invalid type: string \"x\", expected a sequence at line 1 column 3"},
        RejectedCase{"number_root", "  42", "invalid type: integer `42`, expected a sequence at line 1 column 4"},
        RejectedCase{"null_root", "null", "invalid type: null, expected a sequence at line 1 column 4"},
        RejectedCase{"empty_body", "", "EOF while parsing a value at line 1 column 1"},
        RejectedCase{"only_white_space", " \n ", "EOF while parsing a value at line 2 column 2"},
        RejectedCase{"html_error_page", "<html><body>404 Not Found</body></html>", "expected value at line 1 column 1"},
        RejectedCase{"byte_order_mark", "\xef\xbb\xbf[]", "expected value at line 1 column 1"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.title); });

INSTANTIATE_TEST_SUITE_P(
    Entries, RejectedListing,
    testing::Values(
        RejectedCase{"integer_entry", "[1]",
                     "invalid type: integer `1`, expected struct RemoteEntry at line 1 column 2"},
        RejectedCase{"string_entry", R"(["a"])",
                     "invalid type: string \"a\", expected struct RemoteEntry at line 1 column 4"},
        RejectedCase{"boolean_entry", "[true]",
                     "invalid type: boolean `true`, expected struct RemoteEntry at line 1 column 5"},
        RejectedCase{"null_entry", "[null]", "invalid type: null, expected struct RemoteEntry at line 1 column 5"},
        RejectedCase{"three_values", R"([["a","file","x"]])",
                     "invalid length 3, expected struct RemoteEntry with 4 elements at line 1 column 17"},
        RejectedCase{"no_values", "[[]]",
                     "invalid length 0, expected struct RemoteEntry with 4 elements at line 1 column 3"},
        RejectedCase{"five_values", R"([["a","file","x",1,2]])", "trailing characters at line 1 column 20"},
        RejectedCase{"five_values_last_an_object", R"([["a","file","x",1,{}]])",
                     "trailing characters at line 1 column 20"},
        RejectedCase{"array_value_of_wrong_type", R"([["a",1,"x",1]])",
                     "invalid type: integer `1`, expected a string at line 1 column 7"},
        RejectedCase{"duplicate_name", R"([{"name":"a","name":"a"}])", "duplicate field `name` at line 1 column 19"},
        RejectedCase{"duplicate_size", R"([{"size":1,"size":1}])", "duplicate field `size` at line 1 column 17"},
        RejectedCase{"duplicate_null_type", R"([{"type":null,"type":null}])",
                     "duplicate field `type` at line 1 column 20"},
        RejectedCase{"duplicate_through_escape", R"([{"mtime":"x","mt\u0069me":"x"}])",
                     "duplicate field `mtime` at line 1 column 26"},
        RejectedCase{"fault_after_good_entries", "[{\"name\":\"a\"},\n{\"name\":\"b\"},\n {\"name\": 1}]",
                     "invalid type: integer `1`, expected a string at line 3 column 11"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.title); });

INSTANTIATE_TEST_SUITE_P(
    Values, RejectedListing,
    testing::Values(
        RejectedCase{"name_integer", "[\n  {\"name\": 1}\n]",
                     "invalid type: integer `1`, expected a string at line 2 column 12"},
        RejectedCase{"type_boolean", R"([{"type":false}])",
                     "invalid type: boolean `false`, expected a string at line 1 column 14"},
        RejectedCase{"mtime_object", R"([{"mtime":{}}])", "invalid type: map, expected a string at line 1 column 11"},
        RejectedCase{"name_array", R"([{"name":["a"]}])",
                     "invalid type: sequence, expected a string at line 1 column 10"},
        RejectedCase{"size_negative", R"([{"size":-1}])",
                     "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        RejectedCase{"size_negative_zero", R"([{"size":-0}])",
                     "invalid value: integer `-0`, expected u64 at line 1 column 11"},
        RejectedCase{"size_fraction", R"([{"size":1.0}])",
                     "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
        RejectedCase{"size_exponent", R"([{"size":1e3}])",
                     "invalid type: floating point `1e3`, expected u64 at line 1 column 12"},
        RejectedCase{"size_string", R"([{"size":"1"}])",
                     "invalid type: string \"1\", expected u64 at line 1 column 12"},
        RejectedCase{"size_above_64_bits", R"([{"size":18446744073709551616}])",
                     "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 29"},
        RejectedCase{"size_far_above_64_bits", R"([{"size":100000000000000000000000}])",
                     "invalid value: integer `100000000000000000000000`, expected u64 at line 1 column 33"},
        RejectedCase{"size_boolean", R"([{"size":true}])",
                     "invalid type: boolean `true`, expected u64 at line 1 column 13"},
        RejectedCase{"size_array", R"([{"size":[]}])", "invalid type: sequence, expected u64 at line 1 column 10"},
        RejectedCase{"size_in_array_form_negative", R"([[null,null,null,-5]])",
                     "invalid value: integer `-5`, expected u64 at line 1 column 19"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.title); });

INSTANTIATE_TEST_SUITE_P(
    Syntax, RejectedListing,
    testing::Values(
        RejectedCase{"trailing_comma_in_listing", R"([{"name":"a"},])", "trailing comma at line 1 column 15"},
        RejectedCase{"trailing_comma_in_entry", R"([{"name":"a",}])", "trailing comma at line 1 column 14"},
        RejectedCase{"trailing_comma_in_array_entry", R"([["a",null,null,1,]])", "trailing comma at line 1 column 19"},
        RejectedCase{"second_array", "[][]", "trailing characters at line 1 column 3"},
        RejectedCase{"text_after_listing", "[]\n\n  x", "trailing characters at line 3 column 3"},
        RejectedCase{"nul_after_listing", std::string("[] \0", 4), "trailing characters at line 1 column 4"},
        RejectedCase{"comment_after_listing", "[] // done", "trailing characters at line 1 column 4"},
        RejectedCase{"comment_inside", "[/* none */]", "expected value at line 1 column 2"},
        RejectedCase{"missing_comma", R"([{"name":"a"} {"name":"b"}])", "expected `,` or `]` at line 1 column 15"},
        RejectedCase{"missing_colon", R"([{"name" "a"}])", "expected `:` at line 1 column 10"},
        RejectedCase{"unquoted_key", R"([{name:"a"}])", "key must be a string at line 1 column 3"},
        RejectedCase{"single_quotes", R"([{'name':'a'}])", "key must be a string at line 1 column 3"},
        RejectedCase{"nan", R"([{"size":NaN}])", "expected value at line 1 column 10"},
        RejectedCase{"leading_zero", R"([{"size":01}])", "expected `,` or `}` at line 1 column 11"},
        RejectedCase{"lone_minus", R"([{"size":-}])", "expected value at line 1 column 11"},
        RejectedCase{"bad_escape", R"([{"name":"a\x"}])", "invalid escape at line 1 column 12"},
        RejectedCase{"raw_tab_in_string", "[{\"name\":\"a\tb\"}]",
                     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        RejectedCase{"raw_nul_in_string", std::string("[{\"name\":\"a\0b\"}]", 16),
                     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.title); });

INSTANTIATE_TEST_SUITE_P(
    Truncated, RejectedListing,
    testing::Values(RejectedCase{"open_bracket", "[", "EOF while parsing a value at line 1 column 2"},
                    RejectedCase{"after_entry", R"([{"name":"a"})", "EOF while parsing a list at line 1 column 14"},
                    RejectedCase{"after_comma", R"([{"name":"a"},)", "EOF while parsing a value at line 1 column 15"},
                    RejectedCase{"inside_entry", R"([{"name":"a")", "EOF while parsing an object at line 1 column 13"},
                    RejectedCase{"after_key", R"([{"name")", "EOF while parsing an object at line 1 column 9"},
                    RejectedCase{"inside_string", R"([{"name":"ab)", "EOF while parsing a string at line 1 column 13"},
                    RejectedCase{"inside_key", R"([{"na)", "EOF while parsing a string at line 1 column 6"},
                    RejectedCase{"inside_number", R"([{"size":1)", "EOF while parsing an object at line 1 column 11"},
                    RejectedCase{"inside_literal", R"([{"size":nu)", "EOF while parsing a value at line 1 column 12"},
                    RejectedCase{"misspelt_literal", R"([{"size":nul1}])", "expected value at line 1 column 13"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.title); });

INSTANTIATE_TEST_SUITE_P(
    Encoding, RejectedListing,
    testing::Values(
        RejectedCase{"invalid_byte", "[{\"type\":\"a\xff\"}]", "invalid UTF-8 in string at line 1 column 12"},
        RejectedCase{"lone_continuation_byte", "[{\"type\":\"\x80\"}]", "invalid UTF-8 in string at line 1 column 11"},
        RejectedCase{"overlong_slash", "[{\"type\":\"\xc0\xaf\"}]", "invalid UTF-8 in string at line 1 column 11"},
        RejectedCase{"encoded_surrogate", "[{\"type\":\"\xed\xa0\x80\"}]",
                     "invalid UTF-8 in string at line 1 column 11"},
        RejectedCase{"above_unicode", "[{\"type\":\"\xf4\x90\x80\x80\"}]",
                     "invalid UTF-8 in string at line 1 column 11"},
        RejectedCase{"cut_sequence", "[{\"type\":\"\xe2\x82\"}]", "invalid UTF-8 in string at line 1 column 11"},
        RejectedCase{"invalid_in_mtime", "[{\"name\":\"\xff\",\"mtime\":\"\xff\"}]",
                     "invalid UTF-8 in string at line 1 column 23"},
        RejectedCase{"invalid_in_tuple_type", "[[\"\xff\",\"\xff\",null,null]]",
                     "invalid UTF-8 in string at line 1 column 8"},
        RejectedCase{"escaped_surrogate_in_raw_name", "[{\"name\":\"\xff\\udc00\"}]",
                     "lone surrogate in unicode escape at line 1 column 18"},
        RejectedCase{"escaped_surrogate_after_a_raw_ed", "[{\"name\":\"\xed\\udc00\"}]",
                     "lone surrogate in unicode escape at line 1 column 18"},
        RejectedCase{"invalid_in_key", "[{\"n\xffme\":\"a\"}]", "invalid UTF-8 in string at line 1 column 5"},
        RejectedCase{"invalid_in_unknown_value", "[{\"x\":[\"\xff\"],\"name\":\"a\"}]",
                     "invalid UTF-8 in string at line 1 column 9"},
        RejectedCase{"lone_high_surrogate_escape", R"([{"name":"\ud800"}])",
                     "lone surrogate in unicode escape at line 1 column 11"},
        RejectedCase{"lone_low_surrogate_escape", R"([{"name":"\udc00"}])",
                     "lone surrogate in unicode escape at line 1 column 17"},
        RejectedCase{"bad_hex_escape", R"([{"name":"\u00zz"}])", "invalid unicode escape at line 1 column 11"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.title); });

TEST(ListingReader, NestingInsideAnUnknownValueIsOnlyBoundedByMemory) {
  // A hostile server must not be able to exhaust the stack.
  constexpr std::size_t kDepth = 200000;
  std::string body = R"([{"x":)";
  body.append(kDepth, '[');
  body.append(kDepth, ']');
  body += R"(,"name":"a"}])";
  const auto result = parse_listing(body);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, Entries{named("a")});

  std::string unclosed(kDepth, '[');
  const auto rejected = parse_listing(unclosed);
  ASSERT_FALSE(rejected.has_value());
  // The second bracket opens an entry in array form, whose name cannot be
  // an array.
  EXPECT_EQ(rejected.error().message, "invalid type: sequence, expected a string at line 1 column 3");
}

TEST(ListingReader, LongStringValuesAreCutShortInMessages) {
  const std::string long_name(1000, 'n');
  const auto result = parse_listing("[\"" + long_name + "\"]");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "invalid type: string \"" + std::string(64, 'n') +
                                        "\"..., expected struct RemoteEntry at line 1 column 1003");
}

TEST(ListingReader, EveryPrefixOfAGoodListingIsRejectedWithAPosition) {
  // All or nothing: a body cut anywhere before its closing bracket is an
  // error, never a shorter listing.
  const std::string body =
      "[{\"name\":\"a\\u00e9\",\"type\":\"file\",\"mtime\":\"Tue, 02 Jun 2020 14:05:59 GMT\",\"size\":12},"
      "[\"b\",\"directory\",null,null],{\"x\":[{\"y\":[1.5e-3,true,null]}]}]";
  ASSERT_TRUE(parse_listing(body).has_value());
  for (std::size_t n = 0; n < body.size(); ++n) {
    const auto result = parse_listing(std::string_view(body).substr(0, n));
    ASSERT_FALSE(result.has_value()) << "prefix of " << n << " bytes accepted";
    EXPECT_NE(result.error().message.find(" at line 1 column "), std::string::npos) << result.error().message;
  }
}

// The names a directory takes from a document: only files and directories,
// their kind told by the type exactly as written, the size 0 when absent,
// the time read (the epoch when it is absent or unreadable), a missing
// name kept as missing for the tree to skip, document order kept.
TEST(ListedEntries, AreTheFilesAndDirectoriesOfTheDocumentWithTheirTimesRead) {
  using Kind = ListedEntry::Kind;
  const auto listed = listed_entries({
      RemoteEntry{"a.txt", "file", "Tue, 02 Jun 2020 14:05:59 GMT", 12},
      RemoteEntry{"link", "other", "Tue, 02 Jun 2020 14:05:59 GMT", 1},
      RemoteEntry{"docs", "directory", "Wed, 03 Jun 2020 08:00:00 +0100", std::nullopt},
      RemoteEntry{"File", "File", std::nullopt, 3},
      RemoteEntry{"untyped", std::nullopt, std::nullopt, 3},
      RemoteEntry{"no-size", "file", "not a date", std::nullopt},
      RemoteEntry{std::nullopt, "directory", std::nullopt, std::nullopt},
  });
  const auto at = [](std::int64_t seconds) { return std::chrono::system_clock::time_point{std::chrono::seconds{seconds}}; };
  const std::vector<ListedEntry> expected{
      {"a.txt", Kind::File, 12, at(1591106759)},
      {"docs", Kind::Directory, 0, at(1591167600)},
      {"no-size", Kind::File, 0, {}},
      {std::nullopt, Kind::Directory, 0, {}},
  };
  EXPECT_TRUE(listed == expected);
  EXPECT_EQ(kind_name(Kind::File), "file");
  EXPECT_EQ(kind_name(Kind::Directory), "directory");
}

}  // namespace
}  // namespace dravik::client
