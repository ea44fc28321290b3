/*
 * Runs a Python HTTP server as a child process from a JSON scenario, and makes texts and bodies
 * for tests. The constructor writes the scenario, starts the process and learns the port from its
 * output; the calls that steer or question the server then use that port, through paths that begin
 * with /__. The body makers compute each byte from its offset, and for records the version too,
 * which lets versions_in tell what a range was put together from.
 */
#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <rapidjson/document.h>

#include "support/nginx.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

// HTTP header names compare without regard to case. The casts are needed because tolower is
// undefined for a negative char other than EOF.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string text_of(const rapidjson::Value& value) {
  return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

ScriptedServer::ScriptedServer(std::string scenario_json) {
  write_file(dir_.path() / "scenario.json", scenario_json);
  process_ = std::make_unique<BackgroundProcess>(ProcessOptions{
      .argv = {"python3", std::string(DRAVIK_SOURCE_DIR) + "/tests/support/scripted_server.py",
               (dir_.path() / "scenario.json").string()}});
  if (!process_->wait_for_output("\n", 15s)) {
    throw std::runtime_error("the scripted server did not start: " + process_->err_so_far());
  }
  std::string out = process_->out_so_far();
  auto at = out.find("PORT ");
  if (at == std::string::npos) throw std::runtime_error("the scripted server printed no port: " + out);
  // The 5 steps over "PORT ", and atoi stops at the first character that is no digit, so "PORT
  // 8123" gives 8123.
  port_ = static_cast<std::uint16_t>(std::atoi(out.c_str() + at + 5));
  if (!wait_for_loopback_port(port_, 10s)) throw std::runtime_error("the scripted server does not accept connections");
}

ScriptedServer::~ScriptedServer() = default;

std::string ScriptedServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> ScriptedServer::requests() const {
  auto response = loopback_get(port_, "/__requests");
  if (!response || response->status != 200) throw std::runtime_error("the scripted server gave no request log");
  rapidjson::Document document;
  document.Parse(response->body.c_str(), response->body.size());
  if (document.HasParseError() || !document.IsArray()) throw std::runtime_error("bad request log: " + response->body);
  std::vector<RecordedRequest> out;
  for (const auto& item : document.GetArray()) {
    RecordedRequest request;
    request.method = text_of(item["method"]);
    request.target = text_of(item["target"]);
    for (const auto& pair : item["headers"].GetArray()) request.headers.emplace_back(text_of(pair[0]), text_of(pair[1]));
    request.bytes_sent = item["bytes_sent"].GetUint64();
    request.finished = item["finished"].GetBool();
    request.time = item["time"].GetDouble();
    out.push_back(std::move(request));
  }
  return out;
}

std::optional<LoopbackName> loopback_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<LoopbackName> result;
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  char text[INET_ADDRSTRLEN] = {};
  // The top byte alone marks an IPv4 loopback address: 0x7f000101 in host order, shifted right by
  // 24, leaves 127. The first address found decides.
  if ((ntohl(address->sin_addr.s_addr) >> 24) == 127 && ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
    result = LoopbackName{name, text};
  }
  ::freeaddrinfo(found);
  // "localhost" goes direct whatever the proxy variables say.
  if (result && (result->name == "localhost" || result->name.ends_with(".localhost"))) return std::nullopt;
  return result;
}

void ScriptedServer::clear_requests() { loopback_get(port_, "/__clear"); }

void ScriptedServer::set_version(int version) { loopback_get(port_, fmt::format("/__version/{}", version)); }

void ScriptedServer::set_silent(bool silent) { loopback_get(port_, silent ? "/__silent/1" : "/__silent/0"); }

// Reads the log before the clock, so even a zero timeout gets one look. An empty log counts as
// finished, and one that cannot be read throws from requests().
bool ScriptedServer::wait_until_finished(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool all = true;
    for (const auto& request : requests()) all = all && request.finished;
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Each byte follows from its absolute offset, so a range equals the same slice of the whole body.
// Data misplaced by 4096 bytes differs everywhere, as 4096 is 80 modulo 251; a period of 256 would
// hide it.
std::string generated_body(std::uint64_t offset, std::uint64_t size) {
  std::string out;
  out.reserve(size);
  for (std::uint64_t i = 0; i < size; ++i) out.push_back(static_cast<char>((offset + i) % 251));
  return out;
}

}  // namespace dravik::testing

namespace dravik::testing {

namespace {
constexpr std::uint64_t kRecord = 16;

// Twelve hex digits of offset, three digits of version and a line feed make the 16 bytes of
// kRecord. Index 2 at version 7 gives 000000000020007; version 1007 gives the same.
std::string record_at(int version, std::uint64_t index) {
  return fmt::format("{:012x}{:03d}\n", index * kRecord, version % 1000);
}
}  // namespace

std::string records_body(int version, std::uint64_t offset, std::uint64_t size) {
  std::string out;
  out.reserve(size);
  for (std::uint64_t index = offset / kRecord; out.size() < size; ++index) {
    const std::string record = record_at(version, index);
    // Just the first record can start midway: offset 20 with size 20 takes 12 bytes of record 1
    // from its byte 4, then 8 bytes of record 2.
    const std::uint64_t from = out.empty() ? offset % kRecord : 0;
    out.append(record, from, std::min<std::uint64_t>(kRecord - from, size - out.size()));
  }
  return out;
}

// Here offset is where the bytes start in the body. A -1 in the set marks a piece that does not
// fit its position; right offset digits without any of the version add nothing.
std::set<int> versions_in(std::string_view bytes, std::uint64_t offset) {
  std::set<int> versions;
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    const std::uint64_t position = offset + at;
    const std::uint64_t index = position / kRecord;
    const std::uint64_t from = position % kRecord;
    const std::uint64_t length = std::min<std::uint64_t>(kRecord - from, bytes.size() - at);
    const std::string_view piece = bytes.substr(at, length);
    int found = -1;
    if (length == kRecord) {
      const std::string expected = record_at(0, index);
      const bool digits = std::isdigit(static_cast<unsigned char>(piece[12])) &&
                          std::isdigit(static_cast<unsigned char>(piece[13])) &&
                          std::isdigit(static_cast<unsigned char>(piece[14]));
      if (piece.substr(0, 12) == std::string_view(expected).substr(0, 12) && digits && piece[15] == '\n') {
        found = (piece[12] - '0') * 100 + (piece[13] - '0') * 10 + (piece[14] - '0');
      }
      versions.insert(found);
    } else if (from + length > 12) {
      // A partial record at an end that holds some of the version's digits.
      for (int version = 0; version < 1000 && found < 0; ++version) {
        // The lowest version that agrees is reported: a piece cut after the first digit of 123
        // gives 100, so an exact version needs a whole record.
        if (record_at(version, index).compare(from, length, piece) == 0) found = version;
      }
      versions.insert(found);
    } else if (record_at(0, index).compare(from, length, piece) != 0) {
      versions.insert(-1);  // only offset digits, and wrong ones
    }
    at += length;
  }
  return versions;
}

// The raw string keeps its backslashes, so the entry comes out with its quotes already escaped, to
// be set inside a JSON string. The name goes in as given.
std::string file_entry(std::string_view name, std::uint64_t size) {
  return fmt::format(R"({{\"name\": \"{}\", \"type\": \"file\", \"mtime\": \"Tue, 02 Jun 2020 14:05:59 GMT\", )"
                     R"(\"size\": {}}})",
                     name, size);
}

std::string directory_entry(std::string_view name) {
  return fmt::format(R"({{\"name\": \"{}\", \"type\": \"directory\", \"mtime\": \"Tue, 02 Jun 2020 14:05:59 GMT\"}})",
                     name);
}

}  // namespace dravik::testing
