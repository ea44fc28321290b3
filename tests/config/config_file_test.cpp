// The configuration file as the program meets it: given files in a
// directory and a --conf value, the program writes these records and ends
// with this status, or reads its settings and goes on.
//
// After a successful read the program goes on towards mounting; nothing of
// that is asserted here, and the mount point and server given make sure it
// ends quickly.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "dravik_run.hpp"

namespace dravik::testing {
namespace {

// Writes configuration files into temporary directories, runs the dravik binary on them and
// compares its log records and exit status with what is expected. The bulk is a table: samples()
// gives a set of documents per file format, cases() turns them and many single documents into Case
// values, and the parameterised test lays out the files, runs the program and checks one Case. The
// tests after it cover what that table does not: values as the loader returns them, paths of the
// wrong kind or size, warnings that depend on modes and owners, and an optional key. Files, modes,
// owners and links must be in place before the run, since the program looks at them at start-up.
struct File {
  std::string name;  // relative to the test directory; a trailing "/" makes a directory
  std::string content;
};

// cases() fills this by position, so a new field belongs at the end, or each initialiser list that
// reaches past it has to change. A list may stop early: one that ends after `conf` describes a
// successful read with the insecure-server warning.
struct Case {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  std::string name{};
  std::vector<File> files{};
  std::string conf{};           // "{root}" stands for the test directory
  std::string cwd{};            // subdirectory to run in; empty: the test directory
  std::optional<int> status{};  // nullopt: the settings are read
  std::string error{};          // failures: the ERROR message, with * and # as in matches() ("{root}" as above)
  bool warns = true;            // reads: the insecure-server warning follows
  std::string secret{};         // must appear nowhere in the output
  std::string read{};           // the file the start-up line names, when not `conf` ("{root}" as above)
};

// Failure messages show the case's name.
void PrintTo(const Case& value, std::ostream* out) { *out << value.name; }

// Replaces each occurrence by searching again from the start after every replacement. The loop
// ends because the inserted root does not itself contain "{root}"; a root that did would be found
// again without end.
std::string substitute_root(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

// These texts are compared for equality, not as patterns, so a change of wording in the program
// has to be repeated here.
const std::string kLoggerMessage = "Logger initialized. Set DRAVIK_LOG=[debug,error,info,warn,trace] Default: info";
const std::string kStartMessage = "Starting dravik 1.0.0";
const std::string kInsecureMessage = "Insecure server detected. Set `username` and `password` directives to use auth.";
const std::string kNoServerMessage = "Server is not set in config. Set `server` directive.";
const std::string kNoMountpointMessage = "Mountpoint is not set in config. Set `mountpoint` directive.";

// Gives one indented line per record, such as "  [INFO dravik::config] Using config file
// settings.toml". Lines that records() could not parse show up with the level "?", which makes
// stray output easy to spot in a failure.
std::string describe(const std::vector<Record>& list) {
  std::string out;
  for (const Record& record : list) out += fmt::format("  [{} {}] {}\n", record.level, record.target, record.message);
  return out;
}

class ConfigFile : public ::testing::TestWithParam<Case> {};

// Lays out the files, runs the program once, checks the two records that come first in either
// outcome, and then follows one of two paths: with a status the log must end at the ERROR record,
// without one the settings must have been read.
TEST_P(ConfigFile, ReadsOrFailsWithItsStatus) {
  const Case& test = GetParam();
  TempDir dir;
  const std::string root = dir.path().string();
  for (const File& file : test.files) {
    // An entry with a trailing slash has its content ignored; it exists to put a directory where a
    // file might be looked for.
    if (file.name.ends_with('/')) {
      std::filesystem::create_directories(dir.path() / file.name);
    } else {
      // The parent is made first so that a name such as "conf.d/settings.toml" can be written. For
      // a plain name the parent is the test directory, which is already there, and the call does
      // nothing.
      std::filesystem::create_directories((dir.path() / file.name).parent_path());
      write_file(dir.path() / file.name, file.content);
    }
  }
  // Joining an empty `cwd` leaves the test directory itself. A subdirectory such as "run/here"
  // need not be among the files, as it is made here, before the program is started in it.
  std::filesystem::path cwd = dir.path() / test.cwd;
  std::filesystem::create_directories(cwd);
  const std::string conf = substitute_root(test.conf, root);
  // By default the start-up line is expected to repeat the --conf value. Cases in which an
  // extension is added or replaced name the file that was found instead.
  const std::string read = test.read.empty() ? conf : substitute_root(test.read, root);

  ProcessResult result = run_dravik({"--conf", conf}, cwd);
  ASSERT_FALSE(result.timed_out);
  std::vector<Record> log = records(result.err);
  SCOPED_TRACE("records:\n" + describe(log));
  EXPECT_EQ(result.out, "");
  // The guard is needed because find() on an empty string returns 0, not npos, so a case without a
  // secret would fail both checks. The raw error output is searched, not the parsed records, so
  // that no part of a line escapes the check.
  if (!test.secret.empty()) {
    EXPECT_EQ(result.err.find(test.secret), std::string::npos);
    EXPECT_EQ(result.out.find(test.secret), std::string::npos);
  }

  // Both paths below read log[2], so the test must stop here when there are fewer than three
  // records.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].level, "INFO");
  EXPECT_EQ(log[0].target, "dravik::config");
  EXPECT_EQ(log[0].message, kLoggerMessage);
  EXPECT_EQ(log[1].level, "INFO");
  EXPECT_EQ(log[1].message, kStartMessage);

  if (test.status) {
    EXPECT_EQ(result.exit_status, *test.status);
    // The file was read when the failure is about its keys.
    std::size_t error_at = *test.status == 1 ? 2 : 3;
    // With status 1 the ERROR record takes the place of the "Using config file" record, which
    // makes three records; with status 2 or 3 it follows that record, which makes four. The exact
    // size also shows that nothing, the insecure-server warning included, is logged beside or
    // after the error.
    ASSERT_EQ(log.size(), error_at + 1);
    if (error_at == 3) {
      EXPECT_EQ(log[2].level, "INFO");
      EXPECT_EQ(log[2].message, "Using config file " + read);
    }
    EXPECT_EQ(log[error_at].level, "ERROR");
    EXPECT_EQ(log[error_at].target, "dravik::config");
    std::string expected = substitute_root(test.error, root);
    // Matched as a pattern because parser messages and column numbers are left open in some cases.
    // The path is substituted beforehand, so the whole message is still compared.
    EXPECT_TRUE(matches(log[error_at].message, expected)) << log[error_at].message << "\n  does not match\n"
                                                          << expected;
    return;
  }

  EXPECT_EQ(log[2].level, "INFO");
  EXPECT_EQ(log[2].target, "dravik::config");
  EXPECT_EQ(log[2].message, "Using config file " + read);
  // The size is tested first because a log of exactly three records is allowed here and log[3]
  // would then be out of range.
  bool warned = log.size() > 3 && log[3].level == "WARN" && log[3].target == "dravik::config" &&
                log[3].message == kInsecureMessage;
  EXPECT_EQ(warned, test.warns);
  // Later records may come from the mount attempt and are not judged, except that none of them may
  // be an ERROR of dravik::config. Where no warning is expected its text must be absent
  // everywhere, not just from the fourth place.
  for (const Record& record : log) {
    EXPECT_FALSE(record.target == "dravik::config" && record.level == "ERROR") << record.message;
    if (!test.warns) {
      EXPECT_NE(record.message, kInsecureMessage);
    }
  }
}

// One document per case and format.
struct Samples {
  // Written without the dot. It completes the file name and also starts the name of each case
  // built from this format, which keeps the names of different formats apart.
  std::string extension;
  std::string no_server;
  std::string no_mountpoint;
  std::string syntax_error;
  std::string syntax_message;  // before " in <file>", with * and # as in matches()
  // Holds both required keys in unusual case. It is also the valid document for the cases about
  // finding a file by its extension.
  std::string capital_keys;
  // The server is a bare 8080, a number in the formats that have numbers, and must still be
  // accepted as a setting.
  std::string number_server;
  // A username without a password is not enough to count as credentials, so the warning is still
  // expected.
  std::string only_username;
  std::string credentials;  // the password is kSecret
};

// Distinctive enough that finding it in the output means that the password was printed, not that
// some other text happened to match.
const std::string kSecret = "pw-SECRET-4711";

// Each Samples is filled by position in the order of its fields. The documents are built with fmt,
// so a literal brace in JSON or Hjson is written twice.
std::vector<Samples> samples() {
  const std::string server = kNoServer;
  const std::string mount = kNoMountpoint;
  Samples toml{"toml",
               fmt::format("mountpoint = \"{}\"\n", mount),
               fmt::format("server = \"{}\"\n", server),
               fmt::format("server = \"{}\"\nmountpoint = \n", server),
               "* at line 2, column #",
               fmt::format("Server = \"{}\"\nMOUNTPOINT = \"{}\"\n", server, mount),
               fmt::format("server = 8080\nmountpoint = \"{}\"\n", mount),
               fmt::format("server = \"{}\"\nmountpoint = \"{}\"\nusername = \"user\"\n", server, mount),
               fmt::format("server = \"{}\"\nmountpoint = \"{}\"\nusername = \"user\"\npassword = \"{}\"\n", server,
                           mount, kSecret)};
  Samples json{
      "json",
      fmt::format("{{\"mountpoint\": \"{}\"}}", mount),
      fmt::format("{{\"server\": \"{}\"}}", server),
      fmt::format("{{\n  \"server\": \"{}\",\n  \"mountpoint\":\n}}\n", server),
      "Invalid value at line 4, column 1",
      fmt::format("{{\"SERVER\": \"{}\", \"MountPoint\": \"{}\"}}", server, mount),
      fmt::format("{{\"server\": 8080, \"mountpoint\": \"{}\"}}", mount),
      fmt::format("{{\"server\": \"{}\", \"mountpoint\": \"{}\", \"username\": \"user\"}}", server, mount),
      fmt::format("{{\"server\": \"{}\", \"mountpoint\": \"{}\", \"username\": \"user\", \"password\": \"{}\"}}",
                  server, mount, kSecret)};
  // The broken document opens a flow sequence with "[" and never closes it. The place at which the
  // parser gives up is left open, so both line and column are patterns.
  Samples yaml{"yaml",
               fmt::format("mountpoint: {}\n", mount),
               fmt::format("server: {}\n", server),
               fmt::format("server: {}\nmountpoint: [{}\n", server, mount),
               "* at line #, column #",
               fmt::format("SERVER: {}\nMountpoint: {}\n", server, mount),
               fmt::format("server: 8080\nmountpoint: {}\n", mount),
               fmt::format("server: {}\nmountpoint: {}\nusername: user\n", server, mount),
               fmt::format("server: {}\nmountpoint: {}\nusername: user\npassword: {}\n", server, mount, kSecret)};
  // Same documents and same expected messages under the other extension, so the two spellings are
  // held to the same behaviour.
  Samples yml = yaml;
  yml.extension = "yml";
  // The broken line has no colon after "mountpoint". That key is 10 characters long, so the blank
  // after it stands at column 11. The documents also mix a root object with braces and one
  // without, and both forms must be read.
  Samples hjson{"hjson",
                fmt::format("mountpoint: {}\n", mount),
                fmt::format("{{\n  server: {}\n}}\n", server),
                fmt::format("server: {}\nmountpoint {}\n", server, mount),
                "Found whitespace in your key name * at line 2, column 11",
                fmt::format("Server: {}\nMOUNTPOINT: \"{}\"\n", server, mount),
                fmt::format("server: 8080\nmountpoint: {}\n", mount),
                fmt::format("server: {}\nmountpoint: {}\nusername: user\n", server, mount),
                fmt::format("server: {}\nmountpoint: {}\nusername: user\npassword: '{}'\n", server, mount, kSecret)};
  Samples ini{"ini",
              fmt::format("mountpoint = {}\n", mount),
              fmt::format("server = {}\n", server),
              fmt::format("server = {}\nmountpoint\n", server),
              "* at line 2",
              fmt::format("Server = {}\nMOUNTPOINT = {}\n", server, mount),
              fmt::format("server = 8080\nmountpoint = {}\n", mount),
              fmt::format("server = {}\nmountpoint = {}\nusername = user\n", server, mount),
              fmt::format("server = {}\nmountpoint = {}\nusername = user\npassword = {}\n", server, mount, kSecret)};
  return {toml, json, yaml, yml, hjson, ini};
}

// Gives nine cases for each of the six formats, then cases that concern one format or the search
// for the file. A case without a status expects the settings to be read.
std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Samples& format : samples()) {
    const std::string& ext = format.extension;
    const std::string file = "settings." + ext;
    const std::string cant_read = "Can't read config file - ";
    // A missing server ends with status 2 and a missing mount point with status 3, while a file
    // that can't be read ends with status 1.
    all.push_back({ext + "_no_server", {{file, format.no_server}}, file, "", 2, kNoServerMessage});
    all.push_back({ext + "_no_mountpoint", {{file, format.no_mountpoint}}, file, "", 3, kNoMountpointMessage});
    all.push_back({ext + "_syntax_error",
                   {{file, format.syntax_error}},
                   file,
                   "",
                   1,
                   cant_read + format.syntax_message + " in " + file});
    all.push_back({ext + "_capital_keys", {{file, format.capital_keys}}, file});
    all.push_back({ext + "_number_as_server", {{file, format.number_server}}, file});
    all.push_back({ext + "_only_username_warns", {{file, format.only_username}}, file});
    // The one case per format in which the warning must be absent. It also requires that the
    // password does not turn up in the output of a successful read.
    all.push_back(
        {ext + "_credentials_do_not_warn", {{file, format.credentials}}, file, "", std::nullopt, "", false, kSecret});
    // Found through its extension; the record names the file read.
    all.push_back({ext + "_extension_added", {{file, format.capital_keys}}, "settings", "", {}, "", true, "", file});
    // No settings.conf exists here, so its extension is replaced: for TOML, "settings.conf" leads
    // to settings.toml, and the record must name the latter. The case "unregistered_extension"
    // below shows the opposite, where settings.conf exists and is refused.
    all.push_back(
        {ext + "_extension_replaced", {{file, format.capital_keys}}, "settings.conf", "", {}, "", true, "", file});
  }

  const std::string cant_read = "Can't read config file - ";
  // A document in TOML syntax. Several cases below put it under a name that is refused before its
  // content matters.
  const std::string valid = fmt::format("server = \"{}\"\nmountpoint = \"{}\"\n", kNoServer, kNoMountpoint);
  auto add = [&](Case test) { all.push_back(std::move(test)); };
  // The message gives the full path of the file that exists, whereas the "not found" messages
  // below repeat the value as it was passed.
  add({"unregistered_extension",
       {{"settings.conf", valid}},
       "settings.conf",
       "",
       1,
       cant_read + "configuration file \"{root}/settings.conf\" is not of a registered file format"});
  // An existing file is taken as it is, even when one with a registered
  // extension stands next to it.
  add({"existing_file_without_extension",
       {{"settings", valid}, {"settings.toml", valid}},
       "settings",
       "",
       1,
       cant_read + "configuration file \"{root}/settings\" is not of a registered file format"});
  // Keys are found whatever their case, but extensions are not: ".TOML" does not count as ".toml".
  add({"extensions_are_lower_case",
       {{"settings.TOML", valid}},
       "settings.TOML",
       "",
       1,
       cant_read + "*settings.TOML\" is not of a registered file format"});
  add({"not_found", {}, "missing.toml", "", 1, cant_read + "configuration file \"missing.toml\" not found"});
  // The other file in the directory shares the extension but not the stem, so it must not be
  // picked up. The leading "./" has to survive into the message.
  add({"not_found_names_the_value_as_written",
       {{"other.toml", valid}},
       "./settings.conf",
       "",
       1,
       cant_read + "configuration file \"./settings.conf\" not found"});
  // An absolute value without an extension is completed in its own directory, here to
  // etc/dravik.yml, and the record names the completed absolute path.
  add({"absolute_name",
       {{"etc/dravik.yml", fmt::format("server: {}\nmountpoint: {}\n", kNoServer, kNoMountpoint)}},
       "{root}/etc/dravik",
       "",
       {},
       "",
       true,
       "",
       "{root}/etc/dravik.yml"});
  // A directory bearing the exact name does not end the search as an existing file would; the
  // search goes on to dravik.hjson.
  add({"directory_is_not_the_file",
       {{"dravik/", ""}, {"dravik.hjson", fmt::format("server: {}\nmountpoint: {}\n", kNoServer, kNoMountpoint)}},
       "dravik",
       "",
       {},
       "",
       true,
       "",
       "dravik.hjson"});
  add({"syntax_error_path_relative_to_cwd",
       {{"conf.d/settings.toml", "server = \n"}},
       "conf.d/settings.toml",
       "",
       1,
       cant_read + "* in conf.d/settings.toml"});
  // The program runs two levels below the test directory, so an absolute --conf value is expected
  // back as a path relative to the working directory: up twice, then etc/settings.json.
  add({"syntax_error_path_above_cwd",
       {{"etc/settings.json", "{"}},
       "{root}/etc/settings.json",
       "run/here",
       1,
       cant_read + "* in ../../etc/settings.json"});
  // An empty document is valid TOML without keys, so the failure is the missing server with status
  // 2 and not a read error. The same is expected of YAML, Hjson and INI; JSON requires a value and
  // fails with status 1.
  add({"empty_toml", {{"settings.toml", ""}}, "settings.toml", "", 2, kNoServerMessage});
  add({"empty_yaml", {{"settings.yaml", ""}}, "settings.yaml", "", 2, kNoServerMessage});
  add({"empty_json_is_a_syntax_error",
       {{"settings.json", ""}},
       "settings.json",
       "",
       1,
       cant_read + "The document is empty at line 1, column 1 in settings.json"});
  add({"empty_hjson", {{"settings.hjson", ""}}, "settings.hjson", "", 2, kNoServerMessage});
  add({"empty_ini", {{"settings.ini", ""}}, "settings.ini", "", 2, kNoServerMessage});
  // Each document alone lacks a key, and they must not be merged. The message is expected to end
  // without the file's name, unlike the syntax errors.
  add({"two_yaml_documents",
       {{"settings.yml", fmt::format("server: {}\n---\nmountpoint: {}\n", kNoServer, kNoMountpoint)}},
       "settings.yml",
       "",
       1,
       cant_read + "Got 2 YAML documents, expected 1"});
  // Neither key counts inside a section, so both are missing; status 2 shows that the server is
  // reported first.
  add({"ini_keys_in_a_section_ignored",
       {{"settings.ini", fmt::format("[dravik]\nserver = {}\nmountpoint = {}\n", kNoServer, kNoMountpoint)}},
       "settings.ini",
       "",
       2,
       kNoServerMessage});
  // The server stands before the section header and counts, so this time the mount point is what
  // is missing.
  add({"ini_keys_after_a_section_ignored",
       {{"settings.ini", fmt::format("server = {}\n[dravik]\nmountpoint = {}\n", kNoServer, kNoMountpoint)}},
       "settings.ini",
       "",
       3,
       kNoMountpointMessage});
  // The mount point has to come before the "[server]" header, because in TOML the keys after a
  // header belong to that table.
  add({"toml_table_is_not_set",
       {{"settings.toml", fmt::format("mountpoint = \"{}\"\n[server]\nurl = \"{}\"\n", kNoMountpoint, kNoServer)}},
       "settings.toml",
       "",
       2,
       kNoServerMessage});
  add({"json_null_is_not_set",
       {{"settings.json", fmt::format("{{\"server\": null, \"mountpoint\": \"{}\"}}", kNoMountpoint)}},
       "settings.json",
       "",
       2,
       kNoServerMessage});
  // A list is not unwrapped, even when its single element is a text that would do as the value.
  add({"json_list_is_not_set",
       {{"settings.json", fmt::format("{{\"server\": \"{}\", \"mountpoint\": [\"{}\"]}}", kNoServer, kNoMountpoint)}},
       "settings.json",
       "",
       3,
       kNoMountpointMessage});
  // A YAML key with nothing after the colon is null and treated as absent; "empty_text_is_set"
  // below is the counterpart, where quotes make it an empty text that counts as given.
  add({"yaml_empty_value_is_not_set",
       {{"settings.yaml", fmt::format("server:\nmountpoint: {}\n", kNoMountpoint)}},
       "settings.yaml",
       "",
       2,
       kNoServerMessage});
  add({"hjson_nested_object_is_not_set",
       {{"settings.hjson", fmt::format("server: {{url: \"{}\"}}\nmountpoint: {}\n", kNoServer, kNoMountpoint)}},
       "settings.hjson",
       "",
       2,
       kNoServerMessage});
  add({"empty_text_is_set",
       {{"settings.yaml", fmt::format("server: ''\nmountpoint: {}\n", kNoMountpoint)}},
       "settings.yaml"});
  // Parsers quote pieces of the line they stopped at; on the password's
  // line that could be a piece of the password.
  const std::string withheld =
      cant_read + "Syntax error on the line of the password (the parser's message is not shown)";
  const std::string head = fmt::format("server = \"{}\"\nmountpoint = \"{}\"\n", kNoServer, kNoMountpoint);
  const std::string yaml_head = fmt::format("server: {}\nmountpoint: {}\n", kNoServer, kNoMountpoint);
  // "\q" is not a valid TOML escape, so the parser stops inside the password. The capital P
  // requires the line to be recognised whatever the key's case. The `true` for `warns` merely
  // fills the position before `secret`; it is not looked at when a status is expected.
  add({"toml_error_on_password_line",
       {{"settings.toml", head + "Password = \"pw\\qSECRET\"\n"}},
       "settings.toml",
       "",
       1,
       withheld + " at line 3, column # in settings.toml",
       true,
       "\\qS"});
  add({"json_error_on_password_line",
       {{"settings.json", "{\"server\": \"x\",\n\"password\": \"pw\\qSECRET\"}"}},
       "settings.json",
       "",
       1,
       withheld + " at line 2, column # in settings.json",
       true,
       "\\qS"});
  add({"yaml_error_on_password_line",
       {{"settings.yaml", yaml_head + "password: \"pw\\qSECRET\"\n"}},
       "settings.yaml",
       "",
       1,
       withheld + " at line 3, column # in settings.yaml",
       true,
       "qS"});
  // The text searched for is the offending character in single quotes. The document does not
  // contain it in that form, so finding it would mean that the parser's own wording got through.
  add({"hjson_error_on_password_line",
       {{"settings.hjson", yaml_head + "password: \"pw\\qSECRET\"\n"}},
       "settings.hjson",
       "",
       1,
       withheld + " at line 3, column # in settings.hjson",
       true,
       "'q'"});
  // The line has the key but no value, so there is no secret to search for; the parser's message
  // must be withheld all the same.
  add({"ini_error_on_password_line",
       {{"settings.ini", fmt::format("server = {}\npassword\n", kNoServer)}},
       "settings.ini",
       "",
       1,
       withheld + " at line 2 in settings.ini"});
  // The byte 0xFF does not occur in UTF-8 text. It stands inside a quoted value, so the rest of
  // the document is well formed and the encoding is the reason for the refusal.
  add({"content_not_utf8",
       {{"settings.toml", "server = \"http://\xff\"\nmountpoint = \"/m\"\n"}},
       "settings.toml",
       "",
       1,
       cant_read + "*not valid UTF-8*"});
  return all;
}

// The generator uses each case's name in place of an index, so a single case can be picked with a
// filter such as *toml_no_server.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFile, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// What the records cannot show: the values the file gave.
TEST(ConfigFileValues, KeysAreFoundWhateverTheirCaseAndScalarsAreText) {
  TempDir dir;
  struct Document {
    std::string file;
    std::string text;
  };
  // The values are deliberately unquoted: a number, a boolean and a fraction in the formats that
  // have such types. Each must come back as the text written in the file.
  const std::vector<Document> documents = {
      {"a.toml", "SERVER = 8080\nMountPoint = true\nUserName = 1.5\n"},
      {"b.json", R"({"SERVER": 8080, "MountPoint": true, "UserName": 1.5})"},
      {"c.yaml", "SERVER: 8080\nMountPoint: true\nUserName: 1.5\n"},
      {"d.yml", "SERVER: 8080\nMountPoint: true\nUserName: 1.5\n"},
      {"e.hjson", "SERVER: 8080\nMountPoint: true\nUserName: 1.5\n"},
      {"f.ini", "SERVER = 8080\nMountPoint = true\nUserName = 1.5\n"},
  };
  for (const Document& document : documents) {
    SCOPED_TRACE(document.file);
    write_file(dir.path() / document.file, document.text);
    // Calls the loader directly, with the directory as the base for the relative name, because the
    // program's log does not show the values.
    auto file = config::load_config_file(document.file, dir.path());
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(config::lookup(file->keys, "server"), "8080");
    // Asked for as "Mountpoint" while the file says "MountPoint": case is ignored for the name
    // looked up as well as for the key in the file.
    EXPECT_EQ(config::lookup(file->keys, "Mountpoint"), "true");
    EXPECT_EQ(config::lookup(file->keys, "username"), "1.5");
    // An absent key gives nullopt, which keeps it apart from a key set to an empty text.
    EXPECT_EQ(config::lookup(file->keys, "password"), std::nullopt);
  }
}

// Paths that are no regular file are refused for what they are, and so is
// a file too large to be a configuration, before it is read whole.
TEST(ConfigFileKinds, NoRegularFileOrTooLargeIsRefusedSayingWhy) {
  TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directory(dir.path() / "dir.toml");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // program that opened it that way would hang and be reported by the timed_out check.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.toml").c_str(), 0600), 0);
  // The link's name has a registered extension, so the refusal must come from what it points to.
  // The device never reaches an end of file, so reading it whole would not finish.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.toml");
  const std::string valid = fmt::format("server = \"{}\"\nmountpoint = \"{}\"\n", kNoServer, kNoMountpoint);
  // Fills the document up with one TOML comment line, so that it stays valid at the size asked
  // for. `valid` is 76 bytes long: for 1048576 bytes, 1048499 "#" and a final newline are added.
  // The size must exceed that of `valid`, or the unsigned subtraction wraps around.
  auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size() - 1, '#') + "\n"; };
  // One file exactly at the limit and one a single byte over it fix the limit as inclusive.
  write_file(dir.path() / "limit.toml", padded(config::kMaxConfigFileSize));
  write_file(dir.path() / "large.toml", padded(config::kMaxConfigFileSize + 1));

  struct Kind {
    std::string conf;
    std::optional<std::string> error;  // nullopt: read
  };
  const std::string cant_read = "Can't read config file - configuration file \"";
  // Relative names are reported with the full path. "/dev/zero" has no extension, yet the expected
  // message is about its kind, so the kind is judged before the format. A link is described by its
  // target.
  const std::vector<Kind> kinds = {
      {"dir.toml", cant_read + root + "/dir.toml\" is not a regular file: it is a directory"},
      {"fifo.toml", cant_read + root + "/fifo.toml\" is not a regular file: it is a FIFO"},
      {"zero.toml", cant_read + root + "/zero.toml\" is not a regular file: it is a character device"},
      {"/dev/zero", cant_read + "/dev/zero\" is not a regular file: it is a character device"},
      {"large.toml", cant_read + root + "/large.toml\" is too large: more than 1048576 bytes (1 MiB)"},
      {"limit.toml", std::nullopt},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.conf);
    ProcessResult result = run_dravik({"-c", kind.conf}, dir.path());
    ASSERT_FALSE(result.timed_out);
    std::vector<Record> log = records(result.err);
    ASSERT_GE(log.size(), 3u) << result.err;
    if (kind.error) {
      EXPECT_EQ(result.exit_status, 1);
      // The logger line, the start line and the error: the file must be refused before the "Using
      // config file" record is written.
      ASSERT_EQ(log.size(), 3u) << result.err;
      EXPECT_EQ(log[2].level, "ERROR");
      EXPECT_EQ(log[2].message, *kind.error);
    } else {
      EXPECT_EQ(log[2].message, "Using config file " + kind.conf);
    }
  }
}

// The WARN records of dravik::config in a log, but for the insecure-server
// one that every start without credentials writes.
std::vector<std::string> config_warnings(const std::string& err) {
  std::vector<std::string> warnings;
  for (const Record& record : records(err)) {
    // Warnings of other targets are left out because the program goes on after reading and may log
    // more. The order of the remaining ones is kept, as the callers compare whole lists.
    if (record.level == "WARN" && record.target == "dravik::config" && record.message != kInsecureMessage) {
      warnings.push_back(record.message);
    }
  }
  return warnings;
}

// A password others can read, and credentials sent in clear text, are
// warned about at start-up; the program goes on.
TEST(ConfigFileWarnings, ExposedCredentialsWarnOnce) {
  // {file} and {mode} are replaced by hand further down; this is not passed to fmt as a format
  // string.
  const std::string readable = "The config file \"{file}\" holds a password and can be read by group or others "
                               "(mode {mode}). Run chmod 600 \"{file}\" so that only its owner can read it.";
  const std::string clear_text =
      "Credentials are configured for a plain http:// server: they cross the network in clear text. "
      "Use an https:// server URL.";
  struct Exposure {
    std::string name;
    std::string server;
    std::string credentials;  // TOML lines
    std::filesystem::perms mode;
    std::vector<std::string> warnings;  // after the existing ones; {file} and {mode} as above
  };
  using std::filesystem::perms;
  const std::string both = "username = \"user\"\npassword = \"pw\"\n";
  // Read access for the group alone or for others alone is enough for the first warning, and a
  // password is what triggers it: a username by itself gives none. The second needs both
  // credentials and an http scheme in either case. When both apply, the one about the file comes
  // first.
  const std::vector<Exposure> exposures = {
      {"readable_by_others_over_https", "https://127.0.0.1:1", both, perms(0644), {readable}},
      {"readable_by_group_only", "https://127.0.0.1:1", both, perms(0640), {readable}},
      {"owner_only_over_https", "https://127.0.0.1:1", both, perms(0600), {}},
      {"owner_only_over_http", kNoServer, both, perms(0600), {clear_text}},
      {"scheme_in_capitals", "HTTP://127.0.0.1:1", both, perms(0400), {clear_text}},
      {"both_exposures", kNoServer, both, perms(0604), {readable, clear_text}},
      {"password_alone_is_still_in_the_file", "https://127.0.0.1:1", "password = \"pw\"\n", perms(0644),
       {readable}},
      {"no_password_in_a_readable_file", kNoServer, "username = \"user\"\n", perms(0644), {}},
  };
  for (const Exposure& exposure : exposures) {
    SCOPED_TRACE(exposure.name);
    TempDir dir;
    const auto file = dir.path() / "dravik.toml";
    write_file(file, fmt::format("server = \"{}\"\nmountpoint = \"{}\"\n{}", exposure.server, kNoMountpoint,
                                 exposure.credentials));
    // Set after writing, since a file of mode 0400 could not be opened for writing by an ordinary
    // user. Setting it explicitly also keeps the umask from deciding the mode.
    std::filesystem::permissions(file, exposure.mode);
    ProcessResult result = run_dravik({"-c", "dravik.toml"}, dir.path());
    ASSERT_FALSE(result.timed_out);
    const std::vector<std::string> warnings = config_warnings(result.err);
    std::vector<std::string> expected;
    for (std::string text : exposure.warnings) {
      // {file} occurs twice in the text, hence the loop; {mode} occurs once, so a single
      // replacement follows.
      for (std::size_t at; (at = text.find("{file}")) != std::string::npos;) text.replace(at, 6, file.string());
      if (std::size_t at = text.find("{mode}"); at != std::string::npos) {
        // Four octal digits with leading zeros, as in "0640" for perms(0640).
        text.replace(at, 6, fmt::format("{:04o}", static_cast<unsigned>(exposure.mode)));
      }
      expected.push_back(text);
    }
    // Comparing the whole lists checks number and order too, so a repeated warning fails, as does
    // one where none is expected.
    EXPECT_EQ(warnings, expected) << result.err;
  }
}

// A configuration that someone but its user or root could change is
// warned about once, naming the file, its owner and mode and each reason;
// the program goes on.
TEST(ConfigFileWarnings, AConfigurationOthersCanChangeWarnsOnce) {
  using std::filesystem::perms;
  struct Exposure {
    std::string name;
    perms file_mode;
    perms directory_mode;
    std::optional<uid_t> owner;  // of the file; nullopt: the running user
    std::string reasons;         // empty: no warning; {dir} stands for the directory
    bool through_link = false;   // named by a symbolic link in a directory of mode 0777
    std::optional<uid_t> directory_owner = std::nullopt;  // of the directory; nullopt: root
  };
  const std::string directory_writable = "its directory \"{dir}\" (owner uid 0 (root), mode {dmode}) is writable by "
                                         "group or others";
  // Several reasons are joined by "; " in one warning, with the file's own before the directory's.
  // Write access for the group or for others is enough for either.
  const std::vector<Exposure> exposures = {
      {"owner_only", perms(0644), perms(0755), std::nullopt, ""},
      {"group_writable", perms(0664), perms(0755), std::nullopt, "the file is writable by group or others"},
      {"world_writable", perms(0666), perms(0755), std::nullopt, "the file is writable by group or others"},
      {"directory_group_writable", perms(0644), perms(0775), std::nullopt, directory_writable},
      {"both_writable", perms(0646), perms(0777), std::nullopt,
       "the file is writable by group or others; " + directory_writable},
      // Like /tmp: nobody but the file's owner may replace it there.
      {"sticky_directory", perms(0644), perms(01777), std::nullopt, ""},
      {"owned_by_another_user", perms(0644), perms(0755), 65534,
       "the file is owned by uid 65534 (nobody)"},
      // Its owner may replace the file, whatever the mode says.
      {"directory_owned_by_another_user", perms(0644), perms(0755), std::nullopt,
       "its directory \"{dir}\" is owned by uid 65534 (nobody)", false, 65534},
      // Whoever may write where the link is may point it elsewhere.
      {"linked_from_a_writable_directory", perms(0644), perms(0755), std::nullopt,
       "its directory \"{link_dir}\" (owner uid 0 (root), mode 0777) is writable by group or others", true},
  };
  for (const Exposure& exposure : exposures) {
    SCOPED_TRACE(exposure.name);
    // Only root can give a file away.
    if ((exposure.owner || exposure.directory_owner) && ::geteuid() != 0) continue;
    TempDir dir;
    // The file gets a directory of its own below the test directory, so that its mode and owner
    // can be changed without touching the directory that holds everything.
    const auto directory = dir.path() / "conf";
    std::filesystem::create_directory(directory);
    const auto file = directory / "dravik.toml";
    write_file(file, fmt::format("server = \"{}\"\nmountpoint = \"{}\"\n", kNoServer, kNoMountpoint));
    std::filesystem::permissions(file, exposure.file_mode);
    std::filesystem::permissions(directory, exposure.directory_mode);
    if (exposure.owner) {
      // A group of -1 tells chown to leave the group as it is, so just the owner changes.
      ASSERT_EQ(::chown(file.c_str(), *exposure.owner, static_cast<gid_t>(-1)), 0);
    }
    if (exposure.directory_owner) {
      ASSERT_EQ(::chown(directory.c_str(), *exposure.directory_owner, static_cast<gid_t>(-1)), 0);
    }
    const auto link_directory = dir.path() / "shared";
    // The path handed to the program and expected in the warning: the link when there is one, not
    // the file it leads to.
    auto named = file;
    if (exposure.through_link) {
      std::filesystem::create_directory(link_directory);
      // Set separately because the mode a new directory gets is cut down by the umask.
      std::filesystem::permissions(link_directory, perms(0777));
      named = link_directory / "dravik.toml";
      std::filesystem::create_symlink(file, named);
    }
    ProcessResult result = run_dravik({"-c", named.string()}, dir.path());
    ASSERT_FALSE(result.timed_out);
    const std::vector<std::string> warnings = config_warnings(result.err);
    std::vector<std::string> expected;
    if (!exposure.reasons.empty()) {
      std::string reasons = exposure.reasons;
      // "{link_dir}" is not hit by this search, since its opening brace is followed by "link_" and
      // not by "dir}".
      if (auto at = reasons.find("{dir}"); at != std::string::npos) reasons.replace(at, 5, directory.string());
      if (auto at = reasons.find("{link_dir}"); at != std::string::npos) {
        reasons.replace(at, 10, link_directory.string());
      }
      if (auto at = reasons.find("{dmode}"); at != std::string::npos) {
        reasons.replace(at, 7, fmt::format("{:04o}", static_cast<unsigned>(exposure.directory_mode)));
      }
      const uid_t owner = exposure.owner.value_or(::geteuid());
      // There is one record however many reasons apply. For "group_writable" run as root it reads
      // "(owner uid 0 (root), mode 0664)", followed by the single reason. The mode is that of the
      // file, even when the directory is to blame.
      expected.push_back(fmt::format(
          "The config file \"{}\" (owner uid {}{}, mode {:04o}) can be changed by others than you and root: {}. "
          "Only you or root should own it and its directory, and only the owner write them.",
          named.string(), owner, owner == 0 ? " (root)" : owner == 65534 ? " (nobody)" : "",
          static_cast<unsigned>(exposure.file_mode), reasons));
    }
    EXPECT_EQ(warnings, expected) << result.err;
  }
}

// An optional key through the program: the message is its ERROR record
// and the status 1.
TEST(OptionalKeysProgram, AnUnreadableValueEndsWithStatusOne) {
  TempDir dir;
  // The value is a quoted text with an "o" in it, which is no octal digit, so it can't be read as
  // a mask. Server and mount point are valid, which leaves this key as the cause of the failure.
  write_file(dir.path() / "dravik.toml", fmt::format("server = \"{}\"\nmountpoint = \"{}\"\numask = \"0o22\"\n",
                                                             kNoServer, kNoMountpoint));
  ProcessResult result = run_dravik({"--conf", "dravik.toml"}, dir.path());
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  std::vector<Record> log = records(result.err);
  // Must stop the test on an empty log, because back() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().level, "ERROR");
  EXPECT_EQ(log.back().message, "Invalid `umask` in config: expected an octal mode mask from 0 to 777, got \"0o22\"");
}

}  // namespace
}  // namespace dravik::testing
