#include "main/mountpoint_check.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"

namespace dravik {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotDirectory = "The mountpoint must be a directory";

std::unexpected<StartupError> refused(std::string message, std::optional<std::string> detail = std::nullopt) {
  return std::unexpected(StartupError{ExitStatus::MountpointNotDirectory, StartupError::Output::Record, log::kMain,
                                      std::move(message), std::move(detail)});
}

// mountinfo writes space, tab, line feed and backslash in a path as octal
// escapes (\040 and so on).
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i >= 4) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Something other than "." and ".." in the directory; false when it cannot
// be read (that is for the mount to find out).
bool holds_entries(const fs::path& path) {
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(directory);
  return found;
}

}  // namespace

std::optional<bool> is_listed_mount_point(const fs::path& path) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  std::string line;
  while (std::getline(table, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...
    std::size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const std::size_t end = line.find(' ', start);
    if (unescape_mount_field(std::string_view(line).substr(start, end - start)) == path.string()) return true;
  }
  return false;
}

std::expected<void, StartupError> check_mountpoint(const fs::path& mountpoint) {
  const std::string shown = log::quoted(mountpoint.string());
  const auto already_mounted = [&] {
    return refused(fmt::format("{} is already a mount point; unmount it first", shown));
  };
  std::error_code error;
  fs::path absolute = fs::absolute(mountpoint, error).lexically_normal();
  if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();  // "/mnt/" -> "/mnt"
  fs::path resolved = fs::canonical(absolute, error);
  if (error) resolved = absolute;
  // Asked first: a mount whose server process is gone cannot even be
  // examined, and is still a mount point.
  const std::optional<bool> listed = is_listed_mount_point(resolved);
  if (listed.value_or(false)) return already_mounted();

  struct stat status {};
  if (::stat(mountpoint.c_str(), &status) != 0) {
    const int cause = errno;
    if (cause == ENOENT) return refused(kNotDirectory, fmt::format("The mount point {} does not exist", shown));
    return refused(kNotDirectory, fmt::format("The mount point {} cannot be examined: {}", shown, std::strerror(cause)));
  }
  if (!S_ISDIR(status.st_mode)) {
    return refused(kNotDirectory, fmt::format("The mount point {} is not a directory", shown));
  }
  // Without the table, a directory on another device than its parent is
  // taken for a mount point. Only then: a btrfs subvolume has a device
  // number of its own without being mounted.
  struct stat parent {};
  if (!listed && resolved.has_relative_path() && ::stat(resolved.parent_path().c_str(), &parent) == 0 &&
      parent.st_dev != status.st_dev) {
    return already_mounted();
  }
  if (holds_entries(mountpoint)) {
    log::warn(log::kMain, "The mount point {} is not empty: what it holds is hidden while dravik is mounted on it",
              shown);
  }
  return {};
}

}  // namespace dravik
