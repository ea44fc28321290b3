// Which hosts go around the proxy, as libcurl matches NO_PROXY, and which
// variables name the proxies. The explanation of a failure says "through
// the proxy" by this match, and libcurl routes by the same list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/proxy.hpp"
#include "support/scoped_environment.hpp"

namespace dravik::client {
namespace {

TEST(NoProxy, MatchesHostsDomainsAddressesAndTheStar) {
  struct Case {
    const char* host;
    const char* list;
    bool direct;
  };
  const Case cases[] = {
      {"files.example.org", "", false},
      // Loopback, whatever the list says.
      {"127.0.0.1", "", true},
      {"127.45.1.2", "", true},
      {"localhost", "", true},
      {"LocalHost", "", true},
      {"a.localhost", "", true},
      {"[::1]", "", true},
      {"::1", "", true},
      {"[0:0::1]", "", true},
      {"128.0.0.1", "", false},
      {"localhost.example", "", false},
      {"[::2]", "", false},
      // "*" alone is every host; inside a list it is a name like another.
      {"files.example.org", "*", true},
      {"files.example.org", " * ", true},
      {"files.example.org", "a.example,*", false},
      // A name matches itself and the names below it.
      {"files.example.org", "files.example.org", true},
      {"files.example.org", "example.org", true},
      {"files.example.org", ".example.org", true},
      {"files.example.org", "example.org.", true},
      {"files.example.org.", "example.org", true},
      {"Files.Example.ORG", "example.org", true},
      {"badexample.org", "example.org", false},
      {"example.org", "files.example.org", false},
      {"files.example.org", "org.example", false},
      // Lists: commas and blanks, empty entries skipped.
      {"b.example", "a.example,b.example", true},
      {"b.example", "a.example, b.example", true},
      {"b.example", "a.example b.example", true},
      {"b.example", ",,b.example,,", true},
      {"c.example", "a.example,b.example", false},
      // Addresses, alone or as networks.
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.0/24", true},
      {"10.1.3.3", "10.1.2.0/24", false},
      {"10.1.2.3", "10.1.2.0/20", true},
      {"10.1.16.3", "10.1.2.0/20", false},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "2.3", false},  // no name matching for an address
      {"[2001:db8::1]", "2001:db8::1", true},
      {"[2001:db8::1]", "2001:db8:0:0::1", true},
      {"[2001:db8::1]", "2001:db8::/32", true},
      {"[2001:db9::1]", "2001:db8::/32", false},
      {"[2001:db8::1]", "10.0.0.0/8", false},
      {"", "*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypasses_proxy(c.host, c.list), c.direct) << c.host << " with \"" << c.list << "\"";
  }
}

TEST(ProxyEnvironment, TakesEachVariableByTheClientsRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string http;   // "URL (VARIABLE)" or empty
    std::string https;
    std::string no_proxy;
    std::string curl_no_proxy;
  };
  const std::string loopback = "localhost,127.0.0.0/8,::1";
  const Case cases[] = {
      {"none", {}, "", "", "", loopback},
      {"upper case wins for http", {{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:1"}}, "http://a:1 (HTTP_PROXY)",
       "", "", loopback},
      {"lower case alone", {{"http_proxy", "http://b:1"}, {"https_proxy", "http://c:1"}}, "http://b:1 (http_proxy)",
       "http://c:1 (https_proxy)", "", loopback},
      {"a CGI program's HTTP_PROXY could be a request header",
       {{"HTTP_PROXY", "http://a:1"}, {"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://c:1"}}, "",
       "http://c:1 (HTTPS_PROXY)", "", loopback},
      {"an empty value is unset", {{"HTTP_PROXY", ""}, {"http_proxy", "http://b:1"}}, "http://b:1 (http_proxy)", "",
       "", loopback},
      {"lower-case no_proxy first, as libcurl reads it", {{"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}}, "", "",
       "a.example", "a.example," + loopback},
      {"NO_PROXY alone", {{"NO_PROXY", "b.example"}}, "", "", "b.example", "b.example," + loopback},
      {"the star stays alone, or libcurl would not take it", {{"NO_PROXY", "*"}}, "", "", "*", "*"},
      {"a password is not shown", {{"HTTP_PROXY", "http://u:pw-SECRET@a:1"}, {"HTTPS_PROXY", "u:pw-SECRET@c:1"}},
       "http://u:***@a:1 (HTTP_PROXY)", "u:***@c:1 (HTTPS_PROXY)", "", loopback},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "REQUEST_METHOD"}) {
      env.emplace_back(name, std::nullopt);
    }
    env.insert(env.end(), c.env.begin(), c.env.end());
    testing::ScopedEnvironment scoped(env);
    const ProxyEnvironment proxies = ProxyEnvironment::read();
    EXPECT_EQ(proxies.http ? proxies.http->shown() : "", c.http) << c.what;
    EXPECT_EQ(proxies.https ? proxies.https->shown() : "", c.https) << c.what;
    EXPECT_EQ(proxies.no_proxy, c.no_proxy) << c.what;
    EXPECT_EQ(proxies.curl_no_proxy(), c.curl_no_proxy) << c.what;
  }
}

}  // namespace
}  // namespace dravik::client
