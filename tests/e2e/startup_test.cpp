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

// A server that does not answer the root with a listing may yet answer
// later (a unit restarts on status 5); a server text that cannot be
// requested at all is a configuration to mend: status 1, and the same lines.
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
    int status = 5;
  };
  const Case cases[] = {
      {"unreachable", "server = \"" + unreachable + "\"\n", "error sending request for url (" + unreachable + "//): "},
      {"html root", "server = \"" + html.url() + "\"\n", "error decoding response body: "},
      {"wrong credentials", "server = \"" + guarded.url() + "\"\nusername = \"user\"\npassword = \"wrong\"\n",
       "error decoding response body: "},
      {"no credentials", "server = \"" + guarded.url() + "\"\n", "error decoding response body: "},
      {"not a url", "server = \"localhost\"\n", "builder error", 1},
      {"a host and port without a scheme", "server = \"127.0.0.1:" + std::to_string(html.port()) + "\"\n",
       "builder error", 1},
      {"a port that does not parse", "server = \"http://127.0.0.1:99999\"\n", "builder error", 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto result = run_dravik_to_end(dir, c.config, 20s);
    EXPECT_EQ(result.exit_status, c.status) << c.what << "\n" << result.err;
    EXPECT_NE(result.err.find(std::string(kFailed) + c.cause), std::string::npos) << c.what << "\n" << result.err;
    EXPECT_EQ(result.err.find("wrong"), std::string::npos) << "the password reached the log";
    EXPECT_FALSE(mount_table_line(dir.path() / "mnt"));
  }
}

// After the fixed line, one line says what the server answered: the URL
// (a password as ***), the status and reason, the Content-Type, and the
// hint for the cause.
TEST(Startup, TheLineAfterTheFailureSaysWhatTheServerAnswered) {
  TempDir tree;
  for (const char* directory : {"html", "closed", "broken", "indexed"}) fs::create_directories(tree.path() / directory);
  write_file(tree.path() / "html" / "a.txt", "a\n");
  write_file(tree.path() / "indexed" / "index.html", "<html><body>Welcome</body></html>");
  // autoindex_format json is set for /indexed/ too, but nginx's default
  // index directive (index.html) answers first.
  Nginx nginx(NginxOptions{.root = tree.path(),
                           .extra_server_config = "location /html/ { autoindex on; autoindex_format html; }\n"
                                                  "location /closed/ { return 403; }\n"
                                                  "location /broken/ { return 500; }\n"});
  Nginx guarded(NginxOptions{.root = tree.path(), .basic_auth = std::make_pair(std::string("user"), std::string("right"))});
  TempDir certs;
  Nginx untrusted(NginxOptions{.root = tree.path(), .tls = make_certificate(certs.path(), "self", "IP:127.0.0.1")});
  Nginx gone(NginxOptions{.root = tree.path()});
  const std::string unreachable = gone.url();
  gone.stop();
  const std::string guarded_with_password = "http://user:wrong-pw@127.0.0.1:" + std::to_string(guarded.port());

  struct Case {
    std::string what;
    std::string server;
    std::string cause;  // what follows "HTTP None: " on the fixed line
    std::string added;  // the line after it
    int status = 5;
  };
  const std::string html_type = " (Content-Type: text/html): ";
  const std::string html_hint =
      "the server sent an HTML page, not a JSON listing: is `autoindex_format json` set for this location? An index "
      "page answers in the listing's place unless the `index` directive names a file that never exists "
      "(`index .dravik-no-index;`)";
  const Case cases[] = {
      {"404", nginx.url() + "/missing", "error decoding response body: ",
       nginx.url() + "/missing// answered 404 Not Found" + html_type + "no such path on the server: check `server`"},
      {"HTML autoindex", nginx.url() + "/html", "error decoding response body: ",
       nginx.url() + "/html// answered 200 OK" + html_type + html_hint},
      {"an index page", nginx.url() + "/indexed", "error decoding response body: ",
       nginx.url() + "/indexed// answered 200 OK" + html_type + html_hint},
      {"401", guarded_with_password, "error decoding response body: ",
       "http://user:***@127.0.0.1:" + std::to_string(guarded.port()) + "// answered 401 Unauthorized" + html_type +
           "the server refused the credentials"},
      {"401 without credentials", guarded.url(), "error decoding response body: ",
       guarded.url() + "// answered 401 Unauthorized" + html_type +
           "the server asks for credentials: set `username` and `password_file`"},
      {"403", nginx.url() + "/closed", "error decoding response body: ",
       nginx.url() + "/closed// answered 403 Forbidden" + html_type + "the server refused access"},
      {"500 with an HTML body", nginx.url() + "/broken", "error decoding response body: ",
       nginx.url() + "/broken// answered 500 Internal Server Error" + html_type +
           "the server failed to answer: its error log says why"},
      {"no scheme", "127.0.0.1:" + std::to_string(nginx.port()), "builder error",
       "`server` must start with http:// or https://", 1},
      {"not a URL", "http://127.0.0.1:99999", "builder error",
       "http://127.0.0.1:99999// cannot be requested: `server` is not a valid URL", 1},
      {"refused", unreachable, "error sending request for url (" + unreachable + "//): ",
       unreachable + "// did not answer: the connection was refused: is the server running, and are the host and port "
                     "in `server` right?"},
      {"self-signed", untrusted.url(), "error sending request for url (" + untrusted.url() + "//): ",
       untrusted.url() + "// sent a certificate that is not trusted: trust the server's certificate with SSL_CERT_FILE or SSL_CERT_DIR"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto result = run_dravik_to_end(dir, "server = \"" + c.server + "\"\n", 20s);
    EXPECT_EQ(result.exit_status, c.status) << c.what << "\n" << result.err;
    const std::string fixed = std::string(kFailed) + c.cause;
    const std::size_t at = result.err.find(fixed);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << result.err;
    const std::size_t next = result.err.find('\n', at);
    ASSERT_NE(next, std::string::npos) << c.what;
    EXPECT_NE(result.err.find(" ERROR dravik] " + c.added + "\n", next), std::string::npos)
        << c.what << "\n" << result.err;
    EXPECT_EQ(result.err.find("wrong-pw"), std::string::npos) << "the password reached the log";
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
