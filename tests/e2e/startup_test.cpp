// The connection test before mounting, and credentials on every request.
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kFailed = " ERROR dravik] Connection failed. Check server address and credentials HTTP None: ";

TEST(Startup, AServerWithoutAListingAtItsRootEndsWithStatusFive) {
  TempDir tree;
  write_file(tree.path() / "index.html", "<html><body>Welcome</body></html>");
  Nginx html(NginxOptions{.root = tree.path(), .extra_server_config = "location = / { autoindex off; index index.html; }"});
  Nginx guarded(NginxOptions{.root = tree.path(), .basic_auth = std::make_pair(std::string("user"), std::string("right"))});
  Nginx gone(NginxOptions{.root = tree.path()});
  const std::string unreachable = gone.url();
  gone.stop();

  struct Case {
    std::string what;
    std::string config;
    std::string cause;  // what follows "HTTP None: "
  };
  const Case cases[] = {
      {"unreachable", "server = \"" + unreachable + "\"\n", "error sending request for url (" + unreachable + "//): "},
      {"html root", "server = \"" + html.url() + "\"\n", "error decoding response body: "},
      {"wrong credentials", "server = \"" + guarded.url() + "\"\nusername = \"user\"\npassword = \"wrong\"\n",
       "error decoding response body: "},
      {"no credentials", "server = \"" + guarded.url() + "\"\n", "error decoding response body: "},
      {"not a url", "server = \"localhost\"\n", "builder error"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto result = run_dravik_to_end(dir, c.config, 20s);
    EXPECT_EQ(result.exit_status, 5) << c.what << "\n" << result.err;
    EXPECT_NE(result.err.find(std::string(kFailed) + c.cause), std::string::npos) << c.what << "\n" << result.err;
    EXPECT_EQ(result.err.find("wrong"), std::string::npos) << "the password reached the log";
    EXPECT_FALSE(mount_table_line(dir.path() / "mnt"));
  }
}

TEST(Startup, CredentialsReachEveryListingAndRangeRequest) {
  TempDir tree;
  fs::create_directories(tree.path() / "docs");
  write_file(tree.path() / "docs" / "a.txt", "alpha\n");
  Nginx nginx(NginxOptions{.root = tree.path(), .basic_auth = std::make_pair(std::string("reader"), std::string("s3cret"))});
  DravikMount mount(DravikOptions{.server = nginx.url(), .username = "reader", .password = "s3cret"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto cat = mount.run({"cat", (mount.mountpoint() / "docs" / "a.txt").string()});
  EXPECT_EQ(cat.out, "alpha\n") << cat.err;

  auto log = nginx.access_log();
  ASSERT_GE(log.size(), 3u);  // the root, docs, the range
  for (const auto& entry : log) {
    EXPECT_EQ(entry.authorization, "Basic cmVhZGVyOnMzY3JldA==") << entry.uri;
    EXPECT_LT(entry.status, 400) << entry.uri;
  }
  EXPECT_NE(mount.process().err_so_far().find("INFO  dravik::client] HTTP credentials has been configured. Securing connection."),
            std::string::npos);
  EXPECT_EQ(mount.process().err_so_far().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace dravik::testing
