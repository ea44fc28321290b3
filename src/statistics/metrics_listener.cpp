/*
 * open() binds a TCP or Unix socket into a shared State, and start() spawns one accept coroutine
 * on the executor, which spawns a serve coroutine for each connection it takes. A serve parses a
 * request, has answer() build the response, writes it, and goes round again while the connection
 * is kept alive. Running coroutines hold the State by shared_ptr and can outlive the
 * MetricsListener; stop() sets a flag and closes their sockets so that they finish. The flag and
 * the connection map have no lock, so start(), stop() and the destructor belong on the coroutines'
 * event loop.
 */
#include "statistics/metrics_listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "statistics/exposition.hpp"

namespace dravik::statistics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

constexpr std::size_t kMaxHead = 8 * 1024;
constexpr auto kIoLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxConnections = 16;
// An accept that fails (out of descriptors) is tried again after this.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// An awaited operation gives back its error code as the first element of a tuple instead of
// throwing, so the loops below can branch on it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& error) { return error.message(); }

// What the request is answered with.
http::response<http::string_body> answer(const http::request<http::empty_body>& request,
                                         const MetricsListener::Render& render) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.set(http::field::server, "dravik/1.0.0");
  // The query is cut off before the comparison: "/metrics?x=1" becomes "/metrics". Without a '?',
  // find() gives npos and the whole target stays.
  std::string_view target(request.target().data(), request.target().size());
  target = target.substr(0, target.find('?'));
  // The method is tested before the path, so a POST to an unknown path gets 405, not 404.
  if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Only GET /metrics is served here.\n";
  } else if (target != "/metrics") {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Only GET /metrics is served here.\n";
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, kPrometheusContentType);
    response.body() = render();
  }
  // Needs the version set above, since HTTP/1.0 and 1.1 state keep-alive differently.
  // prepare_payload() derives Content-Length from the body, so it must follow the last change to
  // it.
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

}  // namespace

struct MetricsListener::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& executor) : executor(executor) {}
  // Matters when open() fails after bind: no stop() runs then, and the State's end is what removes
  // the path. After a stop() there is nothing left to remove.
  ~State() { remove_made_path(); }

  asio::any_io_executor executor;
  // A successful open() fills exactly one of the two acceptors; start() chooses the protocol by
  // testing this one.
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<local::acceptor> local_acceptor;
  std::string where;
  // A Unix socket's path this process made, and which file it was.
  std::optional<std::string> made_path;
  dev_t made_device = 0;
  ino_t made_inode = 0;
  bool stopped = false;
  // How to close each connection being served, by its number.
  std::uint64_t next_connection = 0;
  // The size is also the count held against kMaxConnections. Each function refers to a stream
  // inside a serve() frame, so an entry must go before that stream does.
  std::map<std::uint64_t, std::function<void()>> connections;

  template <typename Protocol>
  asio::awaitable<void> accept(typename Protocol::acceptor& acceptor, Render render) {
    // The frame itself has only a bare this; self keeps the State alive across the waits below.
    auto self = shared_from_this();
    asio::steady_timer pause(executor);
    while (!stopped) {
      auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
      // Tested before the error, because stop() closes the acceptor and the wait then ends with an
      // error that is neither to be logged nor retried.
      if (stopped) co_return;
      if (error) {
        log::debug(log::kMain, "The metrics endpoint could not accept a connection: {}", error_text(error));
        // Without the wait, a failure that lasts would make this loop spin and starve the event
        // loop.
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      // With 16 entries in the map, the next client is accepted and then closed without an HTTP
      // answer.
      if (connections.size() >= kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(executor, serve<Protocol>(std::move(socket), render, next_connection++), asio::detached);
    }
  }

  template <typename Protocol>
  asio::awaitable<void> serve(typename Protocol::socket socket, Render render, std::uint64_t id) {
    auto self = shared_from_this();
    beast::basic_stream<Protocol> stream(std::move(socket));
    auto close = [&stream] {
      boost::system::error_code ignored;
      stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
      stream.socket().close(ignored);
    };
    connections.emplace(id, close);
    // Erases the map entry on every way out of the coroutine. Declared after stream and self, it
    // is destroyed before them, so stop() cannot find a function whose stream is gone.
    struct Leave {
      State& state;
      std::uint64_t id;
      ~Leave() { state.connections.erase(id); }
    } leave{*this, id};
    // Outlives the single request: bytes read past the end of one are the start of the next. The
    // parser is new each time round, as it handles one message only.
    beast::flat_buffer buffer(kMaxHead);
    while (!stopped) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kMaxHead);
      parser.body_limit(0);
      // The limit stays in force until it is set again, so each read and write sets its own. Here
      // it also bounds how long a kept-alive connection may sit idle.
      stream.expires_after(kIoLimit);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      if (stopped) co_return;
      if (read_error) {
        // At end_of_stream the peer has finished sending, and on a timeout the stream has already
        // closed its socket, so neither gets an answer.
        if (read_error != http::error::end_of_stream && read_error != beast::error::timeout) {
          // A request the parser refused (too long a head, a body, not
          // HTTP): answered, then the connection ends.
          http::response<http::string_body> refused{http::status::bad_request, 11};
          refused.set(http::field::content_type, "text/plain; charset=utf-8");
          refused.body() = "Only GET /metrics is served here.\n";
          // After a failed parse it is unknown where a next request would begin, so the connection
          // cannot be reused.
          refused.keep_alive(false);
          refused.prepare_payload();
          stream.expires_after(kIoLimit);
          (void)co_await http::async_write(stream, refused, kNoThrow);
        }
        break;
      }
      auto response = answer(parser.get(), render);
      stream.expires_after(kIoLimit);
      auto [write_error, written] = co_await http::async_write(stream, response, kNoThrow);
      if (write_error || !response.keep_alive()) break;
    }
    // If stopped is set, stop() has already called this close through the map.
    if (!stopped) close();
  }

  void stop() {
    if (stopped) return;
    // Set before the closes: each makes a pending operation finish with an error, and the resumed
    // coroutine looks at this flag first.
    stopped = true;
    boost::system::error_code ignored;
    if (tcp_acceptor) tcp_acceptor->close(ignored);
    if (local_acceptor) local_acceptor->close(ignored);
    // A connection's end erases it; its close only ends what it waits for.
    for (auto& [id, close] : connections) close();
    remove_made_path();
  }

  void remove_made_path() {
    if (!made_path) return;
    struct stat status{};
    // The device and inode must match as well as the name: if another process has since put its
    // own socket at the path, that one stays. lstat() looks at the entry itself, not at what a
    // symbolic link points to.
    if (::lstat(made_path->c_str(), &status) == 0 && status.st_dev == made_device && status.st_ino == made_inode) {
      ::unlink(made_path->c_str());
    }
    made_path.reset();
  }
};

namespace {

std::string listen_error(const config::Settings::MetricsListen& where, const std::string& why) {
  return fmt::format("Cannot serve metrics at {} (metrics_listen): {}", where.text, why);
}

// A path that holds a socket nobody accepts on is what an earlier process
// left; one somebody accepts on is another's, and anything that is not a
// socket is no business of ours.
std::expected<void, std::string> clear_left_over_socket(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) {
    // Nothing at the path is the ordinary case, and bind() will create the socket.
    if (errno == ENOENT) return {};
    return std::unexpected(std::strerror(errno));
  }
  if (!S_ISSOCK(status.st_mode)) return std::unexpected(fmt::format("{} exists and is not a socket", path));
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::unexpected(std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved at once, since close() may overwrite errno.
  const int connect_errno = errno;
  ::close(probe);
  if (connected == 0) return std::unexpected(std::strerror(EADDRINUSE));
  // Only a refused connection shows that nobody listens. Any other failure, such as a lack of
  // permission, counts as in use, so the file is not removed.
  if (connect_errno != ECONNREFUSED) return std::unexpected(std::strerror(EADDRINUSE));
  // ENOENT here means that someone else removed it first, which serves as well.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::strerror(errno));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<MetricsListener>, std::string> MetricsListener::open(
    const asio::any_io_executor& executor, const config::Settings::MetricsListen& where) {
  auto state = std::make_shared<State>(executor);
  // Carried through the steps below: each runs only if those before it succeeded, so the check
  // after listen() reports the first failure.
  boost::system::error_code error;
  if (where.kind == config::Settings::MetricsListen::Kind::Tcp) {
    const auto address = asio::ip::make_address(where.address, error);
    if (error) return std::unexpected(listen_error(where, error_text(error)));
    const tcp::endpoint endpoint(address, where.port);
    auto& acceptor = state->tcp_acceptor.emplace(executor);
    acceptor.open(endpoint.protocol(), error);
    // Reusing the address only passes over connections of an earlier
    // process still closing; a socket listening there is still refused.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    // Keeps an IPv6 socket from also taking IPv4 connections: "::" then covers IPv6 alone,
    // whatever the system's default.
    if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(listen_error(where, error_text(error)));
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    const std::string shown = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                      : bound.address().to_string();
    state->where = fmt::format("{}:{}", shown, bound.port());
  } else {
    // Must come before bind(), which fails on an existing path even when the socket there is dead.
    if (auto cleared = clear_left_over_socket(where.path); !cleared) {
      return std::unexpected(listen_error(where, cleared.error()));
    }
    auto& acceptor = state->local_acceptor.emplace(executor);
    const local::endpoint endpoint(where.path);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    struct stat status{};
    // Recorded between bind(), which creates the file, and listen(), so that a failing listen()
    // still leaves the State able to remove it.
    if (!error && ::lstat(where.path.c_str(), &status) == 0) {
      state->made_path = where.path;
      state->made_device = status.st_dev;
      state->made_inode = status.st_ino;
    }
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(listen_error(where, error_text(error)));
    state->where = where.path;
  }
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(state)));
}

MetricsListener::~MetricsListener() { stop(); }

const std::string& MetricsListener::where() const { return state_->where; }

void MetricsListener::start(Render render) {
  auto& state = *state_;
  if (state.stopped) return;
  if (state.tcp_acceptor) {
    asio::co_spawn(state.executor, state.accept<tcp>(*state.tcp_acceptor, std::move(render)), asio::detached);
  } else {
    asio::co_spawn(state.executor, state.accept<local>(*state.local_acceptor, std::move(render)), asio::detached);
  }
}

void MetricsListener::stop() { state_->stop(); }

}  // namespace dravik::statistics
