#include "filesystem/version_check.hpp"

namespace dravik::filesystem {

std::optional<VersionChange> version_change(const OpenedVersion& opened, const client::RangeAnswer& answer,
                                            std::uint64_t offset, std::uint64_t size) {
  if (answer.status == 0) return std::nullopt;  // nothing was asked
  VersionChange change;
  change.size = opened.size;
  change.last_modified = answer.last_modified;
  if (answer.complete_length) {
    change.size = *answer.complete_length;
    change.size_changed = *answer.complete_length != opened.size;
  }
  if (answer.status == 416) {
    // Nothing at the offset: where the version has bytes, the file is now
    // at most that long.
    if (offset < opened.size) {
      change.size_changed = true;
      if (!answer.complete_length) change.size = offset;
    }
  } else if (!change.size_changed && answer.bytes.size() < size) {
    // A body short of the window ends the file there; the version goes on.
    const std::uint64_t end = offset + answer.bytes.size();
    if (end < opened.size && !answer.complete_length) {
      change.size_changed = true;
      change.size = end;
    }
  }
  if (opened.last_modified && answer.last_modified && *opened.last_modified != *answer.last_modified) {
    change.time_changed = true;
  }
  if (!change.size_changed && !change.time_changed) return std::nullopt;
  return change;
}

}  // namespace dravik::filesystem
