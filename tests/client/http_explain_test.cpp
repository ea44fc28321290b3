// The line after a failure's fixed text: given what the client knows of a
// failed request, the URL, the answer and the hint of the cause's row.
#include <gtest/gtest.h>

#include "client/http_error.hpp"

namespace dravik::client {
namespace {

using Kind = HttpError::Kind;
using Fault = HttpError::Fault;

HttpError answered(Kind kind, std::uint16_t status, std::optional<std::string> type) {
  HttpError error{kind, std::nullopt, std::nullopt, "cause"};
  error.requested = "http://h/pub//";
  error.answer = HttpError::Answer{status, std::move(type)};
  return error;
}

HttpError with_credentials(HttpError error) {
  error.credentials_sent = true;
  return error;
}

HttpError through_proxy(HttpError error) {
  error.proxy = "http://127.0.0.1:46511 (HTTP_PROXY)";
  return error;
}

HttpError unanswered(Fault fault, std::string requested = "http://h/pub//") {
  HttpError error{Kind::Request, std::nullopt, requested, "cause"};
  error.requested = std::move(requested);
  error.fault = fault;
  return error;
}

HttpError not_parsed(std::string requested) {
  HttpError error{Kind::Builder, std::nullopt, std::nullopt, "Port number was not a decimal number"};
  error.requested = std::move(requested);
  return error;
}

TEST(Explanation, NamesTheAnswerAndTheHintOfItsCause) {
  struct Case {
    const char* name;
    HttpError error;
    std::string line;
  };
  const Case cases[] = {
      {"not found", answered(Kind::Decode, 404, "text/html"),
       "http://h/pub// answered 404 Not Found (Content-Type: text/html): no such path on the server: check `server`"},
      {"credentials refused", with_credentials(answered(Kind::Decode, 401, "text/html")),
       "http://h/pub// answered 401 Unauthorized (Content-Type: text/html): the server refused the credentials"},
      // None were sent: the server asks for them, it refused nothing.
      {"credentials asked for", answered(Kind::Decode, 401, "text/html"),
       "http://h/pub// answered 401 Unauthorized (Content-Type: text/html): the server asks for credentials: set "
       "`username` and `password_file`"},
      {"access refused", answered(Kind::Decode, 403, "text/html"),
       "http://h/pub// answered 403 Forbidden (Content-Type: text/html): the server refused access"},
      {"server failed", answered(Kind::Decode, 500, "text/html"),
       "http://h/pub// answered 500 Internal Server Error (Content-Type: text/html): the server failed to answer: its "
       "error log says why"},
      {"an HTML page", answered(Kind::Decode, 200, "text/html; charset=utf-8"),
       "http://h/pub// answered 200 OK (Content-Type: text/html; charset=utf-8): the server sent an HTML page, not a "
       "JSON listing: is `autoindex_format json` set for this location? An index page answers in the listing's "
       "place unless the `index` directive names a file that never exists (`index .dravik-no-index;`)"},
      {"another body", answered(Kind::Decode, 200, "text/plain"),
       "http://h/pub// answered 200 OK (Content-Type: text/plain): the server sent no JSON listing: is "
       "`autoindex_format json` set for this location?"},
      {"no content type", answered(Kind::Decode, 200, std::nullopt),
       "http://h/pub// answered 200 OK (Content-Type: none): the server sent no JSON listing: is "
       "`autoindex_format json` set for this location?"},
      // A JSON body that is no listing: the fixed text says what is wrong.
      {"broken JSON", answered(Kind::Decode, 200, "application/json"),
       "http://h/pub// answered 200 OK (Content-Type: application/json)"},
      {"a status of a read", answered(Kind::Status, 404, "text/html"),
       "http://h/pub// answered 404 Not Found (Content-Type: text/html): no such path on the server: check `server`"},
      {"a control byte in the type", answered(Kind::Decode, 200, "text/\x1b[31mhtml"),
       "http://h/pub// answered 200 OK (Content-Type: text/\\u{1b}[31mhtml): the server sent no JSON listing: is "
       "`autoindex_format json` set for this location?"},
      {"refused", unanswered(Fault::Refused),
       "http://h/pub// did not answer: the connection was refused: is the server running, and are the host and port "
       "in `server` right?"},
      {"unresolved", unanswered(Fault::Unresolved), "http://h/pub// did not answer: the host name in `server` does not resolve"},
      // Through a proxy, the line names it and the variable it came from,
      // and a refused connection is the proxy's.
      {"refused through a proxy", through_proxy(unanswered(Fault::Refused)),
       "http://h/pub// did not answer through the proxy http://127.0.0.1:46511 (HTTP_PROXY): the proxy refused the "
       "connection: is it running, or should NO_PROXY name this server?"},
      {"a proxy that does not resolve", through_proxy(unanswered(Fault::ProxyUnresolved)),
       "http://h/pub// did not answer through the proxy http://127.0.0.1:46511 (HTTP_PROXY): the proxy's host name "
       "does not resolve"},
      {"answered through a proxy", through_proxy(answered(Kind::Decode, 502, "text/html")),
       "http://h/pub// answered 502 Bad Gateway (Content-Type: text/html) through the proxy http://127.0.0.1:46511 "
       "(HTTP_PROXY): the server failed to answer: its error log says why"},
      {"timed out", unanswered(Fault::Timeout),
       "http://h/pub// did not answer: no answer in time: check the network, or raise connect_timeout or stall_timeout"},
      {"untrusted certificate", unanswered(Fault::Tls),
       "http://h/pub// sent a certificate that is not trusted: trust the server's certificate with SSL_CERT_FILE or SSL_CERT_DIR"},
      {"no scheme", unanswered(Fault::NoScheme, "files.example//"), "`server` must start with http:// or https://"},
      {"nothing known", unanswered(Fault::None), "http://h/pub// did not answer"},
      // Never sent: libcurl could not take the URL apart.
      {"a URL that does not parse", not_parsed("http://h:99999/pub//"),
       "http://h:99999/pub// cannot be requested: `server` is not a valid URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.explanation(), c.line) << c.name;
}

// The fixed text is the same as before: nothing of the explanation in it.
TEST(Explanation, LeavesTheDisplayTextAsItIs) {
  EXPECT_EQ(answered(Kind::Decode, 404, "text/html").display(), "error decoding response body: cause");
  EXPECT_EQ(unanswered(Fault::Refused).display(), "error sending request for url (http://h/pub//): cause");
}

}  // namespace
}  // namespace dravik::client
