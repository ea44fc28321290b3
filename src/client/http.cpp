// HTTP: set-up of the one client, and the two requests made through it.
#include "client/http.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "client/http_driver.hpp"
#include "client/http_url.hpp"
#include "client/lane_client.hpp"
#include "client/range_response.hpp"
#include "client/retry.hpp"
#include "client/server_watch.hpp"
#include "client/stuck_requests.hpp"
#include "log/log.hpp"
#include "log/text.hpp"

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

ClientSettings client_settings(const config::Settings& settings,
                               std::shared_ptr<statistics::Statistics> statistics) {
  ClientSettings client;
  client.statistics = std::move(statistics);
  client.stuck = std::make_shared<StuckRequests>();
  client.user_agent = "dravik/1.0.0";
  client.connect_timeout = settings.connect_timeout;
  client.stall_timeout = settings.stall_timeout;
  if (settings.username && settings.password) {
    log::info(log::kClient, "HTTP credentials has been configured. Securing connection.");
    client.authorization = "Authorization: Basic " + base64(*settings.username + ":" + *settings.password);
  }
  const std::optional<std::string> host = detail::host_of(settings.server + "/");
  client.credentials = client.authorization.has_value() || detail::has_user_info(settings.server);
  client.proxies = ProxyEnvironment::read();
  client.no_proxy = client.proxies.curl_no_proxy();
  client.server_proxied = host && !bypasses_proxy(*host, client.proxies.no_proxy);
  client.ca_file = environment("SSL_CERT_FILE");
  client.ca_path = environment("SSL_CERT_DIR");
  return client;
}

config::Settings unlimited(std::string server, std::optional<std::string> username,
                           std::optional<std::string> password) {
  config::Settings settings{.server = std::move(server), .mountpoint = {}, .username = std::move(username),
                            .password = std::move(password)};
  settings.connect_timeout.reset();
  settings.stall_timeout.reset();
  settings.listing_timeout.reset();
  return settings;
}

// A tree path inside a log line: escaped as log::quoted escapes it, so that
// a name's bytes that are not UTF-8 show as \x.. escapes (only when the
// line is written).
log::QuotedText shown(std::string_view path) { return log::lazily_escaped(path); }

std::string mebibytes(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// The URL an error names: where the transfer ended up, password hidden.
// Only made for errors: it parses the URL again.
std::string shown_url(const Transfer& transfer) {
  return detail::redact_url(transfer.effective_url.empty() ? transfer.url : transfer.effective_url);
}

std::optional<HttpError> unexplained_transfer_error(const Transfer& transfer);

// What the explanation of a failed transfer tells: the URL, the answer if
// one came, and what the connection failed with.
HttpError explained(HttpError error, const Transfer& transfer) {
  error.requested = shown_url(transfer);
  if (transfer.proxy != nullptr) error.proxy = transfer.proxy->shown();
  // libcurl leaves credentials out once a redirect leads elsewhere.
  error.credentials_sent = transfer.credentials &&
                           (transfer.effective_url.empty() || transfer.effective_url == transfer.url ||
                            detail::same_origin(transfer.url, transfer.effective_url));
  if (transfer.head_complete && transfer.status > 0 && transfer.status < 1000) {
    error.answer = HttpError::Answer{static_cast<std::uint16_t>(transfer.status), transfer.content_type};
  }
  if (transfer.stalled == Transfer::Stall::Silence || transfer.stalled == Transfer::Stall::Head) {
    error.fault = HttpError::Fault::Timeout;
    return error;
  }
  if (transfer.tunnel_refused) {
    error.fault = HttpError::Fault::TunnelRefused;
    return error;
  }
  switch (transfer.result) {
    case CURLE_COULDNT_CONNECT: error.fault = HttpError::Fault::Refused; break;
    case CURLE_COULDNT_RESOLVE_HOST: error.fault = HttpError::Fault::Unresolved; break;
    case CURLE_COULDNT_RESOLVE_PROXY: error.fault = HttpError::Fault::ProxyUnresolved; break;
    case CURLE_OPERATION_TIMEDOUT: error.fault = HttpError::Fault::Timeout; break;
    case CURLE_PEER_FAILED_VERIFICATION: error.fault = HttpError::Fault::Tls; break;
    default: break;
  }
  return error;
}

// A URL text that does not parse, or names another scheme: the hint names
// the one a bare host name is missing.
HttpError explained(HttpError error, const std::string& url) {
  error.requested = detail::hide_password(url);
  if (!log::starts_with_ignoring_case(url, "http://") && !log::starts_with_ignoring_case(url, "https://")) {
    error.fault = HttpError::Fault::NoScheme;
  }
  return error;
}

// What a finished transfer failed with, if it did.
std::optional<HttpError> transfer_error(const Transfer& transfer) {
  auto error = unexplained_transfer_error(transfer);
  if (!error) return error;
  return explained(std::move(*error), transfer);
}

std::optional<HttpError> unexplained_transfer_error(const Transfer& transfer) {
  if (transfer.shut_down) {
    return HttpError{HttpError::Kind::Request, std::nullopt, shown_url(transfer), "the HTTP client was shut down"};
  }
  if (transfer.succeeded()) return std::nullopt;
  if (transfer.too_large) {
    return HttpError{HttpError::Kind::Decode, std::nullopt, std::nullopt,
                     fmt::format("the listing is longer than the limit of {} (max_listing_mb)",
                                 mebibytes(transfer.max_body))};
  }
  if (transfer.over_budget) {
    return HttpError{HttpError::Kind::Decode, std::nullopt, std::nullopt,
                     fmt::format("the listings in flight are longer than the limit of {} together (max_listing_mb)",
                                 mebibytes(transfer.max_body))};
  }
  if (transfer.result == CURLE_TOO_MANY_REDIRECTS) {
    return HttpError{HttpError::Kind::Redirect, std::nullopt, shown_url(transfer), transfer.error_text};
  }
  std::string cause = transfer.error_text;
  if (transfer.stalled == Transfer::Stall::Silence) {
    cause = fmt::format("nothing received for {} s (stall_timeout)", transfer.stall_timeout->count());
  } else if (transfer.stalled == Transfer::Stall::Head) {
    cause = fmt::format("no complete response head within {} s (stall_timeout)", transfer.stall_timeout->count());
  } else if (transfer.stalled == Transfer::Stall::Deadline) {
    cause = fmt::format("the listing was not complete within {} s (listing_timeout)", transfer.deadline_after.count());
  }
  if (transfer.head_complete) return HttpError{HttpError::Kind::Body, std::nullopt, std::nullopt, std::move(cause)};
  return HttpError{HttpError::Kind::Request, std::nullopt, shown_url(transfer), std::move(cause)};
}

// What the attempt before a retry ended with, for the retry's debug line.
// Only a transfer that failed on the way is tried again, and such a one
// always has an error; a complete answer has none to show, and is named
// by its status instead.
std::string retry_cause(const Transfer& transfer) {
  if (auto error = transfer_error(transfer)) return error->display();
  if (transfer.retry_after) {
    return fmt::format("an answer of status {} with Retry-After {}", transfer.status, *transfer.retry_after);
  }
  return fmt::format("an answer of status {}", transfer.status);
}

// The status is not looked at: an error page that holds a listing is a
// listing, and one that does not is a decode error. The body is given back
// before the entries become nodes.
std::expected<std::vector<RemoteEntry>, HttpError> read_listing(std::unique_ptr<Transfer> transfer) {
  auto entries = parse_listing(transfer->body.view());
  if (!entries) {
    return std::unexpected(explained(
        HttpError{HttpError::Kind::Decode, std::nullopt, std::nullopt, entries.error().message}, *transfer));
  }
  return std::move(*entries);
}

// The watch of the server, probing its root listing's URL. A server text
// that does not parse fails every request before it is sent, so none can
// time out and the probe never runs.
std::shared_ptr<ServerWatch> watch_of(const std::string& probe_url, const config::Settings& settings) {
  auto checked = detail::check_url(probe_url);
  return std::make_shared<ServerWatch>(checked ? checked->url : probe_url, checked && checked->https,
                                       ServerWatch::interval_for(settings.stall_timeout));
}

}  // namespace

HTTP::HTTP(const config::Settings& settings, RetryWait retry_wait,
           std::shared_ptr<statistics::Statistics> statistics)
    : server_(settings.server),
      server_shown_(detail::hide_password(server_)),
      // The configuration keeps max_listing_mb small enough for its bytes to fit.
      max_listing_bytes_(settings.max_listing_mb << 20),
      retry_wait_(std::move(retry_wait)),
      listing_timeout_(settings.listing_timeout),
      version_check_(settings.version_check),
      listing_budget_(std::make_shared<ListingBudget>(max_listing_bytes_)),
      watch_(watch_of(listing_url_for("/"), settings)),
      statistics_(statistics ? std::move(statistics) : std::make_shared<statistics::Statistics>(settings.mountpoint)),
      lanes_(std::make_unique<LaneClients>(client_settings(settings, statistics_))) {}

HTTP::HTTP(std::string server, std::optional<std::string> username, std::optional<std::string> password,
           RetryWait retry_wait)
    : HTTP(unlimited(std::move(server), std::move(username), std::move(password)), std::move(retry_wait)) {}

HTTP::~HTTP() { lanes_->shutdown(); }

std::expected<void, std::string> HTTP::prepare(runtime::Lane& lane) const {
  if (const auto& broken = lanes_->on(lane).driver->broken()) return std::unexpected(*broken);
  return {};
}

std::string HTTP::url_for(std::string_view path) const { return server_ + "/" + detail::encode_path(path); }

std::string HTTP::listing_url_for(std::string_view path) const {
  std::string url = url_for(path);
  if (!path.empty() && !path.ends_with('/')) url += '/';
  return url;
}

namespace {

// A request not sent because the server does not answer.
HttpError not_answering(const std::string& url) {
  HttpError error{HttpError::Kind::Request, std::nullopt, detail::redact_url(url),
                  "the server does not answer; no request is sent until it answers again"};
  error.requested = detail::redact_url(url);
  error.fault = HttpError::Fault::Timeout;
  return error;
}

// How long a request that timed out waits for the probe to find the
// server answering before it fails; it is tried again only once after a
// timeout, so that a server that answers the probe but not the request
// holds it for two stall timeouts, not four.
constexpr std::chrono::milliseconds kProbeWait{2000};

// Whether a request that timed out (its `timeouts`-th) is to be tried
// again: once, if the server answers the probe in time.
boost::asio::awaitable<bool> retry_timeout(const ServerWatch& watch, int& timeouts) {
  if (++timeouts > 1) co_return false;
  co_return co_await watch.answers_within(kProbeWait);
}

// Counts how long an operation took, retries included, once it ends,
// however it ends.
class Timed {
 public:
  explicit Timed(statistics::Histogram& histogram)
      : histogram_(histogram), started_(std::chrono::steady_clock::now()) {}
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  ~Timed() {
    histogram_.observe(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_));
  }

 private:
  statistics::Histogram& histogram_;
  const std::chrono::steady_clock::time_point started_;
};

// The line of a retry: the first one, after the first attempt failed, at
// INFO, so that a server that drops connections shows in the log; the
// later ones of the same request at DEBUG.
log::Level retry_level(int retry) { return retry == 1 ? log::Level::Info : log::Level::Debug; }

// Tells the watch of an attempt that timed out.
void note_timeout(const Transfer& transfer, ServerWatch& watch, const std::shared_ptr<HttpDriver>& driver) {
  if (timed_out(transfer)) watch.timed_out(driver, transfer_error(transfer)->display());
}

// What a listing attempt that ended asks for next: the pause before
// another attempt, or none when it is the outcome.
boost::asio::awaitable<std::optional<std::chrono::milliseconds>> next_pause(const Transfer& transfer, int retry,
                                                                            const ServerWatch& watch, int& timeouts) {
  if (retry == kMaxRetries) co_return std::nullopt;
  if (auto asked = retry_after(transfer)) co_return asked;
  if (!connection_failed(transfer)) co_return std::nullopt;
  if (timed_out(transfer) && !co_await retry_timeout(watch, timeouts)) co_return std::nullopt;
  co_return retry_pause(retry + 1);
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<ListedEntry>, HttpError>> HTTP::list(runtime::Lane& lane,
                                                                                        std::string path) const {
  log::debug(log::kClient, "Fetching path '{}/{}'", server_shown_, shown(path));
  auto failed = [&path](HttpError error) {
    // The caller only answers that the listing is missing; this line is
    // where the cause can be found.
    log::debug(log::kClient, "list: Listing of '{}' failed: {}", shown(path), error.display());
    return std::unexpected(std::move(error));
  };
  const std::string url = listing_url_for(path);
  auto checked = detail::check_url(url);
  if (!checked) co_return failed(explained(std::move(checked.error()), url));
  if (!watch_->answering()) co_return failed(not_answering(checked->url));

  // Nothing of this object is touched after the first suspension: a caller
  // may drop the HTTP record while a request is in flight.
  const std::uint64_t max_body = max_listing_bytes_;
  const std::string server_shown = server_shown_;
  const RetryWait retry_wait = retry_wait_;
  auto budget = listing_budget_;
  auto watch = watch_;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (listing_timeout_) deadline = std::chrono::steady_clock::now() + *listing_timeout_;
  const std::chrono::seconds deadline_after = listing_timeout_.value_or(std::chrono::seconds(0));
  const std::shared_ptr<HttpDriver> driver = lanes_->on(lane).driver;
  statistics::Shard& shard = driver->shard();
  const Timed timed(shard.listings);
  std::unique_ptr<Transfer> transfer;
  int timeouts = 0;
  for (int retry = 0;; ++retry) {
    auto attempt = std::make_unique<Transfer>();
    attempt->url = checked->url;
    attempt->https = checked->https;
    attempt->attempt = retry + 1;
    attempt->mode = Transfer::Mode::Whole;
    attempt->max_body = max_body;
    attempt->budget.bind(budget);
    attempt->deadline = deadline;
    attempt->deadline_after = deadline_after;
    transfer = co_await driver->perform(std::move(attempt));
    note_timeout(*transfer, *watch, driver);
    const auto pause = co_await next_pause(*transfer, retry, *watch, timeouts);
    if (!pause) break;
    // A listing starts over: half a document is no use.
    shard.retries[static_cast<std::size_t>(statistics::RequestKind::Listing)].add();
    log::log(retry_level(retry + 1), log::kClient, "Fetching path '{}/{}', retry {} of {} after: {}", server_shown,
             shown(path), retry + 1, kMaxRetries, retry_cause(*transfer));
    co_await pause_for(*pause, retry_wait);
    if (!watch->answering()) co_return failed(not_answering(checked->url));
  }

  if (auto error = transfer_error(*transfer)) co_return failed(std::move(*error));
  auto document = read_listing(std::move(transfer));
  if (!document) co_return failed(std::move(document.error()));
  log::debug(log::kClient, "Found {} entries into '{}'", document->size(), shown(path));
  co_return listed_entries(std::move(*document));
}

boost::asio::awaitable<std::expected<std::vector<ListedEntry>, HttpError>> HTTP::list(std::string path) const {
  runtime::Lane& lane = runtime::Lane::of(co_await boost::asio::this_coro::executor);
  co_return co_await list(lane, std::move(path));
}

boost::asio::awaitable<std::expected<RangeAnswerWithBytes, HttpError>> HTTP::read_answer(
    std::string path, std::uint64_t offset, std::uint64_t size, std::shared_ptr<const VersionStamp> expected) const {
  runtime::Lane& lane = runtime::Lane::of(co_await boost::asio::this_coro::executor);
  RangeAnswerWithBytes answer;
  answer.bytes.resize(size);
  auto read = co_await read_answer(lane, std::move(path), offset, std::span<char>(answer.bytes), std::move(expected));
  if (!read) co_return std::unexpected(std::move(read.error()));
  static_cast<RangeAnswer&>(answer) = std::move(*read);
  answer.bytes.resize(answer.size);
  co_return answer;
}

boost::asio::awaitable<std::expected<Bytes, HttpError>> HTTP::read_range(std::string path, std::uint64_t offset,
                                                                         std::uint64_t size) const {
  auto answer = co_await read_answer(std::move(path), offset, size);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->bytes);
}

namespace {

std::string range_text(std::uint64_t offset, std::uint64_t size) {
  return fmt::format("bytes={}-{}", offset, offset + size - 1);
}

// An answer whose status is the outcome: 404, 503 and the like.
HttpError status_error(const Transfer& transfer) {
  const auto status = static_cast<std::uint16_t>(transfer.status);
  return explained(HttpError{HttpError::Kind::Status, status, shown_url(transfer), std::nullopt}, transfer);
}

HttpError body_error(std::string cause, const Transfer& transfer) {
  return explained(HttpError{HttpError::Kind::Body, std::nullopt, std::nullopt, std::move(cause)}, transfer);
}

// What an attempt's answer says of the version of the file, as far as the
// check counts it.
VersionStamp version_of(const Transfer& transfer, config::Settings::VersionCheck check) {
  VersionStamp stamp;
  stamp.complete_length = complete_length(transfer.status, transfer.content_range, transfer.content_length,
                                          transfer.succeeded() && !transfer.window_complete, transfer.seen);
  if (check == config::Settings::VersionCheck::All && transfer.last_modified) {
    // Whole seconds: what HTTP dates hold.
    if (auto parsed = parse_rfc2822(*transfer.last_modified)) {
      stamp.last_modified = std::chrono::floor<std::chrono::seconds>(*parsed);
    }
  }
  if (check != config::Settings::VersionCheck::Size && transfer.etag) stamp.etag = *transfer.etag;
  return stamp;
}

// What one attempt of a range read came to.
struct RangeAttempt {
  enum class Next { Done, Retry, Fail } next = Next::Done;
  std::optional<HttpError> error = std::nullopt;                // Fail
  std::optional<std::chrono::milliseconds> pause = std::nullopt;  // Retry: the answer's own (Retry-After)
};

// Judges a finished attempt of a range read. Every attempt's answer is held
// to what it asked for, a resumed one as strictly as the first: its bytes
// stay after those already kept only when its head places them there and
// it is of the same version of the file as the first answer (`first`, which
// the first answer with a head sets, and later ones complete). An attempt
// cut short is tried again, resuming after what it kept, unless the bytes
// it has already answer the request; so is a 503 or 429 that asks to come
// back soon.
RangeAttempt judge(Transfer& transfer, std::optional<VersionStamp>& first, config::Settings::VersionCheck check) {
  const RangeWindow window{transfer.offset, transfer.size};
  const bool resumed = transfer.kept_before > 0;
  const bool cut = connection_failed(transfer);
  if (!transfer.succeeded() && !cut) return {RangeAttempt::Next::Fail, transfer_error(transfer)};
  if (cut && !transfer.head_complete) return {RangeAttempt::Next::Retry, std::nullopt};
  if (auto pause = retry_after(transfer)) return {RangeAttempt::Next::Retry, std::nullopt, pause};

  const bool data = range_outcome(transfer.status) == RangeOutcome::Data;
  // Only data answers carry the file's validators: a 416 or an error page
  // is the server's own.
  if (data) {
    const VersionStamp version = version_of(transfer, check);
    if (!first) {
      first = version;
    } else {
      if (auto fault = resume_fault(*first, version)) {
        return {RangeAttempt::Next::Fail, body_error(std::move(*fault), transfer)};
      }
      if (!first->complete_length) first->complete_length = version.complete_length;
    }
  }

  // Only data answers are worth resuming; any other status is the answer.
  if (cut && data) {
    if (auto fault = start_fault(transfer.status, transfer.content_range, window)) {
      return {RangeAttempt::Next::Fail, body_error(std::move(*fault), transfer)};
    }
    const bool enough = transfer.status == 206
                            ? !partial_fault(transfer.status, transfer.content_range, window, transfer.kept())
                            : transfer.kept() == window.size;
    if (!enough) return {RangeAttempt::Next::Retry, std::nullopt};
  }

  switch (range_outcome(transfer.status)) {
    case RangeOutcome::Data:
      // A partial answer must be the asked bytes: a range that starts
      // elsewhere would shift the data, and one cut short while the file
      // goes on would make the kernel take the file as ending there.
      if (auto fault = partial_fault(transfer.status, transfer.content_range, window, transfer.kept())) {
        return {RangeAttempt::Next::Fail, body_error(std::move(*fault), transfer)};
      }
      return {};
    case RangeOutcome::EndOfFile:
      // An earlier answer had bytes up to here and went on.
      if (resumed) {
        return {RangeAttempt::Next::Fail,
                body_error(fmt::format("a resumed answer 416 (past the end) at byte {}", window.offset), transfer)};
      }
      transfer.filled = 0;
      return {};
    case RangeOutcome::Refused:
      transfer.filled = 0;
      return {};
    case RangeOutcome::StatusError:
      return {RangeAttempt::Next::Fail, status_error(transfer)};
  }
  return {};
}

// The file's URL as checked: the lane keeps the last one it checked.
std::expected<detail::CheckedUrl, HttpError> check_file_url(LaneClient& lane, const std::string& url) {
  if (lane.last_checked && lane.last_checked->text == url) return lane.last_checked->url;
  auto checked = detail::check_url(url);
  if (checked) lane.last_checked = LaneClient::Checked{url, *checked};
  return checked;
}

}  // namespace

boost::asio::awaitable<std::expected<RangeAnswer, HttpError>> HTTP::read_answer(
    runtime::Lane& lane, std::string path, std::uint64_t offset, std::span<char> into,
    std::shared_ptr<const VersionStamp> expected) const {
  const std::uint64_t size = into.size();
  // Nothing to read: no request (the range text would end before it starts).
  if (size == 0) co_return RangeAnswer{};
  log::debug(log::kClient, "Reading path '{}' range {} ({} bytes)", shown(path), range_text(offset, size), size);
  const std::string url = url_for(path);
  LaneClient& client = lanes_->on(lane);
  auto checked = check_file_url(client, url);
  if (!checked) co_return std::unexpected(explained(std::move(checked.error()), url));
  if (!watch_->answering()) co_return std::unexpected(not_answering(checked->url));

  // Nothing of this object is touched after the first suspension: a caller
  // may drop the HTTP record while a request is in flight.
  const RetryWait retry_wait = retry_wait_;
  const config::Settings::VersionCheck check = version_check_;
  auto watch = watch_;
  const std::shared_ptr<HttpDriver> driver = client.driver;
  statistics::Shard& shard = driver->shard();
  const Timed timed(shard.range_reads);
  // What every attempt holds the server to: the version the caller asks
  // for, or else, once it is known, the first answer's.
  std::string condition = expected ? condition_for(*expected) : std::string();
  std::size_t filled = 0;
  std::optional<VersionStamp> first;
  std::unique_ptr<Transfer> transfer;
  int timeouts = 0;
  for (int retry = 0;; ++retry) {
    // A retry asks only for the bytes still missing, and writes them after
    // the ones kept.
    const std::uint64_t kept = filled;
    auto attempt = std::make_unique<Transfer>();
    attempt->url = checked->url;
    attempt->https = checked->https;
    attempt->attempt = retry + 1;
    attempt->mode = Transfer::Mode::Range;
    attempt->offset = offset + kept;
    attempt->size = size - kept;
    attempt->range = range_text(attempt->offset, attempt->size);
    attempt->condition = &condition;
    attempt->into = into;
    attempt->kept_before = static_cast<std::size_t>(kept);
    attempt->filled = attempt->kept_before;
    transfer = co_await driver->perform(std::move(attempt));
    note_timeout(*transfer, *watch, driver);
    RangeAttempt judged = judge(*transfer, first, check);
    if (judged.next == RangeAttempt::Next::Fail) co_return std::unexpected(std::move(*judged.error));
    if (judged.next == RangeAttempt::Next::Done) break;
    // The attempt's own failure, or its status when it was an answer (a
    // 503 that asked to come back).
    auto failed = [&transfer] { return transfer_error(*transfer).value_or(status_error(*transfer)); };
    if (retry == kMaxRetries) co_return std::unexpected(failed());
    if (timed_out(*transfer) && !co_await retry_timeout(*watch, timeouts)) co_return std::unexpected(failed());
    filled = transfer->filled;
    if (condition.empty() && first) condition = condition_for(*first);
    const std::uint64_t now_kept = filled;
    shard.retries[static_cast<std::size_t>(statistics::RequestKind::Range)].add();
    if (now_kept > 0) shard.resumed_reads.add();
    log::log(retry_level(retry + 1), log::kClient, "Reading path '{}' range {} ({} bytes), retry {} of {} after: {}",
             shown(path), range_text(offset + now_kept, size - now_kept), size - now_kept, retry + 1, kMaxRetries,
             retry_cause(*transfer));
    co_await pause_for(judged.pause.value_or(retry_pause(retry + 1)), retry_wait);
    if (!watch->answering()) co_return std::unexpected(failed());
  }
  log::debug(log::kClient, "Received {} bytes of '{}'", transfer->filled, shown(path));
  RangeAnswer answer;
  answer.size = transfer->filled;
  // What the first answer said, which every later one agreed with.
  if (first) answer.stamp = std::move(*first);
  answer.past_end = range_outcome(transfer->status) == RangeOutcome::EndOfFile;
  answer.refused = range_outcome(transfer->status) == RangeOutcome::Refused;
  if (answer.past_end) answer.stamp.complete_length = version_of(*transfer, check).complete_length;
  co_return answer;
}

}  // namespace dravik::client
