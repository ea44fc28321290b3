// What a mount that serves says about failures: a directory whose listing
// fails stats, but opening it answers ENODATA, and is a WARN once, with the
// line that says what the server answered; a read that fails is followed
// by that line too; a lookup of a name that does not exist is no warning
// at all, only DEBUG.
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

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

TEST(ServingErrors, AreSaidOnceWithWhatTheServerAnswered) {
  TempDir tree;
  fs::create_directories(tree.path() / "closed");
  write_file(tree.path() / "gone.txt", "soon gone\n");
  Nginx nginx(NginxOptions{.root = tree.path(), .extra_server_config = "location /closed/ { return 403; }\n"});
  DravikMount mount(DravikOptions{.server = nginx.url(), .log_filter = "info,dravik::filesystem=debug"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path root = mount.mountpoint();

  for (int attempt = 0; attempt < 3; ++attempt) {
    auto stat = mount.run({"stat", "-c", "%F", (root / "closed").string()});
    EXPECT_EQ(stat.exit_status, 0) << stat.err;
    EXPECT_EQ(stat.out, "directory\n");
    auto ls = mount.run({"ls", (root / "closed").string()});
    EXPECT_NE(ls.exit_status, 0);
    EXPECT_NE(ls.err.find("No data available"), std::string::npos) << ls.err;
    auto inside = mount.run({"stat", (root / "closed" / "x").string()});
    EXPECT_NE(inside.err.find("No data available"), std::string::npos) << inside.err;
  }
  EXPECT_NE(mount.run({"stat", (root / "no-such-name").string()}).exit_status, 0);
  EXPECT_EQ(mount.run({"stat", (root / "gone.txt").string()}).exit_status, 0);
  fs::remove(tree.path() / "gone.txt");
  EXPECT_NE(mount.run({"cat", (root / "gone.txt").string()}).exit_status, 0);

  const std::string url = nginx.url();
  EXPECT_TRUE(mount.process().wait_for_output(
      " ERROR dravik::filesystem] " + url + "//gone.txt answered 404 Not Found (Content-Type: text/html): no such "
                                            "path on the server: check `server`\n",
      5s))
      << mount.process().err_so_far();
  const std::string log = mount.process().err_so_far();
  EXPECT_EQ(count(log, " WARN  dravik::filesystem] Listing of \"/closed\" failed: HTTP None: error decoding response "
                       "body: "),
            1u)
      << log;
  EXPECT_EQ(count(log, " WARN  dravik::filesystem] " + url + "//closed/ answered 403 Forbidden (Content-Type: "
                                                             "text/html): the server refused access\n"),
            1u)
      << log;
  EXPECT_NE(log.find(" ERROR dravik::filesystem] Read error. "), std::string::npos) << log;
  // The missing name: DEBUG, with the text it always had.
  EXPECT_EQ(count(log, " DEBUG dravik::filesystem] do_lookup: Cant find inode for \"no-such-name\"\n"), 1u) << log;
  EXPECT_EQ(log.find(" WARN  dravik::filesystem] do_lookup"), std::string::npos) << log;
}

}  // namespace
}  // namespace dravik::testing
