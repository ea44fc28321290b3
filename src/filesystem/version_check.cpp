#include "filesystem/version_check.hpp"

namespace dravik::filesystem {

std::optional<VersionChange> version_change(const OpenedVersion& opened, const client::RangeAnswer& answer,
                                            std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return std::nullopt;  // nothing was asked
  VersionChange change;
  change.size = opened.size;
  change.last_modified = answer.stamp.last_modified;
  change.etag = answer.stamp.etag;
  if (answer.refused) {
    change.refused = true;
    return change;
  }
  if (answer.stamp.complete_length) {
    change.size = *answer.stamp.complete_length;
    change.size_changed = *answer.stamp.complete_length != opened.size;
  }
  if (answer.past_end) {
    // Nothing at the offset: where the version has bytes, the file is now
    // at most that long.
    if (offset < opened.size) {
      change.size_changed = true;
      if (!answer.stamp.complete_length) change.size = offset;
    }
  } else if (!change.size_changed) {
    const std::uint64_t end = offset + answer.size;
    if (end > opened.size) {
      // Bytes where the version has none: the file is longer now (an
      // answer that states no length shows it only so).
      change.size_changed = true;
      change.size = end;
    } else if (answer.size < size && end < opened.size && !answer.stamp.complete_length) {
      // A body short of the window ends the file there; the version goes on.
      change.size_changed = true;
      change.size = end;
    }
  }
  if (!answer.past_end && opened.stamp) {
    change.time_changed = opened.stamp->last_modified != answer.stamp.last_modified;
    change.etag_changed = opened.stamp->etag != answer.stamp.etag;
  }
  if (!change.size_changed && !change.time_changed && !change.etag_changed) return std::nullopt;
  return change;
}

}  // namespace dravik::filesystem
