// The list of keys the program reads, taken from the table of keys: what
// an unknown key is compared against for the key it probably meant.
#include <gtest/gtest.h>

#include "config/known_keys.hpp"

namespace dravik::config {
namespace {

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
