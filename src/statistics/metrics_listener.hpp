// The metrics endpoint: GET /metrics answered with the statistics in the
// Prometheus text format, over HTTP/1.1 (Boost.Beast) at the address and
// port, or the Unix socket, that metrics_listen names.
//
// It runs on the event loop it is opened on (the mount's first lane), as a
// few coroutines that never block it: rendering the text sums the lanes'
// counters, which takes microseconds. It is outside input, so it is kept
// small: it binds only where it is told, answers GET /metrics and nothing
// else (404 for another path, 405 for another method), takes a request
// head of at most 8 KiB and no body, gives each read and write 10 s, and
// serves at most 16 connections at once; a connection past that is closed
// at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "config/settings.hpp"

namespace dravik::statistics {

class MetricsListener {
 public:
  // The exposition's text, made when a scrape asks for it.
  using Render = std::function<std::string()>;

  // Binds and listens now, on the executor's event loop; the error says
  // why it cannot ("Address already in use"). A Unix socket's path that
  // another process listens on is in use; one that is left over from a
  // process that ended (nobody accepts on it) is replaced; anything else
  // at the path is left alone and refused.
  static std::expected<std::unique_ptr<MetricsListener>, std::string> open(
      const boost::asio::any_io_executor& executor, const config::Settings::MetricsListen& where);

  // Stops, and removes a Unix socket's path it made. On the event loop.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Where it listens, as a log line shows it: "127.0.0.1:9100" (with the
  // port the system picked for port 0), "[::1]:9100", or the path.
  const std::string& where() const;

  // Accepts and answers from now on, until stop(). On the event loop.
  void start(Render render);
  // Closes the listening socket and every connection. On the event loop.
  void stop();

 private:
  struct State;
  explicit MetricsListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dravik::statistics
