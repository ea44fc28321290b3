/*
 * Sets how far the kernel reads ahead on a FUSE mount by parsing the process's mount table and
 * writing to sysfs. set_mount_readahead loads the table, fuse_mount_device picks the matching line
 * and returns its device numbers, and these form the path of the file to write. The parsing works
 * on text alone and keeps no state. Failures come back as messages.
 */
#include "fuse_session/readahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "fuse_session/unique_fd.hpp"

namespace dravik::fuse {
namespace {

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view field) {
  // Turns \040 into 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
  // is copied unchanged.
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The views point into the caller's line, so they must not outlive it. Runs of spaces yield no
// empty fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

std::optional<std::string> fuse_mount_device(std::string_view mountinfo, const std::filesystem::path& mountpoint) {
  std::optional<std::string> found;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::vector<std::string_view> fields = fields_of(mountinfo.substr(0, end));
    // The last line may lack a newline; the clamp then empties the view and ends the loop.
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // id parent major:minor root mountpoint options [optional...] - type source super-options
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // Also skips short lines, which makes the fixed indexes 2 and 4 below valid.
    if (separator + 1 >= fields.size()) continue;
    const std::string_view type = fields[separator + 1];
    if (type != "fuse" && !type.starts_with("fuse.")) continue;
    // A comparison of text: a trailing slash in mountpoint is enough to prevent a match.
    if (unescape(fields[4]) != mountpoint.string()) continue;
    found = std::string(fields[2]);  // later lines are newer mounts on top
  }
  return found;
}

std::expected<void, std::string> set_mount_readahead(const std::filesystem::path& mountpoint, std::uint64_t kb) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  if (!mountinfo) return std::unexpected(std::string("cannot read /proc/self/mountinfo"));
  std::stringstream text;
  text << mountinfo.rdbuf();
  const auto device = fuse_mount_device(text.str(), mountpoint);
  if (!device) return std::unexpected(fmt::format("no FUSE mount at {} in /proc/self/mountinfo", mountpoint.string()));
  const std::string knob = fmt::format("/sys/class/bdi/{}/read_ahead_kb", *device);
  const UniqueFd fd(::open(knob.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("cannot open {}: {}", knob, std::strerror(errno)));
  const std::string value = fmt::format("{}\n", kb);
  const ssize_t written = ::write(fd.get(), value.data(), value.size());
  // Saved before the formatting below can change errno. A short write sets no errno, so it is
  // reported as EIO.
  const int error = errno;
  if (written != static_cast<ssize_t>(value.size())) {
    return std::unexpected(fmt::format("cannot write {}: {}", knob, std::strerror(written < 0 ? error : EIO)));
  }
  return {};
}

}  // namespace dravik::fuse
