// The listing document: the JSON array a server publishes for a directory,
// one RemoteEntry per element, and the reader that turns a body into
// entries (all or nothing); then the names a directory takes from it, as
// ListedEntry: typed, with their times read, so that nothing past the
// client knows how the document spells a kind or a date.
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

// One element of the document that names a file or a directory: its kind
// as a type, its size and its modification time read. Elements of any
// other type (or none) name nothing the tree can show and are left out.
struct ListedEntry {
  enum class Kind : std::uint8_t { File, Directory };

  // None when the element had no name: the tree says so and skips it, as
  // it skips names it cannot show.
  std::optional<std::string> name;
  Kind kind = Kind::File;
  std::uint64_t size = 0;  // 0 when the element had none
  // The epoch when the element's time is absent or unparsable.
  std::chrono::system_clock::time_point mtime;

  friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

// "file" or "directory", as the document writes the kind.
std::string_view kind_name(ListedEntry::Kind kind);

// The entries of a document that name files and directories, in document
// order. The document's names move into them; the rest of it is freed as
// it is read.
std::vector<ListedEntry> listed_entries(std::vector<RemoteEntry> document);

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
