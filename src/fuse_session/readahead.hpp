// The readahead of a mount: the kernel keeps it per backing device, in
// /sys/class/bdi/MAJOR:MINOR/read_ahead_kb, and the device numbers of a
// mount are found in /proc/self/mountinfo, so neither step touches the
// mount itself (which could not answer before serving starts).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::fuse {

// "MAJOR:MINOR" of the newest FUSE mount at `mountpoint` (an absolute,
// canonical path) in a mountinfo text, if there is one.
std::optional<std::string> fuse_mount_device(std::string_view mountinfo, const std::filesystem::path& mountpoint);

// Writes `kb` to the readahead of the FUSE mount at `mountpoint`; the error
// says why it could not.
std::expected<void, std::string> set_mount_readahead(const std::filesystem::path& mountpoint, std::uint64_t kb);

}  // namespace dravik::fuse
