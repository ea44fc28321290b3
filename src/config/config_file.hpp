// Finding, reading and parsing the configuration file named on the
// command line.
//
// The name is resolved against the current directory. An existing regular
// file is read in the format its extension names; otherwise the extension
// is replaced (or added) by each registered one in turn and the first file
// that exists is taken. The file must be a regular file of at most 1 MiB
// of UTF-8 text: a directory, FIFO or device is refused rather than waited
// on or read without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/key_table.hpp"
#include "config/readers.hpp"

namespace dravik::config {

enum class Format { Toml, Json, Yaml, Hjson, Ini };

// The format a file-name extension (without the dot; exact, lower case)
// stands for.
std::optional<Format> format_for_extension(std::string_view extension);

// The path as the user sees it from where the program was started.
std::filesystem::path relative_to(const std::filesystem::path& path, const std::filesystem::path& cwd);

struct FoundFile {
  std::filesystem::path path;  // absolute
  Format format;
};

// Looks the file up; the error is the failure's text.
std::expected<FoundFile, std::string> find_config_file(std::string_view name, const std::filesystem::path& cwd);

ReadResult parse_config(Format format, std::string_view text);

inline constexpr std::size_t kMaxConfigFileSize = 1024 * 1024;

struct ConfigFile {
  KeyTable keys;
  std::filesystem::path path;  // the file read, absolute
  std::uint32_t mode = 0;      // its permission bits, as read
  std::uint32_t owner = 0;     // its owner's user id, as read
};

// The key table of the file named `name` (as written on the command line);
// the error is the failure's text, syntax errors ending in " in " and the
// file's path relative to cwd.
std::expected<ConfigFile, std::string> load_config_file(std::string_view name, const std::filesystem::path& cwd);

}  // namespace dravik::config
