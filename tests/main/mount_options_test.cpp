// The option string handed to the mount helper, from the access keys.
#include <gtest/gtest.h>

#include "main/mount_lifetime.hpp"

namespace dravik {
namespace {

TEST(MountOptions, FollowTheAccessKeys) {
  struct Case {
    const char* name;
    bool allow_other;
    bool access_keys_set;
    const char* options;
  };
  // The whole string is compared, so the order of the options counts as well as their presence.
  // The two flags act independently: in the last row allow_other is absent while
  // default_permissions still closes the string.
  for (const Case& test : {
           Case{"no_access_keys", true, false, "ro,fsname=dravik-http,auto_unmount,allow_other,subtype=dravik"},
           Case{"a_key_checks_the_modes", true, true, "ro,fsname=dravik-http,auto_unmount,allow_other,subtype=dravik,default_permissions"},
           Case{"only_the_mounting_user", false, true, "ro,fsname=dravik-http,auto_unmount,subtype=dravik,default_permissions"},
       }) {
    // All rows share one expectation; the trace puts the row's name into a failure.
    SCOPED_TRACE(test.name);
    config::Settings settings{.server = "http://127.0.0.1:1", .mountpoint = "/m"};
    settings.allow_other = test.allow_other;
    settings.access_keys_set = test.access_keys_set;
    EXPECT_EQ(mount_options(settings), test.options);
  }
}

}  // namespace
}  // namespace dravik
