// Whether a range answer is still of the version a file node stands for.
// Pure, so that every kind of answer can be checked on its own.
//
// The answer's complete length must be the listed size. A past-the-end
// answer where the version has bytes, a body that ends before the window
// while the version goes on, or bytes past the version's end, are a file
// of another size, whatever the answer states. A data answer must carry
// the validators (Last-Modified, ETag) the version's first answer carried,
// and a refused condition (412) is another version. No extra request is
// ever needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/http.hpp"

namespace dravik::filesystem {

struct OpenedVersion {
  std::uint64_t size = 0;
  // The validators of the version's first data answer; none until one came.
  const client::VersionStamp* stamp = nullptr;
};

// What the answer shows of the file now.
struct VersionChange {
  std::uint64_t size = 0;  // the answer's complete length, or the best bound it gives
  std::optional<std::chrono::system_clock::time_point> last_modified;
  std::optional<std::string> etag;
  bool size_changed = false;
  bool time_changed = false;  // Last-Modified differs, or one of the two answers has none
  bool etag_changed = false;  // likewise for the ETag
  bool refused = false;       // the server refused the version asked for
};

std::optional<VersionChange> version_change(const OpenedVersion& opened, const client::RangeAnswer& answer,
                                            std::uint64_t offset, std::uint64_t size);

}  // namespace dravik::filesystem
