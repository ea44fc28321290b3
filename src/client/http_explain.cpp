// The line that follows a failure's fixed text: what was asked, what came
// back, and, for the causes users meet most, what to do about it. One table
// maps each cause to its hint.
#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "client/http_error.hpp"
#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::client {
namespace {

enum class Cause {
  NoScheme,
  BadUrl,
  Refused,
  ProxyRefused,
  Unresolved,
  ProxyUnresolved,
  TunnelRefused,
  Timeout,
  Tls,
  NotFound,
  Unauthorized,
  CredentialsAsked,
  Forbidden,
  ServerError,
  HtmlPage,
  NotJson,
};

struct Hint {
  Cause cause;
  std::string_view text;
};

constexpr std::array<Hint, 16> kHints{{
    {Cause::NoScheme, "`server` must start with http:// or https://"},
    {Cause::BadUrl, "`server` is not a valid URL"},
    {Cause::Refused, "the connection was refused: is the server running, and are the host and port in `server` right?"},
    {Cause::ProxyRefused, "the proxy refused the connection: is it running, or should NO_PROXY name this server?"},
    {Cause::Unresolved, "the host name in `server` does not resolve"},
    {Cause::ProxyUnresolved, "the proxy's host name does not resolve"},
    {Cause::TunnelRefused, "the proxy refused to open a tunnel to the server"},
    {Cause::Timeout, "no answer in time: check the network, or raise connect_timeout or stall_timeout"},
    {Cause::Tls, "trust the server's certificate with SSL_CERT_FILE or SSL_CERT_DIR"},
    {Cause::NotFound, "no such path on the server: check `server`"},
    {Cause::Unauthorized, "the server refused the credentials"},
    {Cause::CredentialsAsked, "the server asks for credentials: set `username` and `password_file`"},
    {Cause::Forbidden, "the server refused access"},
    {Cause::ServerError, "the server failed to answer: its error log says why"},
    {Cause::HtmlPage,
     "the server sent an HTML page, not a JSON listing: is `autoindex_format json` set for this location? An index "
     "page answers in the listing's place unless the `index` directive names a file that never exists "
     "(`index .dravik-no-index;`)"},
    {Cause::NotJson, "the server sent no JSON listing: is `autoindex_format json` set for this location?"},
}};

std::string_view hint_for(Cause cause) {
  for (const Hint& hint : kHints) {
    if (hint.cause == cause) return hint.text;
  }
  return {};
}

// The media type without its parameters, lower-cased: "text/html".
std::string media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return log::ascii_lower(type);
}

bool is_json(std::string_view type) { return type == "application/json" || type.ends_with("+json"); }

std::optional<Cause> cause_of(const HttpError& error) {
  switch (error.fault) {
    case HttpError::Fault::NoScheme: return Cause::NoScheme;
    case HttpError::Fault::Refused: return error.proxy ? Cause::ProxyRefused : Cause::Refused;
    case HttpError::Fault::Unresolved: return Cause::Unresolved;
    case HttpError::Fault::ProxyUnresolved: return Cause::ProxyUnresolved;
    case HttpError::Fault::TunnelRefused: return Cause::TunnelRefused;
    case HttpError::Fault::Timeout: return Cause::Timeout;
    case HttpError::Fault::Tls: return Cause::Tls;
    case HttpError::Fault::None: break;
  }
  if (error.kind == HttpError::Kind::Builder) return Cause::BadUrl;
  if (!error.answer) return std::nullopt;
  const std::uint16_t status = error.answer->status;
  if (status == 404 || status == 410) return Cause::NotFound;
  if (status == 401) return error.credentials_sent ? Cause::Unauthorized : Cause::CredentialsAsked;
  if (status == 403) return Cause::Forbidden;
  if (status >= 500 && status < 600) return Cause::ServerError;
  if (error.kind != HttpError::Kind::Decode) return std::nullopt;
  const std::string type = media_type(error.answer->content_type.value_or(""));
  if (type == "text/html" || type == "application/xhtml+xml") return Cause::HtmlPage;
  if (!is_json(type)) return Cause::NotJson;
  return std::nullopt;  // a JSON body that is no listing: the display text says what is wrong with it
}

}  // namespace

std::string HttpError::explanation() const {
  // Through a proxy, what happened happened there.
  const std::string through = proxy ? " through the proxy " + *proxy : "";
  std::string line;
  if (requested && answer) {
    std::string_view reason = reason_phrase(answer->status);
    // The server's text, escaped as log lines escape what they quote.
    std::string type = "none";
    if (answer->content_type) {
      type.clear();
      log::append_quoted(type, log::lazily_escaped(*answer->content_type));
    }
    line = fmt::format("{} answered {}{}{} (Content-Type: {}){}", *requested, answer->status, reason.empty() ? "" : " ",
                       reason, type, through);
  } else if (requested && kind == Kind::Builder && fault != Fault::NoScheme) {
    // Never sent: the display text says what libcurl found wrong with it.
    line = fmt::format("{} cannot be requested", *requested);
  } else if (requested && fault == Fault::Tls) {
    // The server did answer, with a certificate this machine does not trust.
    line = fmt::format("{} sent a certificate that is not trusted{}", *requested, through);
  } else if (requested && fault != Fault::NoScheme) {
    line = fmt::format("{} did not answer{}", *requested, through);
  }
  if (auto cause = cause_of(*this)) {
    if (!line.empty()) line += ": ";
    line += hint_for(*cause);
  }
  if (line.empty() && requested) line = *requested;
  return line;
}

}  // namespace dravik::client
