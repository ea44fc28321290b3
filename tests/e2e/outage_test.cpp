// What the mount does while the server is away, and after it is back.
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Outage, ReadsFailWithEIOAndUnlistedDirectoriesOpenWithENODATAUntilTheServerIsBack) {
  TempDir tree;
  fs::create_directories(tree.path() / "later");
  write_file(tree.path() / "later" / "inside.txt", "inside\n");
  write_file(tree.path() / "file.txt", "some bytes\n");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const std::string file = (mount.mountpoint() / "file.txt").string();
  const std::string later = (mount.mountpoint() / "later").string();

  nginx.stop();
  auto cat = mount.run({"cat", file});
  EXPECT_NE(cat.exit_status, 0);
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
  EXPECT_TRUE(mount.process().wait_for_output(
      "ERROR dravik::filesystem] Read error. \"HTTP None: error sending request for url (" + nginx.url() + "//file.txt)",
      5s))
      << mount.process().err_so_far();

  // The root listed "later" at start-up: its name still stats; opening it
  // lists it, which fails.
  auto stat = mount.run({"stat", "-c", "%F", later});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  EXPECT_EQ(stat.out, "directory\n");
  auto ls = mount.run({"ls", later});
  EXPECT_NE(ls.exit_status, 0);
  EXPECT_NE(ls.err.find("No data available"), std::string::npos) << ls.err;

  nginx.start();
  auto again = mount.run({"cat", file});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out, "some bytes\n");
  auto inside = mount.run({"cat", later + "/inside.txt"});
  EXPECT_EQ(inside.exit_status, 0) << inside.err;
  EXPECT_EQ(inside.out, "inside\n");
}

}  // namespace
}  // namespace dravik::testing
