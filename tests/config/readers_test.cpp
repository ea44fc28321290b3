// The TOML, JSON, YAML and INI readers on their own: a document in, the
// whole key table (lower-cased keys, values as text or not set) or the
// error out.
#include <gtest/gtest.h>

#include <string>

#include "config/readers.hpp"
#include "text_match.hpp"

namespace dravik::config {
namespace {

using Reader = ReadResult (*)(std::string_view);

// Passes whole documents as text to the format readers, which share one signature and so fit in
// one table. Rows of this type are documents that must be read: ReaderTable compares the complete
// key table, so a missing key, an extra one or a wrong value fails. Rows of BadCase are documents
// that must be refused: ReaderError compares the kind of error and its message. Both tests print a
// table through show() when a result is not the one expected.
struct Case {
  const char* name;
  Reader reader;
  std::string text;
  KeyTable expected;
};

// Test names and failure messages show the case's name.
void PrintTo(const Case& value, std::ostream* out) { *out << value.name; }

// Puts quotes around text but not around a missing value, so an empty text, a text reading "unset"
// and no value at all look different: empty='' list=unset.
std::string show(const KeyTable& table) {
  std::string out;
  for (const auto& [key, value] : table) out += key + "=" + (value ? "'" + *value + "'" : "unset") + " ";
  return out;
}

// The leading :: is needed. Inside dravik a plain testing would mean dravik::testing, which
// text_match.hpp declares, and not GoogleTest's namespace.
class ReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderTable, YieldsTheTopLevelKeys) {
  ReadResult table = GetParam().reader(GetParam().text);
  // Ends the test on a failed read, because the next line dereferences the result.
  ASSERT_TRUE(table.has_value()) << table.error().message;
  EXPECT_EQ(*table, GetParam().expected) << show(*table);
}

// Expected for a key that is present but holds a list, a table or a null. The key stays in the
// table without a value, which is not the same as an empty text or an absent key.
const std::optional<std::string> unset;

// Values come out normalised, not as typed: 3.0 gives "3", 0x1F gives 1 * 16 + 15 = "31" and 0o17
// gives 8 + 7 = "15", while the quoted "007" keeps its zeros. The server inside the TOML table and
// the JSON object must not replace the one at the top level. In JSON, server and Server fold into
// one key and the later value wins. A JSON or YAML root that is no mapping gives an empty table,
// not an error. An indented INI line continues the value above, joined by a newline.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderTable,
    ::testing::Values(
        Case{"toml_scalars",
             read_toml,
             "Server = 8080\nMountPoint = '/mnt'\nflag = true\nratio = 1.5\nwhole = 3.0\nbig = -9223372036854775808\n"
             "when = 1979-05-27T07:32:00Z\nday = 1979-05-27\nempty = \"\"\nlist = [1]\n[table]\nserver = 'x'\n",
             {{"server", "8080"},
              {"mountpoint", "/mnt"},
              {"flag", "true"},
              {"ratio", "1.5"},
              {"whole", "3"},
              {"big", "-9223372036854775808"},
              {"when", "1979-05-27T07:32:00Z"},
              {"day", "1979-05-27"},
              {"empty", ""},
              {"list", unset},
              {"table", unset}}},
        Case{"toml_empty", read_toml, "", {}},
        Case{"json_scalars",
             read_json,
             R"({"SERVER": 8080, "mountpoint": "/mnt", "flag": false, "ratio": 0.25, "huge": 18446744073709551615,
                 "negative": -3, "none": null, "list": [1], "object": {"server": "x"}, "empty": ""})",
             {{"server", "8080"},
              {"mountpoint", "/mnt"},
              {"flag", "false"},
              {"ratio", "0.25"},
              {"huge", "18446744073709551615"},
              {"negative", "-3"},
              {"none", unset},
              {"list", unset},
              {"object", unset},
              {"empty", ""}}},
        Case{"json_later_key_wins", read_json, R"({"server": "a", "Server": "b"})", {{"server", "b"}}},
        Case{"json_root_not_object", read_json, R"(["server", "x"])", {}},
        // Plain scalars are resolved by the YAML 1.2 core schema; quoted
        // ones stay as written.
        Case{"yaml_scalars",
             read_yaml,
             "Server: 8080\nmountpoint: /mnt\nflag: True\nanswer: yes\nhex: 0x1F\noctal: 0o17\nplus: +12\n"
             "ratio: 1.50\ninfinite: -.inf\nnone: ~\nblank:\nquoted_null: 'null'\nquoted_number: \"007\"\n"
             "tagged: !!str true\nlist: [1]\nmap: {a: 1}\nempty: ''\nfolded: >\n  one\n  two\n",
             {{"server", "8080"},
              {"mountpoint", "/mnt"},
              {"flag", "true"},
              {"answer", "yes"},
              {"hex", "31"},
              {"octal", "15"},
              {"plus", "12"},
              {"ratio", "1.5"},
              {"infinite", "-inf"},
              {"none", unset},
              {"blank", unset},
              {"quoted_null", "null"},
              {"quoted_number", "007"},
              {"tagged", "true"},
              {"list", unset},
              {"map", unset},
              {"empty", ""},
              {"folded", "one two\n"}}},
        Case{"yaml_empty", read_yaml, "", {}}, Case{"yaml_comments_only", read_yaml, "# nothing here\n", {}},
        Case{"yaml_one_explicit_document", read_yaml, "---\nserver: x\n...\n", {{"server", "x"}}},
        Case{"yaml_root_sequence", read_yaml, "- server\n- x\n", {}},
        Case{"yaml_root_scalar", read_yaml, "server\n", {}},
        Case{"yaml_anchor",
             read_yaml,
             "base: &b http://h\nserver: *b\n",
             {{"base", "http://h"}, {"server", "http://h"}}},
        // Only keys before the first section header count, also when the
        // header names no section.
        Case{"ini_top_level_only",
             read_ini,
             "; comment\n# comment\nServer = http://h:80/x ; inline comment\nMOUNTPOINT: /mnt\nempty =\n"
             "[section]\nusername = u\n",
             {{"server", "http://h:80/x"}, {"mountpoint", "/mnt"}, {"empty", ""}}},
        Case{"ini_empty_section_header", read_ini, "a = 1\n[]\nserver = x\n", {{"a", "1"}}},
        Case{"ini_keys_only_in_sections", read_ini, "[one]\nserver = x\n[two]\nmountpoint = y\n", {}},
        Case{"ini_continuation_line",
             read_ini,
             "server = one\n  two\nmountpoint = m\n",
             {{"server", "one\ntwo"}, {"mountpoint", "m"}}},
        Case{"ini_byte_order_mark", read_ini, "\xEF\xBB\xBFserver = x\n", {{"server", "x"}}},
        Case{"ini_empty", read_ini, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A document that its reader must refuse. It is a type of its own because it expects an error
// where Case expects a table, which is also why it needs a second fixture and its own PrintTo.
struct BadCase {
  const char* name;
  Reader reader;
  // An owning string with a length of its own, so a document can contain a NUL byte in the middle.
  std::string text;
  // Syntax marks text that cannot be parsed, and its messages give a position. Content marks YAML
  // that parses but holds more than one document, and those messages give a count instead.
  ReadError::Kind kind;
  std::string message;  // the whole message, with * and # as in matches()
};

// GoogleTest finds this through the argument's type, so it has to stay in the same namespace as
// BadCase. Printing the name keeps control characters from the documents out of the test output.
void PrintTo(const BadCase& value, std::ostream* out) { *out << value.name; }

class ReaderError : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReaderError, ReportsTheProblem) {
  ReadResult table = GetParam().reader(GetParam().text);
  // The message is evaluated only when the check fails, that is, when a table exists, so
  // dereferencing it there is valid.
  ASSERT_FALSE(table.has_value()) << show(*table);
  EXPECT_EQ(table.error().kind, GetParam().kind);
  // The pattern must cover the whole message, so text added before or after the expected wording
  // fails unless a * stands there.
  EXPECT_TRUE(::dravik::testing::matches(table.error().message, GetParam().message)) << table.error().message;
}

// Lines and columns count from 1. In "{server: x}," the flow mapping takes 11 characters, so the
// stray comma is at column 12. The NUL row passes the length 12 explicitly, since a string built
// from the bare literal would end at the NUL; 9 characters come before it, hence column 10. The
// bytes C2 9B are a single character, U+009B, reported at the column where it starts. The escape
// row has 12 characters, so its end is column 13. Rows with * or # leave the parser's own wording
// or position open.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderError,
    ::testing::Values(
        BadCase{"toml_syntax", read_toml, "server = 'x'\nmountpoint = \n", ReadError::Kind::Syntax,
                "* at line 2, column #"},
        BadCase{"toml_duplicate_key", read_toml, "server = 'x'\nserver = 'y'\n", ReadError::Kind::Syntax,
                "* at line 2, column #"},
        BadCase{"json_empty", read_json, "", ReadError::Kind::Syntax, "The document is empty at line 1, column 1"},
        BadCase{"json_syntax", read_json, "{\n  \"server\": x\n}", ReadError::Kind::Syntax,
                "Invalid value at line 2, column 13"},
        BadCase{"json_trailing", read_json, "{} {}", ReadError::Kind::Syntax,
                "The document root must not be followed by other values at line 1, column 4"},
        BadCase{"yaml_syntax", read_yaml, "server: [x\nmountpoint: y\n", ReadError::Kind::Syntax,
                "* at line #, column #"},
        BadCase{"yaml_two_documents", read_yaml, "server: a\n---\nserver: b\n", ReadError::Kind::Content,
                "Got 2 YAML documents, expected 1"},
        BadCase{"yaml_three_empty_documents", read_yaml, "---\n---\n---\n", ReadError::Kind::Content,
                "Got 3 YAML documents, expected 1"},
        // yaml-cpp alone loops for ever (and without bound in memory) on a
        // "," outside a flow collection at the top of a document.
        BadCase{"yaml_stray_comma", read_yaml, ",\n", ReadError::Kind::Syntax,
                "Unexpected \",\" outside a flow collection at line 1, column 1"},
        BadCase{"yaml_comma_after_a_flow_root", read_yaml, "{server: x},\n", ReadError::Kind::Syntax,
                "Unexpected \",\" outside a flow collection at line 1, column 12"},
        BadCase{"yaml_stray_comma_in_a_later_document", read_yaml, "server: a\n---\n, b\n", ReadError::Kind::Syntax,
                "Unexpected \",\" outside a flow collection at line 3, column 1"},
        // Outside YAML's character set; yaml-cpp would stop at the NUL and
        // quote the character raw in its message.
        BadCase{"yaml_nul", read_yaml, std::string("server: a\0b\n", 12), ReadError::Kind::Syntax,
                "Non-printable character U+0000 at line 1, column 10"},
        BadCase{"yaml_escape_character", read_yaml, "server: x\nmountpoint: \"\x1b[2J\"\n", ReadError::Kind::Syntax,
                "Non-printable character U+001B at line 2, column 14"},
        BadCase{"yaml_c1_control", read_yaml, "server: \xc2\x9b\n", ReadError::Kind::Syntax,
                "Non-printable character U+009B at line 1, column 9"},
        BadCase{"yaml_noncharacter", read_yaml, "server: \xef\xbf\xbf\n", ReadError::Kind::Syntax,
                "Non-printable character U+FFFF at line 1, column 9"},
        // An escape cut off by the end of the text is reported at the end.
        BadCase{"yaml_escape_at_the_end", read_yaml, "server: \"x\\u", ReadError::Kind::Syntax,
                "* at line 1, column 13"},
        BadCase{"ini_line_without_value", read_ini, "server = x\nnonsense\n", ReadError::Kind::Syntax, "* at line 2"},
        BadCase{"ini_unclosed_section", read_ini, "server = x\n\n[section\n", ReadError::Kind::Syntax, "* at line 3"},
        // inih would read the rest of an over-long line as a line of its own.
        BadCase{"ini_line_too_long", read_ini, "mountpoint = m\nserver = http://h/" + std::string(300, 'x') + "\n",
                ReadError::Kind::Syntax, "Line longer than * at line 2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::config
