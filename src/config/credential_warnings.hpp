// Start-up warnings about credentials that others may see: a password in a
// configuration file that group or others can read, and credentials sent
// to a plain http:// server. They warn; nothing is refused.
#pragma once

#include "config/config_file.hpp"
#include "config/settings.hpp"

namespace dravik::config {

// Writes one WARN record (target dravik::config) per exposure found. `file`
// is the configuration file read, if any.
void warn_about_exposed_credentials(const Settings& settings, const ConfigFile* file);

}  // namespace dravik::config
