// A start-up warning about a configuration file that someone else could
// change: the file names the server the mount trusts and the credentials
// it sends. The file, or the directory it is in (or that of a symbolic
// link naming it), is writable by group or others, or owned by a user who is
// neither the one running dravik nor root. It warns; nothing is refused.
#pragma once

#include "config/config_file.hpp"

namespace dravik::config {

// Writes at most one WARN record (target dravik::config), naming the file,
// its owner and mode, and each reason found.
void warn_if_others_can_change(const ConfigFile& file);

}  // namespace dravik::config
