// What tells one version of a file from another, as a range answer states
// it, and how a request asks the server for that version only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dravik::client {

// What an answer says of the version of the file it came from, as far as
// the client is set to tell versions apart (version_check): its complete
// length, its Last-Modified (whole seconds) and its ETag (as sent, "W/"
// and quotes included).
struct VersionStamp {
  std::optional<std::uint64_t> complete_length = std::nullopt;
  std::optional<std::chrono::system_clock::time_point> last_modified = std::nullopt;
  std::optional<std::string> etag = std::nullopt;

  // Neither Last-Modified nor ETag: nothing but the length can tell.
  bool has_validators() const { return last_modified || etag; }
  friend bool operator==(const VersionStamp&, const VersionStamp&) = default;
};

// The largest length a file can have: the kernel's offsets and sizes are
// signed 64-bit.
inline constexpr std::uint64_t kMaxFileLength = 0x7fffffffffffffff;

// An HTTP date (IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::chrono::system_clock::time_point when);

// The header line that holds the server to the stamp's version: If-Match
// with a strong ETag, else If-Unmodified-Since with Last-Modified; empty
// when the stamp has neither.
std::string condition_for(const VersionStamp& stamp);

}  // namespace dravik::client
