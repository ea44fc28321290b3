// Who may enter the mount: with the access keys, the owner and modes every
// node shows, whether other users may enter at all, and the kernel
// enforcing the modes (default_permissions), checked by reading as other
// users through a real mount.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kNobody = 65534;
constexpr unsigned kDaemon = 1;

struct Reader {
  unsigned uid;  // group: the same number, no supplementary groups
  bool admitted;
};

struct AccessCase {
  std::string name;
  std::string config;  // TOML lines
  bool allow_other;
  bool default_permissions;
  std::string directory;  // stat -c "%u %g %a" of the root
  std::string file;       // and of a file
  std::vector<Reader> readers;
};

// The command run as another user, with that user's own group only.
ProcessResult run_as(unsigned uid, std::vector<std::string> command) {
  std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return run_process({.argv = argv, .timeout = std::chrono::seconds(20)});
}

TEST(Access, KeysDecideWhoMayEnterAndWhatEveryNodeShows) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as other users needs root";
  TempDir tree;
  write_file(tree.path() / "hello.txt", "hello\n");
  Nginx nginx(NginxOptions{.root = tree.path()});

  const std::vector<AccessCase> cases = {
      {"no_access_keys", "", true, false, "0 0 755", "0 0 444", {{kNobody, true}}},
      {"allow_other_false", "allow_other = false\n", false, true, "0 0 755", "0 0 444", {{kNobody, false}}},
      {"allow_other_true_checks_modes", "allow_other = true\n", true, true, "0 0 755", "0 0 444", {{kNobody, true}}},
      {"umask_removes_other_read", "umask = \"007\"\n", true, true, "0 0 750", "0 0 440", {{kNobody, false}}},
      {"owner_reads_what_others_may_not",
       "uid = 65534\ngid = 65534\numask = \"077\"\n",
       true,
       true,
       "65534 65534 700",
       "65534 65534 400",
       {{kNobody, true}, {kDaemon, false}}},
  };
  for (const AccessCase& test : cases) {
    SCOPED_TRACE(test.name);
    DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = test.config});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    // The mount point's own directory must let the other users through.
    fs::permissions(mount.mountpoint().parent_path(), fs::perms(0755));

    auto line = mount_table_line(mount.mountpoint());
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->find(",allow_other") != std::string::npos, test.allow_other) << *line;
    EXPECT_EQ(line->find(",default_permissions") != std::string::npos, test.default_permissions) << *line;

    const std::string root = mount.mountpoint().string();
    const std::string file = (mount.mountpoint() / "hello.txt").string();
    auto shown = mount.run({"stat", "-c", "%u %g %a", root, file});
    EXPECT_EQ(shown.out, test.directory + "\n" + test.file + "\n") << shown.err;
    // Root reads whatever the modes say.
    EXPECT_EQ(mount.run({"cat", file}).out, "hello\n");

    for (const Reader& reader : test.readers) {
      SCOPED_TRACE("as uid " + std::to_string(reader.uid));
      auto read = run_as(reader.uid, {"cat", file});
      auto listed = run_as(reader.uid, {"ls", root});
      if (reader.admitted) {
        EXPECT_EQ(read.exit_status, 0) << read.err;
        EXPECT_EQ(read.out, "hello\n");
        EXPECT_EQ(listed.out, "hello.txt\n") << listed.err;
      } else {
        EXPECT_NE(read.exit_status, 0);
        EXPECT_EQ(read.out, "");
        EXPECT_NE(read.err.find("Permission denied"), std::string::npos) << read.err;
        EXPECT_NE(listed.exit_status, 0);
        EXPECT_NE(listed.err.find("Permission denied"), std::string::npos) << listed.err;
      }
    }
  }
}

// The warnings about exposed credentials come once each at start-up and
// refuse nothing: the mount serves as before.
TEST(Access, ExposedCredentialsWarnAndTheMountStillServes) {
  TempDir tree;
  write_file(tree.path() / "hello.txt", "hello\n");
  Nginx nginx(NginxOptions{.root = tree.path()});
  // The configuration file the fixture writes must be readable by others.
  const mode_t previous_umask = ::umask(022);
  DravikMount mount(DravikOptions{.server = nginx.url(), .username = "reader", .password = "pw-4711"});
  ::umask(previous_umask);
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  EXPECT_EQ(mount.run({"cat", (mount.mountpoint() / "hello.txt").string()}).out, "hello\n");
  auto stopped = mount.stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_status, 0);
  auto count = [&](std::string_view needle) {
    std::size_t found = 0;
    for (std::size_t at = stopped->err.find(needle); at != std::string::npos; at = stopped->err.find(needle, at + 1)) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(count("WARN  dravik::config] The config file "), 1u) << stopped->err;
  EXPECT_EQ(count("WARN  dravik::config] Credentials are configured for a plain http:// server"), 1u) << stopped->err;
  EXPECT_EQ(count("pw-4711"), 0u) << stopped->err;
}

}  // namespace
}  // namespace dravik::testing
