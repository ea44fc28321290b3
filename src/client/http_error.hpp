// HttpError: the one error of the client's requests. Its display text is
// rendered here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::client {

struct HttpError {
  enum class Kind {
    Builder,   // "builder error": the URL does not parse, no host, or a scheme other than http/https
    Request,   // "error sending request": connect, TLS, sending, or reading the response head
    Redirect,  // "error following redirect": a tenth redirect answer in a row
    Body,      // "request or response body error"
    Decode,    // "error decoding response body": the listing document was rejected
    Status,    // "HTTP status client error (404 Not Found)" and the like (read_range only)
  };

  // What went wrong on the way, as far as the client can tell, for the
  // hint of the explanation.
  enum class Fault {
    None,
    NoScheme,   // the server text does not start with http:// or https://
    Refused,    // nothing listens at the host and port
    Unresolved, // the host name does not resolve
    Timeout,    // connect_timeout or stall_timeout passed
    Tls,        // the server's certificate is not trusted
    ProxyUnresolved,  // the proxy's host name does not resolve
    TunnelRefused,    // the proxy answered CONNECT with an error
  };

  // The server's final answer, when one arrived.
  struct Answer {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
  };

  Kind kind;
  std::optional<std::uint16_t> status;
  std::optional<std::string> url;
  std::optional<std::string> cause;
  // Not part of the display text, which stays as it is: what the line
  // after it tells (explanation()).
  std::optional<std::string> requested = std::nullopt;  // the URL asked for, a password as ***
  std::optional<Answer> answer = std::nullopt;
  Fault fault = Fault::None;
  // The proxy the request went through, as the line names it:
  // "http://127.0.0.1:3128 (HTTP_PROXY)", a password as ***.
  std::optional<std::string> proxy = std::nullopt;
  // Credentials went with the request that got the answer.
  bool credentials_sent = false;

  // The kind's text, then " for url (URL)" when the URL is known, then
  // ": " and the cause when there is one.
  std::string display() const;

  // One line in plain words: the URL, the status and reason and the
  // Content-Type the server answered with, the proxy on the way, and a
  // hint for the common causes, e.g. "http://h/pub// answered 404 Not
  // Found (Content-Type: text/html): no such path on the server: check
  // `server`".
  std::string explanation() const;
};

// The registered reason phrase of a status code, or empty for a code
// without one.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace dravik::client
