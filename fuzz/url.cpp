// Request URLs. What it proves, each against a reading of its own rather
// than the code's: a tree path is percent-encoded so that it decodes back
// to itself (decoded here) and keeps no byte raw that a URL must not carry;
// a URL libcurl takes apart is shown with "***" for its password and the
// same user and host (read back by libcurl); and a server text shown as
// written hides exactly its password, whatever the password holds (the
// expected text is built here from the positions of "://", "@" and ":").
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

// For a URL libcurl takes apart: read back by libcurl, the redacted text
// has "***" for a password and the same user and host; a URL without a
// password is shown unchanged.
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
  const auto password = part(handle.get(), CURLUPART_PASSWORD);
  if (!password) {
    check(redacted == url, "a URL without a password is shown as it is");
    return;
  }
  UrlHandle shown(curl_url());
  check(shown != nullptr, "curl_url");
  check(curl_url_set(shown.get(), CURLUPART_URL, redacted.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK,
        "the redacted URL is a URL");
  check(part(shown.get(), CURLUPART_PASSWORD) == "***", "the password is shown as ***");
  check(part(shown.get(), CURLUPART_USER) == part(handle.get(), CURLUPART_USER), "the user is kept");
  check(part(shown.get(), CURLUPART_HOST) == part(handle.get(), CURLUPART_HOST), "the host is kept");
}

}  // namespace

void fuzz_one(std::string_view input) {
  check_encoded_path(input);
  const std::string text(input);
  check_redacted(text, true);
  // A text that is not taken apart is shown exactly as written but for its
  // password, which runs from the first ":" of the user info to the end of
  // the user info: the authority runs from "://" to the first "/", "?" or
  // "#", and its user info to the last "@" in it. The expected text is
  // built here from those positions alone, so that no part of a password
  // (one holding ":" or "@" included) may survive.
  const std::string hidden = client::detail::hide_password(text);
  const auto scheme = text.find("://");
  if (scheme == std::string::npos) {
    check(hidden == text, "a text without an authority is shown as it is");
    return;
  }
  const std::size_t start = scheme + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = std::string_view(text).substr(start, authority_end - start);
  const auto at = authority.rfind('@');
  const auto colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    check(hidden == text, "a text without a password is shown as it is");
    return;
  }
  const std::string expected = text.substr(0, start + colon + 1) + "***" + text.substr(start + at);
  check(hidden == expected, "the whole password, and nothing else, is hidden");
}

}  // namespace dravik::fuzz
