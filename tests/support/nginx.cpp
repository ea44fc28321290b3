/*
 * Runs a private nginx on loopback ports from a generated configuration and turns its access log
 * into structured entries. The constructor picks ports, and try_start writes the configuration,
 * launches the process and polls a sync location until it answers; start goes the same way but
 * keeps the ports, so the URL stays valid across a stop. The sync location serves twice: as the
 * readiness probe, and as the later request that shows earlier answers have been logged. The
 * columns written by the configuration and the indexes read by access_log must change together.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace dravik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";
// Its location switches off logging and authentication, so probes leave no entries in the access
// log and need no credentials.
constexpr std::string_view kSyncTarget = "/__dravik_log_sync";

// Owns one descriptor and closes it once, which is why copying is deleted. If socket() failed,
// fd() is -1 and the calls made with it fail in turn. SOCK_CLOEXEC keeps the descriptor out of the
// processes the tests start.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool connect_to(const Socket& socket, std::uint16_t port) {
  sockaddr_in address = loopback(port);
  return ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// nginx writes a variable's bytes outside printable ASCII, and '"' and '\',
// as \xHH; an empty value as "-".
std::string unescape(std::string_view field) {
  // A value that really was a single dash is logged the same way and also reads as empty.
  if (field == "-") return {};
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // For example, \x22 is hexadecimal 22, or 34, a double quote. A backslash without x and two
    // hex digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(field[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(field[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(field.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  // Empty fields are kept: a line with n tabs gives n + 1 fields, and an empty line gives one
  // empty field. The views point into the caller's line, which must outlive them. Tabs inside a
  // value cannot split it, since nginx logs them as \x09.
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

}  // namespace

std::uint16_t free_loopback_port() {
  Socket socket;
  // Port 0 lets the kernel choose a free port; getsockname then reads the choice back. The socket
  // closes on return, which leaves the port open for nginx to bind.
  sockaddr_in address = loopback(0);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool wait_for_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each attempt, because the state of one whose connect failed is unspecified.
    Socket socket;
    if (connect_to(socket, port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<LoopbackResponse> loopback_get(std::uint16_t port, std::string_view target,
                                             std::chrono::milliseconds timeout) {
  Socket socket;
  if (!connect_to(socket, port)) return std::nullopt;
  // Connection: close makes the server end the connection after its answer, so the read loop can
  // take end of stream as the end of the body.
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port);
  for (std::size_t sent = 0; sent < request.size();) {
    // A send may take just part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error return instead of a SIGPIPE that would kill the test.
    ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed in every round, so the timeout bounds the whole reading and not each receive.
    // Less than a millisecond left is cut to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{socket.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  auto end_of_head = answer.find("\r\n\r\n");
  // A status line such as "HTTP/1.1 200" needs 12 characters; the status starts at index 9, and
  // atoi stops at the space after it.
  if (end_of_head == std::string::npos || answer.size() < 12) return std::nullopt;
  LoopbackResponse response;
  response.head = answer.substr(0, end_of_head);
  response.body = answer.substr(end_of_head + 4);
  response.status = std::atoi(answer.c_str() + 9);
  // Bodies of the fixtures' own answers are never chunked, except by
  // Python's server, which never chunks: the rest is the body as is.
  return response;
}

NginxTls make_certificate(const std::filesystem::path& dir, const std::string& stem, const std::string& names) {
  NginxTls tls{dir / (stem + ".pem"), dir / (stem + ".key")};
  // names is passed on as the subjectAltName value, so it must be in openssl's form, such as
  // DNS:localhost. With -nodes the key is not encrypted, and nginx can load it without a
  // passphrase.
  auto made = run_process({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                    "/CN=dravik test", "-addext", "subjectAltName=" + names, "-keyout",
                                    tls.key.string(), "-out", tls.certificate.string()},
                           .timeout = std::chrono::seconds(60)});
  if (made.exit_status != 0) throw std::runtime_error("openssl could not make a certificate: " + made.err);
  return tls;
}

Nginx::Nginx(NginxOptions options) : options_(std::move(options)) {
  fs::create_directories(dir_.path() / "logs");
  fs::create_directories(dir_.path() / "tmp");
  if (options_.basic_auth) {
    // nginx takes a {PLAIN} scheme in its password files.
    write_file(dir_.path() / "htpasswd", options_.basic_auth->first + ":{PLAIN}" + options_.basic_auth->second + "\n");
  }
  // A port picked now may be taken before nginx binds it: try again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    port_ = free_loopback_port();
    // loopback_get speaks plain HTTP, so under TLS the probes need a plain port of their own;
    // otherwise both are the same. The loop is there because free_loopback_port does not keep its
    // port reserved and may return the same number twice.
    control_port_ = port_;
    while (options_.tls && control_port_ == port_) control_port_ = free_loopback_port();
    if (try_start()) return;
  }
  throw std::runtime_error("nginx did not start: " + error_log());
}

Nginx::~Nginx() { stop(); }

std::string Nginx::url() const { return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_); }

void Nginx::write_config() const {
  const fs::path& d = dir_.path();
  std::string auth;
  if (options_.basic_auth) auth = fmt::format("    auth_basic \"dravik tests\";\n    auth_basic_user_file {};\n", (d / "htpasswd").string());
  // Started as root, nginx would give its workers an unprivileged user, which may be unable to
  // read the test's directories.
  std::string user = ::geteuid() == 0 ? "user root;\n" : "";
  std::string listen;
  if (options_.tls) {
    listen = fmt::format(
        "    listen 127.0.0.1:{} ssl;\n    listen 127.0.0.1:{};\n    ssl_certificate {};\n    ssl_certificate_key {};\n",
        port_, control_port_, options_.tls->certificate.string(), options_.tls->key.string());
  } else {
    listen = fmt::format("    listen 127.0.0.1:{};\n", port_);
  }
  // By default a single process does all the work; a positive worker_processes brings back the
  // master with that many workers.
  std::string processes = "master_process off;\n";
  if (options_.worker_processes > 0) processes = fmt::format("worker_processes {};\n", options_.worker_processes);
  // Doubled braces come out as literal ones, and single braces name the arguments below. The raw
  // string leaves \t as two characters, which nginx itself reads as a tab. The twelve log_format
  // columns are read by position in access_log. The extra lines land inside the server block, and
  // their own braces need no doubling, as fmt does not parse its arguments.
  std::string config = fmt::format(
      R"(# Generated for one test.
{user}{processes}daemon off;
pid {dir}/nginx.pid;
error_log {dir}/logs/error.log info;
events {{
  worker_connections 4096;
}}
http {{
  default_type application/octet-stream;
  types {{
    text/html html;
    text/plain txt;
    application/json json;
  }}
  log_format dravik_tests "$request_method\t$request_uri\t$status\t$http_range\t$http_authorization\t$http_user_agent\t$http_accept\t$http_accept_encoding\t$http_host\t$server_protocol\t$ssl_server_name\t$ssl_alpn_protocol";
  access_log {dir}/logs/access.log dravik_tests;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  keepalive_requests 100000;
  # As Debian's and Ubuntu's nginx.conf ship it: answers are corked, and
  # the last segment of each waits for the client's acknowledgement.
  sendfile on;
  tcp_nopush on;
  server {{
{listen}    server_name localhost;
    root {root};
    autoindex on;
    autoindex_format json;
{auth}    location = {sync} {{
      access_log off;
      auth_basic off;
      return 204;
    }}
{extra}
  }}
}}
)",
      fmt::arg("listen", listen), fmt::arg("user", user), fmt::arg("processes", processes),
      fmt::arg("dir", d.string()), fmt::arg("port", port_),
      fmt::arg("root", options_.root.string()), fmt::arg("auth", auth), fmt::arg("sync", kSyncTarget),
      fmt::arg("extra", options_.extra_server_config));
  write_file(d / "nginx.conf", config);
}

bool Nginx::try_start() {
  // Written anew for each attempt, since the constructor may have picked other ports.
  write_config();
  const fs::path& d = dir_.path();
  // The configuration says daemon off, so nginx stays in the foreground and this object tracks the
  // server itself. With -e, errors met before the configuration is read also reach the file that
  // error_log() returns.
  process_ = std::make_unique<BackgroundProcess>(ProcessOptions{
      .argv = {kNginx, "-p", d.string(), "-e", (d / "logs" / "error.log").string(), "-c", (d / "nginx.conf").string()}});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_->wait_for(0ms)) break;  // ended: the port was taken, or a bad configuration
    if (loopback_get(control_port_, kSyncTarget, 2s)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Clears away a process that never answered, so that the next attempt, or start(), begins with
  // none.
  process_.reset();
  return false;
}

void Nginx::stop() {
  // Makes a second stop harmless, as when the destructor follows an explicit call.
  if (!process_) return;
  process_->send_signal(SIGTERM);
  if (!process_->wait_for(10s)) process_->send_signal(SIGKILL);
  process_.reset();  // kills and reaps whatever is left
}

void Nginx::start() {
  if (process_) return;
  // The port was ours; someone else may hold it for a moment.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Bounds when an attempt may begin, not the total: try_start can itself take 10 seconds or more,
  // so one begun just before the deadline runs past it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (try_start()) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("nginx did not restart: " + error_log());
}

std::vector<AccessLogEntry> Nginx::access_log() const {
  // nginx logs a request when it has written its last byte, in the same
  // turn of its event loop; once it has answered a later request, every
  // answer a test has received is in the file.
  if (process_) loopback_get(control_port_, kSyncTarget, 5s);
  std::vector<AccessLogEntry> entries;
  std::ifstream file(dir_.path() / "logs" / "access.log");
  std::string line;
  while (std::getline(file, line)) {
    auto fields = split_tabs(line);
    // Skips a line without all twelve columns, such as one not yet written in full, so the indexes
    // below stay in range.
    if (fields.size() < 12) continue;
    AccessLogEntry entry;
    // Unescaping comes after the split; done before it, a decoded tab would look like a column
    // separator.
    entry.method = unescape(fields[0]);
    entry.uri = unescape(fields[1]);
    entry.status = std::atoi(std::string(fields[2]).c_str());
    entry.range = unescape(fields[3]);
    entry.authorization = unescape(fields[4]);
    entry.user_agent = unescape(fields[5]);
    entry.accept = unescape(fields[6]);
    entry.accept_encoding = unescape(fields[7]);
    entry.host = unescape(fields[8]);
    entry.protocol = unescape(fields[9]);
    entry.server_name = unescape(fields[10]);
    entry.alpn = unescape(fields[11]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

void Nginx::clear_access_log() {
  // Requests already answered must reach the file before it is cut, or their lines would turn up
  // after the clearing.
  if (process_) loopback_get(control_port_, kSyncTarget, 5s);
  // nginx appends (O_APPEND), so truncating in place is safe.
  std::error_code ignored;
  // An error, such as a log file that does not exist yet, leaves nothing to clear and is dropped.
  fs::resize_file(dir_.path() / "logs" / "access.log", 0, ignored);
}

std::string Nginx::error_log() const {
  // A file that cannot be opened gives an empty string, so the exceptions that quote this log can
  // still be built.
  std::ifstream file(dir_.path() / "logs" / "error.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace dravik::testing
