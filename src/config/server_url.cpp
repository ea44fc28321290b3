#include "config/server_url.hpp"

#include "log/text.hpp"

namespace dravik::config {

namespace {

// %XX escapes become their bytes; a "%" not followed by two hex digits
// stays as it is, as URL parsers leave it.
std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = log::ascii_lower(c);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<UrlUser> user_in_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme_end + 3;
  // The authority ends at the first "/", "?" or "#"; a password may hold a
  // raw "@", and everything up to the last one is user info.
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view info = authority.substr(0, at);
  const std::size_t colon = info.find(':');
  return UrlUser{percent_decoded(info.substr(0, colon)), colon != std::string_view::npos};
}

}  // namespace dravik::config
