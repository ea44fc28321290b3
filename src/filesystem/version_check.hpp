// Whether a range answer is still of the version a file was opened at.
// Pure, so that every kind of answer can be checked on its own.
//
// The answer's complete length (Content-Range of a 206 or 416, the
// Content-Length or whole body of a 200) must be the version's size, and
// its Last-Modified, when it has one, the one of the version's first
// answer. A 416, or a body that ends before the window while the version
// goes on, is a file grown shorter. No extra request is ever needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/http.hpp"

namespace dravik::filesystem {

struct OpenedVersion {
  std::uint64_t size = 0;
  std::optional<std::string> last_modified;  // none until a first answer carried one
};

// What the answer shows of the file now.
struct VersionChange {
  std::uint64_t size = 0;  // the answer's complete length, or the best bound it gives
  std::optional<std::string> last_modified;
  bool size_changed = false;
  bool time_changed = false;
};

std::optional<VersionChange> version_change(const OpenedVersion& opened, const client::RangeAnswer& answer,
                                            std::uint64_t offset, std::uint64_t size);

}  // namespace dravik::filesystem
