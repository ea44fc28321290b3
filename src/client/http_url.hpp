// Request URLs: how a tree path becomes the text appended to the server
// URL, how that text is checked before anything is sent, and how a URL is
// shown in an error text (never with its password).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_error.hpp"

namespace dravik::client::detail {

// The tree path with every byte of the URL Standard's path percent-encode
// set (controls, space, '"', '#', '<', '>', '?', '`', '{', '}', DEL and
// non-ASCII), plus '%' and '\', written as %XX in upper-case hex. The "/"
// between components stays, so a path of ordinary names is unchanged.
std::string encode_path(std::string_view path);

struct CheckedUrl {
  std::string url;     // as libcurl will request it
  bool https = false;  // which proxy applies
};

// Parses the URL text with libcurl's URL parser. A text that does not parse
// is a builder error without URL; one without a host, or with a scheme
// other than http and https, is a builder error with the URL and the cause
// "URL scheme is not allowed".
std::expected<CheckedUrl, HttpError> check_url(const std::string& text);

// The host of a URL text as libcurl parses it (an IPv6 address in
// brackets), or none when it does not parse or has none.
std::optional<std::string> host_of(const std::string& text);

// Whether the URL text has user info ("reader@" or "reader:pw@"), which
// libcurl sends as Basic credentials.
bool has_user_info(const std::string& text);

// Whether the two URLs have the same scheme, host and port: libcurl sends
// credentials only there, never after a redirect elsewhere.
bool same_origin(const std::string& a, const std::string& b);

// The text with the password of a URL's user info ("user:secret@") shown
// as "***", the rest exactly as written.
std::string hide_password(const std::string& text);

// The URL with the password of its user info, if any, replaced by "***".
std::string redact_url(const std::string& url);

}  // namespace dravik::client::detail
