// How a URL is shown in log lines and error texts: the password of its user
// info as ***, whatever it holds, and everything else as written.
#include <gtest/gtest.h>

#include "client/http_url.hpp"

namespace dravik::client::detail {
namespace {

TEST(HttpUrlShown, ThePasswordOfTheUserInfoIsStarsUpToTheLastAtBeforeTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://bob:secret@host", "http://bob:***@host"},
      {"http://bob:ss@LEAK@host", "http://bob:***@host"},
      {"http://bob:a@b@c@host:8080/x", "http://bob:***@host:8080/x"},
      {"http://bob:LEAK:secret@host", "http://bob:***@host"},  // the password runs from the first ":"
      {"http://bob:LEAK:ss@LEAK:x@host/a:b@c", "http://bob:***@host/a:b@c"},
      {"http://bob:pw@host/a@b", "http://bob:***@host/a@b"},  // an "@" in the path is no user info
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host?q=a:b@c", "http://host?q=a:b@c"},
      {"http://bob@host", "http://bob@host"},  // no password
      {"http://host", "http://host"},
      {"not a url", "not a url"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(hide_password(text), shown) << text;
    EXPECT_EQ(redact_url(text).find("LEAK"), std::string::npos) << redact_url(text);
    EXPECT_EQ(redact_url(text).find("secret"), std::string::npos) << redact_url(text);
  }
}

}  // namespace
}  // namespace dravik::client::detail
