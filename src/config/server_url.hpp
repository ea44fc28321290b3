// The user info of the server URL ("https://reader:secret@host/pub"), as
// the configuration reads it: a password there is refused on the command
// line, and a user name there is the credentials' user name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::config {

struct UrlUser {
  std::string name;  // percent-decoded
  bool has_password = false;
};

// The user info before the authority's last "@", if the URL has one; none
// for a text without "://".
std::optional<UrlUser> user_in_url(std::string_view url);

}  // namespace dravik::config
