/*
 * Tests permission bits and settings the caller already holds, so neither check opens or stats a
 * file; both file checks share one message, whose chmod command quotes the path.
 */
#include "config/credential_warnings.hpp"

#include <sys/stat.h>

#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::config {

namespace {

void warn_readable(std::string_view what, const std::filesystem::path& path, std::uint32_t mode) {
  const std::string shown = log::quoted(path.string());
  log::warn(log::kConfig,
            "The {} {} holds a password and can be read by group or others (mode {:04o}). "
            "Run chmod 600 {} so that only its owner can read it.",
            what, shown, mode, shown);
}

}  // namespace

void warn_if_others_can_read(const std::filesystem::path& password_file, std::uint32_t mode) {
  // Only the read bits for group and others count: 0640 & 0044 leaves 0040 and warns, while 0600
  // and 0620 leave 0.
  if ((mode & (S_IRGRP | S_IROTH)) != 0) warn_readable("password file", password_file, mode);
}

void warn_about_exposed_credentials(const Settings& settings, const ConfigFile* file) {
  // A `password` key without a value does not count as a password here.
  if (file != nullptr && lookup(file->keys, "password") && (file->mode & (S_IRGRP | S_IROTH)) != 0) {
    warn_readable("config file", file->path, file->mode);
  }
  // HTTP Basic sends them with every request; without TLS anyone on the
  // way can read them.
  if (settings.username && settings.password && log::starts_with_ignoring_case(settings.server, "http://")) {
    log::warn(log::kConfig,
              "Credentials are configured for a plain http:// server: they cross the network in clear text. "
              "Use an https:// server URL.");
  }
}

}  // namespace dravik::config
