// Start-up warnings about credentials that others may see: a password in a
// configuration file, or a password file, that group or others can read,
// and credentials sent to a plain http:// server. They warn; nothing is
// refused.
#pragma once

#include <cstdint>
#include <filesystem>

#include "config/config_file.hpp"
#include "config/settings.hpp"

namespace dravik::config {

// Writes one WARN record (target dravik::config) per exposure found. `file`
// is the configuration file read, if any.
void warn_about_exposed_credentials(const Settings& settings, const ConfigFile* file);

// One WARN record when the password file's mode lets group or others read it.
void warn_if_others_can_read(const std::filesystem::path& password_file, std::uint32_t mode);

}  // namespace dravik::config
