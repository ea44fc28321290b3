#include "client/http_url.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "log/text.hpp"

namespace dravik::client::detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

bool needs_encoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%': case '\\':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

}  // namespace

std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::expected<CheckedUrl, HttpError> check_url(const std::string& text) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(HttpError{HttpError::Kind::Builder, std::nullopt, std::nullopt, "out of memory"});
  // URLENCODE writes raw spaces and non-ASCII bytes of the server text as
  // escapes, as a browser would; NON_SUPPORT_SCHEME lets any scheme parse so
  // that the scheme check below, not the parser, rejects it.
  CURLUcode parsed = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    return std::unexpected(HttpError{HttpError::Kind::Builder, std::nullopt, std::nullopt, curl_url_strerror(parsed)});
  }
  auto url = part(handle.get(), CURLUPART_URL);
  if (!url) return std::unexpected(HttpError{HttpError::Kind::Builder, std::nullopt, std::nullopt, "URL cannot be written"});
  const std::string scheme = log::ascii_lower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  auto host = part(handle.get(), CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || !host || host->empty()) {
    return std::unexpected(HttpError{HttpError::Kind::Builder, std::nullopt, redact_url(*url), "URL scheme is not allowed"});
  }
  return CheckedUrl{std::move(*url), scheme == "https"};
}

namespace {

UrlHandle parsed(const std::string& text) {
  UrlHandle handle(curl_url());
  if (handle && curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
    handle.reset();
  }
  return handle;
}

}  // namespace

std::optional<std::string> host_of(const std::string& text) {
  UrlHandle handle = parsed(text);
  if (!handle) return std::nullopt;
  return part(handle.get(), CURLUPART_HOST);
}

bool has_user_info(const std::string& text) {
  UrlHandle handle = parsed(text);
  return handle && part(handle.get(), CURLUPART_USER).has_value();
}

bool same_origin(const std::string& a, const std::string& b) {
  UrlHandle first = parsed(a);
  UrlHandle second = parsed(b);
  if (!first || !second) return false;
  // The port as the scheme implies it when the URL gives none.
  auto port = [](CURLU* handle) {
    char* raw = nullptr;
    if (curl_url_get(handle, CURLUPART_PORT, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK || raw == nullptr) {
      return std::string();
    }
    CurlText text(raw);
    return std::string(text.get());
  };
  return log::ascii_lower(part(first.get(), CURLUPART_SCHEME).value_or("")) ==
             log::ascii_lower(part(second.get(), CURLUPART_SCHEME).value_or("")) &&
         log::ascii_lower(part(first.get(), CURLUPART_HOST).value_or("")) ==
             log::ascii_lower(part(second.get(), CURLUPART_HOST).value_or("")) &&
         port(first.get()) == port(second.get());
}

std::string hide_password(const std::string& text) {
  auto start = text.find("://");
  if (start == std::string::npos) return text;
  start += 3;
  // The user info ends at the last "@" of the authority, which itself ends
  // at the first "/", "?" or "#": a password may hold a raw "@", and
  // everything up to the last one is still user info.
  const auto authority_end = std::min(text.find_first_of("/?#", start), text.size());
  const auto at = text.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < start) return text;
  auto colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

std::string redact_url(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Not a URL libcurl can take apart: hide everything between the first
    // ":" of the user info and "@" rather than risk showing a password.
    return hide_password(url);
  }
  if (!part(handle.get(), CURLUPART_PASSWORD)) return url;
  if (curl_url_set(handle.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return url;
  return part(handle.get(), CURLUPART_URL).value_or(url);
}

}  // namespace dravik::client::detail
