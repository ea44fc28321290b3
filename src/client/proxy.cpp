/*
 * Picks the proxy settings out of the process environment and decides which hosts are reached
 * without a proxy. ProxyEnvironment::read takes one snapshot of the variables; its no_proxy text
 * can then be passed to bypasses_proxy for a single host, or turned by curl_no_proxy into the list
 * for libcurl. Both add the loopback entries to whatever was given. Matching is purely textual or
 * on address bytes: no host name is ever resolved here.
 */
#include "client/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "client/http_url.hpp"
#include "log/text.hpp"

namespace dravik::client {
namespace {

// libcurl is given them in its own list as well, for the hosts redirects
// lead to.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

std::optional<std::string> environment(const char* name) {
  // An empty variable counts as unset, so the callers' fallback names still get their turn.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<Proxy> proxy_from(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // The first non-empty variable wins, and its name is kept with the URL so that shown() can say
    // where the setting came from.
    if (auto url = environment(name)) return Proxy{std::move(*url), name};
  }
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (log::ascii_lower(a[i]) != log::ascii_lower(b[i])) return false;
  }
  return true;
}

// An address as its bytes in network order: 4 for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

std::optional<Address> address_of(std::string_view text, int family) {
  char buffer[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string, so the text must leave room for the NUL; anything longer
  // cannot be an address.
  if (text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address address;
  if (::inet_pton(family, buffer, address.bytes.data()) != 1) return std::nullopt;
  address.size = family == AF_INET ? 4 : 16;
  return address;
}

// A name matches itself and every name below it ("example.org" matches
// "files.example.org", not "badexample.org"), a leading or trailing dot
// of either side aside.
bool name_matches(std::string_view name, std::string_view pattern) {
  if (pattern.ends_with('.')) pattern.remove_suffix(1);
  if (pattern.starts_with('.')) pattern.remove_prefix(1);
  if (pattern.empty() || pattern.size() > name.size()) return false;
  if (pattern.size() == name.size()) return equal_ignoring_case(name, pattern);
  // The sizes differ here, so the index is in range. For "files.example.org" and "example.org" it
  // is 17 - 11 - 1 = 5, the dot; for "badexample.org" it is 2, a "d", and the match fails.
  return name[name.size() - pattern.size() - 1] == '.' &&
         equal_ignoring_case(name.substr(name.size() - pattern.size()), pattern);
}

// An address matches an address of its family, or a network written as
// ADDRESS/BITS (a missing or zero BITS: the whole address).
bool address_matches(const Address& host, int family, std::string_view pattern) {
  std::size_t bits = host.size * 8;
  if (const std::size_t slash = pattern.find('/'); slash != std::string_view::npos) {
    const auto given = log::unsigned_number(pattern.substr(slash + 1), 10, host.size * 8);
    if (!given) return false;
    if (*given != 0) bits = static_cast<std::size_t>(*given);
    pattern = pattern.substr(0, slash);
  }
  const auto network = address_of(pattern, family);
  if (!network) return false;
  for (std::size_t bit = 0; bit < bits; bit += 8) {
    const std::size_t left = bits - bit;
    // The last byte may count only in part. With /20 the first two bytes are compared whole, then
    // left is 4 and the mask 0xF0, so the low four bits of the third byte are ignored.
    const unsigned mask = left >= 8 ? 0xFFu : (0xFFu << (8 - left)) & 0xFFu;
    if (((host.bytes[bit / 8] ^ network->bytes[bit / 8]) & mask) != 0) return false;
  }
  return true;
}

bool list_matches(std::string_view host, std::string_view list) {
  list = trimmed(list);
  if (list.empty() || host.empty()) return false;
  if (list == "*") return true;
  int family = 0;
  // A URL writes an IPv6 host in brackets, which inet_pton does not accept.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::optional<Address> address = address_of(host, AF_INET);
  if (address) {
    family = AF_INET;
  } else if ((address = address_of(host, AF_INET6))) {
    family = AF_INET6;
  } else if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(", \t");
    const std::string_view pattern = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    // Separators in a row, as in "a, b", yield empty pieces.
    if (pattern.empty()) continue;
    // An address host is compared only with addresses and networks, never as a name suffix: "0.1"
    // does not match 127.0.0.1.
    if (address ? address_matches(*address, family, pattern) : name_matches(host, pattern)) return true;
  }
  return false;
}

}  // namespace

std::string Proxy::shown() const {
  // A proxy may be given without a scheme ("user:pw@host:3128").
  const bool bare = url.find("://") == std::string::npos;
  // A bare proxy borrows a scheme so that hide_password gets a full URL; the erase below relies on
  // that prefix coming back unchanged.
  std::string hidden = detail::hide_password(bare ? "http://" + url : url);
  if (bare) hidden.erase(0, std::strlen("http://"));
  return fmt::format("{} ({})", hidden, variable);
}

ProxyEnvironment ProxyEnvironment::read() {
  ProxyEnvironment proxies;
  // Under CGI, REQUEST_METHOD is set and HTTP_PROXY may hold a request's Proxy header, so neither
  // spelling is read then.
  if (!std::getenv("REQUEST_METHOD")) proxies.http = proxy_from({"HTTP_PROXY", "http_proxy"});
  proxies.https = proxy_from({"HTTPS_PROXY", "https_proxy"});
  // libcurl's order: the lower-case name first.
  proxies.no_proxy = environment("no_proxy").value_or(environment("NO_PROXY").value_or(""));
  return proxies;
}

std::string ProxyEnvironment::curl_no_proxy() const {
  const std::string_view given = trimmed(no_proxy);
  // libcurl takes "*" only as the whole list.
  if (given == "*") return "*";
  if (given.empty()) return std::string(kLoopback);
  return fmt::format("{},{}", given, kLoopback);
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  // Loopback hosts bypass the proxy whatever no_proxy says, even when it is empty.
  return list_matches(host, kLoopback) || list_matches(host, no_proxy);
}

}  // namespace dravik::client
