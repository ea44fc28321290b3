// Request URLs: a tree path is percent-encoded so that it decodes back to
// itself and keeps no byte raw that a URL must not carry; a URL shown in a
// message never shows the password of its user info.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "client/http_url.hpp"
#include "driver.hpp"

namespace dravik::fuzz {

namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string text(raw);
  curl_free(raw);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what we write
}

void check_encoded_path(std::string_view path) {
  const std::string encoded = client::detail::encode_path(path);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    check(c > 0x20 && c < 0x7f, "no control, space or non-ASCII byte stays raw");
    check(std::string_view("\"#<>?`{}\\").find(static_cast<char>(c)) == std::string_view::npos,
          "no byte of the encode set stays raw");
    if (c == '%') {
      check(i + 2 < encoded.size(), "an escape has two digits");
      const int high = hex_value(encoded[i + 1]);
      const int low = hex_value(encoded[i + 2]);
      check(high >= 0 && low >= 0, "an escape is upper-case hex");
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      decoded.push_back(static_cast<char>(c));
    }
  }
  check(decoded == path, "the encoded path decodes to the path");
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// For a URL libcurl takes apart: the password shows at least once less in
// the redacted text than in libcurl's own rewriting of the URL (the
// redaction rewrites it the same way); the other places it may appear
// (a user name, a host, a path equal to it) are not secrets.
void check_redacted(const std::string& url, bool also_checked_url) {
  UrlHandle handle(curl_url());
  check(handle != nullptr, "curl_url");
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    client::detail::redact_url(url);  // the fallback must not crash either
    return;
  }
  // What an error text shows of a server text: its checked (rewritten and
  // encoded) form, redacted.
  if (also_checked_url) {
    if (auto checked = client::detail::check_url(url)) check_redacted(checked->url, false);
  }
  const std::string redacted = client::detail::redact_url(url);
  auto password = part(handle.get(), CURLUPART_PASSWORD);
  if (!password || password->empty() || password->find('*') != std::string::npos) return;
  auto rewritten = part(handle.get(), CURLUPART_URL);
  if (!rewritten) return;
  check(occurrences(redacted, *password) < occurrences(*rewritten, *password), "the password is not shown");
}

}  // namespace

void fuzz_one(std::string_view input) {
  check_encoded_path(input);
  const std::string text(input);
  check_redacted(text, true);
  // A text that is not taken apart still hides the password of its user
  // info: the authority runs from "://" to the first "/", "?" or "#", its
  // user info to the last "@" in it, and the password from the user info's
  // first ":".
  const std::string hidden = client::detail::hide_password(text);
  const auto scheme = text.find("://");
  if (scheme == std::string::npos) return;
  const std::size_t start = scheme + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = std::string_view(text).substr(start, authority_end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || at - colon < 2) return;
  const std::string secret(authority.substr(colon, at - colon + 1));  // ":secret@"
  if (secret.find('*') != std::string::npos) return;
  check(occurrences(hidden, secret) < occurrences(text, secret), "the password part is hidden");
}

}  // namespace dravik::fuzz
