// The mount point's checks, made before the server is asked anything: it
// must be a directory, and not a mount point already (a second mount would
// be stacked on the first without a word). A directory that holds
// something is mounted on all the same, with a warning, as mount(8) does.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "runtime/exit_status.hpp"

namespace dravik {

// Taken exactly as written: a relative path is relative to the current
// directory, and symbolic links are followed.
std::expected<void, StartupError> check_mountpoint(const std::filesystem::path& mountpoint);

// Whether /proc/self/mountinfo lists the path (absolute, normalised) as a
// mount point; nothing when the table cannot be read.
std::optional<bool> is_listed_mount_point(const std::filesystem::path& path);

}  // namespace dravik
