// Proxies as the environment gives them: which variable names the proxy of
// each scheme, and which hosts go around it. The variables are read once,
// when the client is built.
//
// For http URLs HTTP_PROXY wins over http_proxy, and neither applies inside
// a CGI program (REQUEST_METHOD set), where HTTP_PROXY could come from a
// request header; for https URLs HTTPS_PROXY, else https_proxy. ALL_PROXY
// is not read. no_proxy, else NO_PROXY, lists the hosts that go direct, as
// libcurl reads them: names (a name also matches every name below it:
// "example.org" matches "files.example.org"; a leading "." changes
// nothing), IP addresses with an optional "/bits" network, or "*" alone for
// every host. A loopback host (localhost and the names below it,
// 127.0.0.0/8, ::1) always goes direct: through a proxy it would be the
// proxy's own machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::client {

struct Proxy {
  std::string url;       // as the variable gives it
  std::string variable;  // "HTTP_PROXY", "http_proxy", "HTTPS_PROXY" or "https_proxy"

  // "http://127.0.0.1:3128 (HTTP_PROXY)", a password in the URL as ***.
  std::string shown() const;
};

struct ProxyEnvironment {
  std::optional<Proxy> http;   // for http URLs
  std::optional<Proxy> https;  // for https URLs
  std::string no_proxy;        // the list, as given; empty for none

  // From the process's environment; an empty variable counts as unset.
  static ProxyEnvironment read();

  // The list libcurl matches the host of every connection against
  // (CURLOPT_NOPROXY, the hosts a redirect leads to included): the
  // environment's, and the loopback hosts.
  std::string curl_no_proxy() const;
};

// Whether a request to the host (as a URL names it: a name, an IPv4
// address, an IPv6 address in brackets or not) goes direct under the list.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

}  // namespace dravik::client
