// The password_file key: the password read from a file of its own, so that
// it need not stand in a configuration file or on a command line, where
// ps(1) and the mount table would show it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace dravik::config {

inline constexpr std::size_t kMaxPasswordFileSize = 4096;

struct PasswordFile {
  std::string password;    // the content without one trailing line feed (or CR LF)
  std::uint32_t mode = 0;  // the file's permission bits, as read
};

// The error names the file and the failure, never any of its content.
std::expected<PasswordFile, std::string> read_password_file(const std::filesystem::path& path);

}  // namespace dravik::config
