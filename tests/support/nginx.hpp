// A real nginx for tests, serving a directory as a JSON autoindex on
// 127.0.0.1, plus the small loopback helpers the fixtures share.
//
//   Nginx nginx(NginxOptions{.root = tree.path()});
//   HTTP http(nginx.url(), ...);             // "http://127.0.0.1:PORT"
//   ... requests ...
//   auto log = nginx.access_log();           // what the server saw, in order
//
// nginx runs as one process (master_process off, daemon off; benchmarks may
// ask for worker processes) with its pid file, logs and temporary paths in a
// private directory, so parallel tests
// never meet; the constructor returns once the port accepts connections and
// the destructor kills it and removes the directory. Every request is logged
// with its method, the request target exactly as sent ($request_uri), the
// status and a few request headers (Range, Authorization: test-only).
// access_log() first makes nginx handle one request of its own, so every
// request whose answer a test has already received is in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace dravik::testing {

// TLS for the server: a PEM certificate (chain) and its key.
struct NginxTls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A self-signed certificate for the names given ("DNS:localhost,IP:..."),
// made with openssl as DIR/STEM.pem and DIR/STEM.key; throws
// std::runtime_error when openssl fails.
NginxTls make_certificate(const std::filesystem::path& dir, const std::string& stem, const std::string& names);

struct NginxOptions {
  std::filesystem::path root{};  // served at "/", listed with autoindex_format json
  // HTTP Basic for the whole server: user name and password.
  std::optional<std::pair<std::string, std::string>> basic_auth{};
  // Inserted verbatim into the server block (locations, return, ...).
  std::string extra_server_config{};
  // Serve https on port() (url() then begins "https://"). The fixture's own
  // requests go to a second, plain port of the same server.
  std::optional<NginxTls> tls{};
  // 0: one process that serves (master_process off), enough for tests;
  // N: a master and N worker processes, for benchmarks.
  int worker_processes = 0;
};

// One access-log line. Header fields are empty when the request had none.
struct AccessLogEntry {
  std::string method;
  std::string uri;  // as sent, e.g. "//docs/a%20b.txt"
  int status = 0;
  std::string range;
  std::string authorization;
  std::string user_agent;
  std::string accept;
  std::string accept_encoding;
  std::string host;
  std::string protocol;     // "HTTP/1.1"
  std::string server_name;  // the TLS SNI name, if any
  std::string alpn;         // the TLS application protocol agreed, if any
};

class Nginx {
 public:
  // Throws std::runtime_error when nginx does not come up.
  explicit Nginx(NginxOptions options);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT" ("https://" with tls), no trailing "/"

  // Stops the server (connections are refused afterwards); start() brings it
  // back on the same port. Both wait until the change has taken effect.
  void stop();
  void start();
  bool running() const { return process_ != nullptr; }

  std::vector<AccessLogEntry> access_log() const;
  void clear_access_log();
  std::string error_log() const;

 private:
  void write_config() const;
  bool try_start();

  NginxOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;  // plain HTTP; port_ unless tls
  std::unique_ptr<BackgroundProcess> process_;
};

// A port on 127.0.0.1 that nobody listened on a moment ago.
std::uint16_t free_loopback_port();

// True once 127.0.0.1:port accepts a connection, false after the timeout.
bool wait_for_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout);

struct LoopbackResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One GET on its own connection ("Connection: close"), read to its end;
// nullopt when it cannot connect or the answer does not come in time.
std::optional<LoopbackResponse> loopback_get(std::uint16_t port, std::string_view target,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace dravik::testing
