// The one list of keys the program reads: what the unknown-key warning
// compares against, and what the README's key table and the mount helper's
// list of keys it hands on must agree with.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "config/known_keys.hpp"

namespace dravik::config {
namespace {

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(DRAVIK_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> known() {
  std::set<std::string> keys;
  for (std::string_view key : known_keys()) keys.emplace(key);
  return keys;
}

// The README's table: rows "| `key` |" or "| `uid`, `gid` |".
TEST(KnownKeys, AreTheKeysOfTheReadmeTable) {
  std::istringstream readme(source_file("README.md"));
  std::set<std::string> documented;
  for (std::string line; std::getline(readme, line);) {
    if (!line.starts_with("| `")) continue;
    const std::string first_cell = line.substr(2, line.find(" |", 2) - 2);
    for (std::size_t at = first_cell.find('`'); at != std::string::npos; at = first_cell.find('`', at + 1)) {
      const std::size_t end = first_cell.find('`', at + 1);
      documented.insert(first_cell.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  EXPECT_EQ(documented, known());
}

// mount.dravik hands fstab options that are keys on to dravik: all of them
// but the two the fstab line's fields give and the password, which it
// refuses.
TEST(KnownKeys, AreTheKeysTheMountHelperHandsOn) {
  const std::string helper = source_file("src/main/mount.dravik.in");
  const std::string marker = "dravik_keys=' ";
  const std::size_t start = helper.find(marker);
  ASSERT_NE(start, std::string::npos);
  std::istringstream listed(helper.substr(start + marker.size(), helper.find('\'', start + marker.size()) -
                                                                     start - marker.size()));
  std::set<std::string> handed_on;
  for (std::string key; listed >> key;) handed_on.insert(key);
  std::set<std::string> expected = known();
  for (const char* key : {"server", "mountpoint", "password"}) expected.erase(key);
  EXPECT_EQ(handed_on, expected);
}

TEST(KnownKeys, TheClosestIsWithinTwoEdits) {
  const std::pair<const char*, const char*> cases[] = {
      {"stall_timout", "stall_timeout"},  // a letter left out
      {"stal_timout", "stall_timeout"},   // two left out
      {"mountpiont", "mountpoint"},       // two neighbours swapped
      {"alow_other", "allow_other"},
      {"user_name", "username"},          // one added
      {"uid", "uid"},
      {"gdi", "gid"},
      {"metadata_tll", "metadata_ttl"},
      {"colour", ""},                     // nothing close
      {"serverxyz", ""},                  // three edits
      {"", ""},
  };
  for (const auto& [key, meant] : cases) {
    EXPECT_EQ(closest_known_key(key).value_or(""), meant) << key;
  }
}

}  // namespace
}  // namespace dravik::config
