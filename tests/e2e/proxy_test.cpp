// Which requests of a real start go through the proxy of the environment,
// against a proxy nobody listens on: a host NO_PROXY names (hosts, names
// below a domain, "*"), or a loopback one, is reached directly and
// mounts; any other fails, and the line after the error names the proxy
// and the variable it came from, not the server.
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every proxy variable unset but those given.
Environment only(const std::vector<std::pair<std::string, std::string>>& given) {
  Environment env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    env.emplace_back(name, std::nullopt);
  }
  for (const auto& [name, value] : given) env.emplace_back(name, value);
  return env;
}

TEST(Proxies, NoProxyAndLoopbackGoDirectAndAFailureNamesTheProxy) {
  // The machine's own name is no loopback name, yet needs no name server.
  const auto host = loopback_host_name();
  std::string also_listen = R"("::1")";
  if (host && host->address != "127.0.0.1") also_listen += fmt::format(R"(, "{}")", host->address);
  ScriptedServer origin(R"({"routes": [{"path": "//", "body": "[{\"name\": \"a.txt\", \"type\": \"file\", )"
                        R"(\"mtime\": \"Mon, 01 Jan 2024 00:00:00 GMT\", \"size\": 1}]"}], "also_listen": [)" +
                        also_listen + "]}");
  const std::string dead = fmt::format("http://127.0.0.1:{}", free_loopback_port());
  const std::string port = std::to_string(origin.port());
  const std::string name = host ? host->name : "";
  const std::string by_name = host ? "http://" + name + ":" + port : "";

  struct Case {
    std::string what;
    std::string server;  // empty: by the machine's name, which it lacks
    Environment env;
    std::string variable;  // the proxy variable a failure names; empty: direct
  };
  const Case cases[] = {
      // A loopback server, whatever the variables say.
      {"127.0.0.1 with HTTP_PROXY", "http://127.0.0.1:" + port, only({{"HTTP_PROXY", dead}}), ""},
      {"127.0.0.1 named in NO_PROXY", "http://127.0.0.1:" + port,
       only({{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1,localhost"}}), ""},
      {"localhost with lower-case names", "http://localhost:" + port,
       only({{"http_proxy", dead}, {"no_proxy", "127.0.0.1,localhost"}}), ""},
      {"::1", "http://[::1]:" + port, only({{"HTTP_PROXY", dead}}), ""},
      // Another host: through the proxy unless NO_PROXY names it.
      {"HTTP_PROXY", by_name, only({{"HTTP_PROXY", dead}}), "HTTP_PROXY"},
      {"http_proxy", by_name, only({{"http_proxy", dead}}), "http_proxy"},
      {"HTTPS_PROXY for https", host ? "https://" + name + ":" + port : "", only({{"HTTPS_PROXY", dead}}),
       "HTTPS_PROXY"},
      {"NO_PROXY names the host", by_name, only({{"HTTP_PROXY", dead}, {"NO_PROXY", name}}), ""},
      {"no_proxy names the host", by_name, only({{"HTTP_PROXY", dead}, {"no_proxy", name}}), ""},
      {"NO_PROXY *", by_name, only({{"HTTP_PROXY", dead}, {"NO_PROXY", "*"}}), ""},
      {"NO_PROXY lists it among others", by_name,
       only({{"HTTP_PROXY", dead}, {"NO_PROXY", "files.example, ." + name + " ,10.0.0.0/8"}}), ""},
      {"a name that only ends like it", by_name, only({{"HTTP_PROXY", dead}, {"NO_PROXY", "x" + name}}),
       "HTTP_PROXY"},
      {"an address does not match a name", by_name, only({{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.0/8"}}),
       "HTTP_PROXY"},
      {"no_proxy before NO_PROXY", by_name,
       only({{"HTTP_PROXY", dead}, {"no_proxy", "files.example"}, {"NO_PROXY", name}}), "HTTP_PROXY"},
      {"REQUEST_METHOD", by_name, only({{"HTTP_PROXY", dead}, {"REQUEST_METHOD", "GET"}}), ""},
  };
  for (const Case& c : cases) {
    if (c.server.empty()) {
      std::cout << "skipped (the host name does not resolve to a loopback address): " << c.what << "\n";
      continue;
    }
    SCOPED_TRACE(c.what);
    origin.clear_requests();
    DravikMount mount(DravikOptions{.server = c.server, .env = c.env});
    if (c.variable.empty()) {
      ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
      EXPECT_EQ(origin.requests().size(), 1u);
      auto stopped = mount.stop(SIGTERM);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
      continue;
    }
    ASSERT_FALSE(mount.mounted());
    auto ended = mount.process().wait_for(20s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_status, 5) << ended->err;
    EXPECT_TRUE(origin.requests().empty());
    EXPECT_NE(ended->err.find(fmt::format(" ERROR dravik] {}// did not answer through the proxy {} ({}): the proxy "
                                          "refused the connection: is it running, or should NO_PROXY name this "
                                          "server?\n",
                                          c.server, dead, c.variable)),
              std::string::npos)
        << ended->err;
  }
}

}  // namespace
}  // namespace dravik::testing
