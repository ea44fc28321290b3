// HttpError: the one error of the client's requests. Its display text is
// rendered here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

  Kind kind;
  std::optional<std::uint16_t> status;
  std::optional<std::string> url;
  std::optional<std::string> cause;

  // The kind's text, then " for url (URL)" when the URL is known, then
  // ": " and the cause when there is one.
  std::string display() const;
};

}  // namespace dravik::client
