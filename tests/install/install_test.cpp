// What a user gets from "cmake --install" and from the Debian package: the
// binary, the manual page, the examples, the systemd unit and the mount
// helper, each naming the installed binary, and a binary that runs.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file installed, relative to the prefix (the Debian package's is /usr).
const std::vector<std::string> kInstalledFiles = {
    "bin/dravik",
    "sbin/mount.dravik",
    "sbin/mount.fuse.dravik",
    "lib/systemd/system/dravik@.service",
    "share/man/man1/dravik.1.gz",
    "share/man/man8/mount.dravik.8.gz",
    "share/man/man8/mount.fuse.dravik.8.gz",
    "share/doc/dravik/README.md",
    "share/doc/dravik/changelog.gz",
    "share/doc/dravik/copyright",
    "share/lintian/overrides/dravik",
    "share/doc/dravik/examples/dravik.toml",
    "share/doc/dravik/examples/dravik.json",
    "share/doc/dravik/examples/dravik.yaml",
    "share/doc/dravik/examples/dravik.hjson",
    "share/doc/dravik/examples/dravik.ini",
};

bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

bool on_path(const std::string& program) {
  return run_process({.argv = {"sh", "-c", "command -v " + program}, .timeout = 10s}).exit_status == 0;
}

// The installed tree under root, for a binary installed as binary: the
// files are all there, the helper and the unit name that binary, and the
// manual page renders.
void expect_installed_tree(const fs::path& root, const fs::path& binary) {
  for (const auto& file : kInstalledFiles) EXPECT_TRUE(fs::exists(root / file)) << file;
  EXPECT_TRUE(executable(root / "bin/dravik"));
  EXPECT_TRUE(executable(root / "sbin/mount.dravik"));
  ASSERT_TRUE(fs::is_symlink(root / "sbin/mount.fuse.dravik"));
  EXPECT_EQ(fs::read_symlink(root / "sbin/mount.fuse.dravik"), "mount.dravik");

  const std::string helper = read_file(root / "sbin/mount.dravik");
  EXPECT_NE(helper.find("\ndravik='" + binary.string() + "'\n"), std::string::npos) << helper.substr(0, 1200);

  const std::string unit = read_file(root / "lib/systemd/system/dravik@.service");
  for (const std::string& line : std::vector<std::string>{"Type=notify", "ExecStart=" + binary.string() + " -c /etc/dravik/%i.toml", "After=network-online.target",
        "Wants=network-online.target", "Restart=on-failure", "RestartPreventExitStatus=1 2 3 4"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }

  auto version = run_process({.argv = {(root / "bin/dravik").string(), "--version"}, .timeout = 10s});
  EXPECT_EQ(version.exit_status, 0) << version.err;
  EXPECT_EQ(version.out, "dravik 1.0.0\n");

  // "man dravik" finds the page below the prefix and renders it cleanly.
  auto manual = run_process({.argv = {"man", "--warnings", "dravik"},
                             .env = {{"MANPATH", (root / "share/man").string()}, {"MANWIDTH", "80"}}});
  EXPECT_EQ(manual.exit_status, 0) << manual.err;
  EXPECT_EQ(manual.err, "");
  EXPECT_NE(manual.out.find("mount.dravik"), std::string::npos);
  // And so for the mount helper, under both its names.
  for (const char* page : {"mount.dravik", "mount.fuse.dravik"}) {
    auto helper_page = run_process({.argv = {"man", "--warnings", "8", page},
                                    .env = {{"MANPATH", (root / "share/man").string()}, {"MANWIDTH", "80"}}});
    EXPECT_EQ(helper_page.exit_status, 0) << page << ": " << helper_page.err;
    EXPECT_EQ(helper_page.err, "") << page;
    EXPECT_NE(helper_page.out.find("password_file="), std::string::npos) << page;
  }
}

TEST(Install, IntoAPrefixGivesEveryFileAndARunningBinary) {
  TempDir prefix;
  auto installed = run_process({.argv = {DRAVIK_CMAKE, "--install", DRAVIK_BUILD_DIR, "--prefix", prefix.path().string()},
                                .timeout = 120s});
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
  expect_installed_tree(prefix.path(), prefix.path() / "bin/dravik");

  // systemd finds nothing to complain about in the unit (its binary exists).
  if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  auto verified = run_process(
      {.argv = {"systemd-analyze", "verify", "--man=no", (prefix.path() / "lib/systemd/system/dravik@pub.service").string()},
       .timeout = 60s});
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");
}

TEST(Install, TheDebianPackageHoldsTheSameFilesAndItsDependencies) {
  TempDir output;
  auto packed = run_process({.argv = {DRAVIK_CPACK, "-G", "DEB", "--config", std::string(DRAVIK_BUILD_DIR) + "/CPackConfig.cmake",
                                      "-B", output.path().string()},
                             .timeout = 240s});
  ASSERT_EQ(packed.exit_status, 0) << packed.out << packed.err;
  const fs::path package = output.path() / "dravik_1.0.0_amd64.deb";
  ASSERT_TRUE(fs::exists(package)) << packed.out;

  auto depends = run_process({.argv = {"dpkg-deb", "-f", package.string(), "Depends"}, .timeout = 30s});
  ASSERT_EQ(depends.exit_status, 0) << depends.err;
  for (const char* dependency : {"fuse3", "libcurl4", "libssl3", "libfmt", "libyaml-cpp", "libinih1", "libsystemd0",
                                 "libstdc++6", "libc6"}) {
    EXPECT_NE(depends.out.find(dependency), std::string::npos) << dependency << " in " << depends.out;
  }

  TempDir unpacked;
  auto extracted = run_process({.argv = {"dpkg-deb", "-x", package.string(), unpacked.path().string()}, .timeout = 60s});
  ASSERT_EQ(extracted.exit_status, 0) << extracted.err;
  expect_installed_tree(unpacked.path() / "usr", "/usr/bin/dravik");
  EXPECT_EQ(run_process({.argv = {"dpkg-deb", "-f", package.string(), "Maintainer"}, .timeout = 30s}).out,
            std::string(DRAVIK_MAINTAINER) + "\n");

  // What Debian's package checker finds: no error and no warning (its
  // informational tags are left to the packager).
  if (!on_path("lintian")) GTEST_SKIP() << "lintian is not installed (scripts/deps installs it)";
  auto checked = run_process({.argv = {"lintian", "--fail-on", "error,warning", package.string()}, .timeout = 240s});
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "") << checked.out;
}

// The manual page source renders without a warning and documents every
// configuration key and exit status.
TEST(ManualPage, RendersCleanlyAndNamesEveryKeyAndStatus) {
  const std::string page = std::string(DRAVIK_SOURCE_DIR) + "/src/main/dravik.1";
  auto checked = run_process({.argv = {"groff", "-ww", "-man", "-z", page}, .timeout = 30s});
  EXPECT_EQ(checked.exit_status, 0) << checked.err;
  EXPECT_EQ(checked.err, "");

  auto rendered = run_process({.argv = {"man", "--warnings", "-l", page}, .env = {{"MANWIDTH", "80"}}, .timeout = 30s});
  EXPECT_EQ(rendered.err, "");
  const std::string& text = rendered.out;
  // Each key (or pair of keys) starts a row of the key table.
  for (const char* key : {"server", "mountpoint", "username", "password", "password_file", "read_ahead_kb", "max_listing_mb",
                          "connect_timeout", "stall_timeout", "metadata_ttl", "listing_readahead", "allow_other", "uid, gid",
                          "umask"}) {
    EXPECT_NE(text.find(std::string("\n       ") + key), std::string::npos) << key;
  }
  for (const char* word : {"DRAVIK_LOG", "DRAVIK_LOG_STYLE", "HTTPS_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
                           "user_allow_other", "fusermount3 -u -z", "dravik@.service", "autoindex_format json;",
                           "ENODATA", "\nEXAMPLES\n", "dravik -c /etc/dravik/pub.toml\n",
                           " https://files.example.org/pub ~/pub\n", "systemctl enable --now dravik@pub\n"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  for (int status = 0; status <= 5; ++status) {
    EXPECT_NE(text.find("\n       " + std::to_string(status) + "      "), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace dravik::testing
