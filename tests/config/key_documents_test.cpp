// Every place that lists the configuration keys outside the program says
// what the table of keys says: the README's table row by row, dravik(1)'s
// table with each default, mount.dravik(8)'s list and the mount helper's
// list of the keys it hands on, and each example file. A key added to the
// table and left out of one of them fails here, naming the document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration_keys.hpp"

namespace dravik::config {
namespace {

namespace fs = std::filesystem;

std::string source_file(const fs::path& relative) {
  std::ifstream in(fs::path(DRAVIK_SOURCE_DIR) / relative);
  EXPECT_TRUE(in) << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> all_keys() {
  std::set<std::string> names;
  for (const ConfigurationKey& key : configuration_keys()) names.emplace(key.name);
  return names;
}

std::set<std::string> mount_option_keys() {
  std::set<std::string> names;
  for (const ConfigurationKey& key : configuration_keys()) {
    if (key.mount_option) names.emplace(key.name);
  }
  return names;
}

// The README's table: one row per key, "| `name` | value | default |
// documentation |", the row's cells as the table of keys has them.
TEST(KeyDocuments, TheReadmeTableHasEachKeysRow) {
  std::map<std::string, std::string> rows;
  for (const std::string& line : lines_of(source_file("README.md"))) {
    static const std::regex row(R"(^\| `([a-z_]+)` \| .*)");
    std::smatch match;
    if (std::regex_match(line, match, row)) rows[match[1]] = line;
  }
  for (const ConfigurationKey& key : configuration_keys()) {
    const std::string expected = "| `" + std::string(key.name) + "` | " + std::string(key.value) + " | " +
                                 key.default_text() + " | " + std::string(key.documentation) + " |";
    auto found = rows.find(std::string(key.name));
    if (found == rows.end()) {
      ADD_FAILURE() << "README.md has no row for " << key.name << "; it would be:\n" << expected;
      continue;
    }
    EXPECT_EQ(found->second, expected) << "README.md's row for " << key.name;
    rows.erase(found);
  }
  for (const auto& [name, line] : rows) ADD_FAILURE() << "README.md has a row for a key the program does not read: " << name;
}

// dravik(1)'s table: "name|default|T{" rows ("uid, gid|0|T{" for two).
TEST(KeyDocuments, TheManualPageTableHasEachKeyWithItsDefault) {
  std::map<std::string, std::string> defaults;
  for (const std::string& line : lines_of(source_file("src/main/dravik.1"))) {
    static const std::regex row(R"(^([a-z_]+(, [a-z_]+)*)\|([^|]*)\|T\{$)");
    std::smatch match;
    if (!std::regex_match(line, match, row)) continue;
    std::istringstream names(match[1].str());
    for (std::string name; std::getline(names, name, ',');) {
      defaults[name.substr(name.find_first_not_of(' '))] = match[3];
    }
  }
  for (const ConfigurationKey& key : configuration_keys()) {
    auto found = defaults.find(std::string(key.name));
    if (found == defaults.end()) {
      ADD_FAILURE() << "dravik.1 has no row for " << key.name;
      continue;
    }
    EXPECT_EQ(found->second, key.default_text()) << "dravik.1's default of " << key.name;
  }
  std::set<std::string> documented;
  for (const auto& [name, shown] : defaults) documented.insert(name);
  EXPECT_EQ(documented, all_keys()) << "dravik.1's table of keys";
}

// mount.dravik(8) names the keys the helper hands on, one ".BR key ," line
// each, between "The configuration keys of" and "are handed to".
TEST(KeyDocuments, TheMountHelpersManualPageNamesTheKeysItHandsOn) {
  const std::string page = source_file("src/main/mount.dravik.8");
  const std::size_t start = page.find("The configuration keys of");
  const std::size_t end = page.find("are handed to", start);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::set<std::string> listed;
  for (const std::string& line : lines_of(page.substr(start, end - start))) {
    static const std::regex key(R"(^\.BR ([a-z_]+) [,.)]$)");
    std::smatch match;
    if (std::regex_match(line, match, key)) listed.insert(match[1]);
  }
  EXPECT_EQ(listed, mount_option_keys()) << "mount.dravik.8's list of keys";
}

// The helper hands fstab options that are keys on to dravik: those of the
// rows that say so (not the two the fstab line's fields give, nor the
// password, which it refuses).
TEST(KeyDocuments, TheMountHelperHandsOnTheKeysTheTableNames) {
  const std::string helper = source_file("src/main/mount.dravik.in");
  const std::string marker = "dravik_keys=' ";
  const std::size_t start = helper.find(marker);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = helper.find('\'', start + marker.size());
  std::istringstream listed(helper.substr(start + marker.size(), end - start - marker.size()));
  std::set<std::string> handed_on;
  for (std::string key; listed >> key;) handed_on.insert(key);
  EXPECT_EQ(handed_on, mount_option_keys());
}

// Each example shows every key, set or in a comment: "key = ...",
// "# key: ...", "; key = ...", "// key: ..."; JSON, which has no
// comments, names the optional ones in its "_comment".
TEST(KeyDocuments, EveryExampleShowsEveryKey) {
  std::vector<fs::path> examples;
  for (const auto& entry : fs::directory_iterator(fs::path(DRAVIK_SOURCE_DIR) / "examples")) {
    examples.push_back(entry.path());
  }
  ASSERT_EQ(examples.size(), 5u);
  for (const fs::path& example : examples) {
    const std::string text = source_file(fs::path("examples") / example.filename());
    for (const ConfigurationKey& key : configuration_keys()) {
      const std::string name(key.name);
      const std::regex shown = example.extension() == ".json"
                                   ? std::regex("(^|[^a-z_])" + name + "([^a-z_]|$)")
                                   : std::regex("(^|\n)[ \t]*((#|;|//)[ \t]*)?" + name + "[ \t]*[:=]");
      EXPECT_TRUE(std::regex_search(text, shown)) << example.filename() << " leaves out " << name;
    }
  }
}

}  // namespace
}  // namespace dravik::config
