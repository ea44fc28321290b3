// The command line of other FUSE file systems, through real mounts:
// dravik [-f] [-o KEY=VALUE,...] SERVER MOUNTPOINT, -o over a file's keys,
// and a password only through password_file.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CommandLine : public ::testing::Test {
 protected:
  CommandLine() { write_file(tree.path() / "a.txt", "alpha\n"); }

  TempDir tree;
  Nginx nginx{NginxOptions{.root = tree.path()}};
};

// What a mount shows: the owner, group and mode of a.txt, and the mount
// table's type and options.
struct Shown {
  std::string file;  // stat "%u %g %a"
  std::string line;  // the mount table line
};

Shown shown(DravikMount& mount) {
  auto stat = mount.run({"stat", "-c", "%u %g %a", (mount.mountpoint() / "a.txt").string()});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  return Shown{stat.out, mount_table_line(mount.mountpoint()).value_or("")};
}

TEST_F(CommandLine, ServerAndMountpointWithOptionsMountAsAFileWould) {
  struct Case {
    const char* what;
    std::string extra_config;  // of the file written ({conf})
    std::vector<std::string> arguments;
    std::string file;           // stat "%u %g %a" of a.txt
    bool allow_other;
  };
  const Case cases[] = {
      {"the FUSE form", "",
       {"-f", "-o", "uid=1234,gid=99", "-o", "umask=027,allow_other=false", nginx.url(), "{mnt}"}, "1234 99 440\n",
       false},
      {"-o over a file", "uid = 5\ngid = 6\numask = \"022\"\n", {"-c", "{conf}", "-o", "uid=1234"}, "1234 6 444\n", true},
      {"a bare key is true", "allow_other = false\n", {"-c", "{conf}", "-o", "allow_other"}, "0 0 444\n", true},
  };
  for (const Case& c : cases) {
    DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = c.extra_config, .arguments = c.arguments});
    ASSERT_TRUE(mount.mounted()) << c.what << "\n" << mount.process().err_so_far();
    const Shown seen = shown(mount);
    EXPECT_EQ(seen.file, c.file) << c.what;
    // The type the mount table shows, and the options the keys asked for.
    EXPECT_TRUE(seen.line.starts_with("dravik-http " + mount.mountpoint().string() + " fuse.dravik ro,")) << seen.line;
    EXPECT_EQ(seen.line.find("allow_other") != std::string::npos, c.allow_other) << c.what << ": " << seen.line;
    EXPECT_NE(seen.line.find("default_permissions"), std::string::npos) << c.what << ": " << seen.line;
    auto stopped = mount.stop(SIGTERM);
    ASSERT_TRUE(stopped) << c.what;
    EXPECT_EQ(stopped->exit_status, 0) << c.what << "\n" << stopped->err;
  }
}

// The password reaches the server from its file, and nothing that ps(1)
// or the mount table shows holds it.
TEST_F(CommandLine, APasswordComesFromItsFile) {
  Nginx guarded(NginxOptions{.root = tree.path(), .basic_auth = std::make_pair(std::string("reader"), std::string("pw-SECRET-1"))});
  TempDir secrets;
  write_file(secrets.path() / "password", "pw-SECRET-1\n");
  ::chmod((secrets.path() / "password").c_str(), 0600);
  DravikMount mount(DravikOptions{
      .server = guarded.url(),
      .arguments = std::vector<std::string>{"-o", "username=reader,password_file=" + (secrets.path() / "password").string(),
                                            guarded.url(), "{mnt}"}});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  EXPECT_EQ(read_file(mount.mountpoint() / "a.txt"), "alpha\n");
  const std::string command_line = read_file("/proc/" + std::to_string(mount.process().pid()) + "/cmdline");
  EXPECT_EQ(command_line.find("pw-SECRET"), std::string::npos);
  EXPECT_EQ(read_file("/proc/self/mountinfo").find("pw-SECRET"), std::string::npos);
  EXPECT_EQ(mount.process().err_so_far().find("pw-SECRET"), std::string::npos);
  EXPECT_EQ(mount.process().err_so_far().find("Insecure server detected"), std::string::npos);
}

// A user name in the server URL is the credentials' user name: with a
// password file it makes them; with a different `username` the start ends
// before any request. A password file group or others can read is warned
// about, as a configuration file holding a password is.
TEST_F(CommandLine, AUserNameInTheServerUrlGoesWithThePasswordFile) {
  Nginx guarded(NginxOptions{.root = tree.path(), .basic_auth = std::make_pair(std::string("reader"), std::string("pw-SECRET-2"))});
  TempDir secrets;
  const fs::path password = secrets.path() / "password";
  write_file(password, "pw-SECRET-2\n");
  const std::string server = "http://reader@127.0.0.1:" + std::to_string(guarded.port());
  const std::string readable_warning = "WARN  dravik::config] The password file \"" + password.string() +
                                       "\" holds a password and can be read by group or others (mode 0644).";
  {
    ::chmod(password.c_str(), 0600);
    DravikMount mount(DravikOptions{.server = server, .extra_config = "password_file = \"" + password.string() + "\"\n"});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    EXPECT_EQ(read_file(mount.mountpoint() / "a.txt"), "alpha\n");
    const std::string log = mount.process().err_so_far();
    EXPECT_EQ(log.find("Insecure server detected"), std::string::npos) << log;
    EXPECT_EQ(log.find("can be read by group or others"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-SECRET"), std::string::npos);
    for (const AccessLogEntry& entry : guarded.access_log()) {
      EXPECT_EQ(entry.authorization, "Basic cmVhZGVyOnB3LVNFQ1JFVC0y") << entry.uri;  // reader:pw-SECRET-2
    }
  }
  {
    ::chmod(password.c_str(), 0644);
    DravikMount mount(DravikOptions{.server = server, .extra_config = "password_file = \"" + password.string() + "\"\n"});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    EXPECT_NE(mount.process().err_so_far().find(readable_warning), std::string::npos) << mount.process().err_so_far();
  }
  TempDir dir;
  guarded.clear_access_log();
  auto refused = run_dravik_to_end(
      dir, "server = \"" + server + "\"\nusername = \"writer\"\npassword_file = \"" + password.string() + "\"\n", 20s);
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  EXPECT_NE(refused.err.find("ERROR dravik::config] The user name \"reader\" in `server` and `username` \"writer\" "
                             "differ: give the user name in one of them only"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(guarded.access_log().empty());  // nothing was asked
}

}  // namespace
}  // namespace dravik::testing
