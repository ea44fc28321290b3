// The listing document: the JSON array a server publishes for a directory,
// one RemoteEntry per element, and the reader that turns a body into
// entries (all or nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::client {

struct RemoteEntry {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> mtime;
  std::optional<std::uint64_t> size;

  // The modification time; the epoch when `mtime` is absent or unparsable.
  std::chrono::system_clock::time_point parse_rfc2822() const;

  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

// An RFC 2822 date-time (with the obsolete forms) as a point in time, or
// nothing when the text does not parse. Instants before the epoch are
// negative; a second of 60 is the first second of the next minute.
std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text);

// A rejected document: the fault and where it was found
// ("invalid type: map, expected a sequence at line 1 column 1"). Lines and
// columns count from 1; a column counts bytes, not characters.
struct DecodeError {
  std::string message;
};

// Reads a whole listing body: every element becomes one entry, in document
// order, or the first fault rejects the document and no entry is returned.
std::expected<std::vector<RemoteEntry>, DecodeError> parse_listing(std::string_view body);

}  // namespace dravik::client
