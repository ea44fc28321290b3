// HTTP: set-up of the one client, and the two requests made through it.
#include "client/http.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "client/http_driver.hpp"
#include "client/http_url.hpp"
#include "log/log.hpp"

namespace dravik::client {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value names no proxy or file; it counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

ClientSettings client_settings(const std::optional<std::string>& username, const std::optional<std::string>& password) {
  ClientSettings settings;
  settings.user_agent = "dravik/1.0.0";
  if (username && password) {
    log::info(log::kClient, "HTTP credentials has been configured. Securing connection.");
    settings.authorization = "Authorization: Basic " + base64(*username + ":" + *password);
  }
  // For http URLs the upper-case name wins, and neither applies inside a
  // CGI program (REQUEST_METHOD set), where HTTP_PROXY could come from a
  // request header. There is no exclusion list.
  if (!std::getenv("REQUEST_METHOD")) {
    settings.http_proxy = environment("HTTP_PROXY").value_or(environment("http_proxy").value_or(""));
  }
  settings.https_proxy = environment("HTTPS_PROXY").value_or(environment("https_proxy").value_or(""));
  settings.ca_file = environment("SSL_CERT_FILE");
  settings.ca_path = environment("SSL_CERT_DIR");
  return settings;
}

// What a finished transfer failed with, if it did.
std::optional<HttpError> transfer_error(const Transfer& transfer) {
  const std::string url = detail::redact_url(transfer.effective_url.empty() ? transfer.url : transfer.effective_url);
  if (transfer.shut_down) return HttpError{HttpError::Kind::Request, std::nullopt, url, "the HTTP client was shut down"};
  if (transfer.succeeded()) return std::nullopt;
  if (transfer.result == CURLE_TOO_MANY_REDIRECTS) {
    return HttpError{HttpError::Kind::Redirect, std::nullopt, url, transfer.error_text};
  }
  if (transfer.head_complete) return HttpError{HttpError::Kind::Body, std::nullopt, std::nullopt, transfer.error_text};
  return HttpError{HttpError::Kind::Request, std::nullopt, url, transfer.error_text};
}

}  // namespace

HTTP::HTTP(std::string server, std::optional<std::string> username, std::optional<std::string> password)
    : server_(std::move(server)),
      server_shown_(detail::hide_password(server_)),
      driver_(std::make_shared<Driver>(client_settings(username, password))) {}

HTTP::~HTTP() { driver_->shutdown(); }

std::string HTTP::url_for(std::string_view path) const { return server_ + "/" + detail::encode_path(path); }

boost::asio::awaitable<std::expected<std::vector<RemoteEntry>, HttpError>> HTTP::list(std::string path) const {
  log::debug(log::kClient, "Fetching path '{}/{}'", server_shown_, path);
  auto checked = detail::check_url(url_for(path));
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  auto transfer = std::make_unique<Transfer>();
  transfer->url = std::move(checked->url);
  transfer->https = checked->https;
  transfer->mode = Transfer::Mode::Whole;
  // Nothing of this object is touched after the suspension: a caller may
  // drop the HTTP record while a request is in flight.
  std::unique_ptr<Transfer> done = co_await driver_->perform(std::move(transfer));
  transfer = std::move(done);

  if (auto error = transfer_error(*transfer)) co_return std::unexpected(std::move(*error));
  // The status is not looked at: an error page that holds a listing is a
  // listing, and one that does not is a decode error.
  auto entries = parse_listing(transfer->text);
  if (!entries) {
    co_return std::unexpected(HttpError{HttpError::Kind::Decode, std::nullopt, std::nullopt, entries.error().message});
  }
  log::debug(log::kClient, "Found {} entries into '{}'", entries->size(), path);
  co_return std::move(*entries);
}

boost::asio::awaitable<std::expected<Bytes, HttpError>> HTTP::read_range(std::string path, std::uint64_t offset,
                                                                         std::uint64_t size) const {
  // Nothing to read: no request (the range text would end before it starts).
  if (size == 0) co_return Bytes{};
  std::string range = fmt::format("bytes={}-{}", offset, offset + size - 1);
  log::debug(log::kClient, "Reading path '{}' range {} ({} bytes)", path, range, size);
  auto checked = detail::check_url(url_for(path));
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  auto transfer = std::make_unique<Transfer>();
  transfer->url = std::move(checked->url);
  transfer->https = checked->https;
  transfer->mode = Transfer::Mode::Range;
  transfer->offset = offset;
  transfer->size = size;
  transfer->range = std::move(range);
  // Nothing of this object is touched after the suspension: a caller may
  // drop the HTTP record while a request is in flight.
  std::unique_ptr<Transfer> done = co_await driver_->perform(std::move(transfer));
  transfer = std::move(done);

  if (auto error = transfer_error(*transfer)) co_return std::unexpected(std::move(*error));
  switch (transfer->status) {
    case 200:  // Range ignored: the write callback kept the window only
    case 206:  // the range itself, cut to size
      break;
    case 416:  // at or past the end of the file
      transfer->bytes.clear();
      break;
    default: {
      const std::string& url = transfer->effective_url.empty() ? transfer->url : transfer->effective_url;
      auto status = static_cast<std::uint16_t>(transfer->status);
      co_return std::unexpected(HttpError{HttpError::Kind::Status, status, detail::redact_url(url), std::nullopt});
    }
  }
  log::debug(log::kClient, "Received {} bytes of '{}'", transfer->bytes.size(), path);
  co_return std::move(transfer->bytes);
}

}  // namespace dravik::client
