#include "config/settings.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/command_line.hpp"
#include "config/config_file.hpp"
#include "config/credential_warnings.hpp"
#include "config/file_trust.hpp"
#include "config/known_keys.hpp"
#include "config/optional_keys.hpp"
#include "config/password_file.hpp"
#include "config/server_url.hpp"
#include "config/text.hpp"
#include "log/log.hpp"

namespace dravik::config {

namespace {

std::unexpected<StartupError> fail(ExitStatus status, std::string message) {
  return std::unexpected(StartupError{status, StartupError::Output::Record, log::kConfig, std::move(message)});
}

// The -o keys (all of them known: the command line refuses others): each
// replaces the file's key of the same name.
void lay_over(KeyTable& table, const std::vector<std::pair<std::string, std::string>>& overrides) {
  for (const auto& [key, value] : overrides) {
    table.from_options.insert(lower_key(key));
    set_key(table, key, value);
  }
}

// A user name in the server URL ("https://reader@host/") is the one the
// credentials are for: with a password it makes them, whether `username`
// is given or not. Two different names cannot both be meant.
std::expected<void, std::string> take_url_user(Settings& settings) {
  const auto user = user_in_url(settings.server);
  // A URL's own password goes to the server as libcurl sends it.
  if (!user || user->has_password) return {};
  if (settings.username && *settings.username != user->name) {
    return std::unexpected(fmt::format(
        "The user name {} in `server` and `username` {} differ: give the user name in one of them only",
        log::quoted(user->name), log::quoted(*settings.username)));
  }
  if (settings.password) settings.username = user->name;
  return {};
}

}  // namespace

std::expected<Settings, StartupError> read(const CommandLine& command_line) {
  log::info(log::kConfig, "Logger initialized. Set {}=[debug,error,info,warn,trace] Default: info",
            log::kFilterVariable);
  log::info(log::kConfig, "Starting {} {}", kProgramName, kVersion);

  KeyTable table;
  std::optional<ConfigFile> file;
  if (command_line.conf) {
    const std::string& conf = *command_line.conf;
    if (first_invalid_utf8(conf)) {
      return fail(ExitStatus::Failure,
                  "Can't read config file - the config file name " + log::quoted(conf) + " is not valid UTF-8");
    }
    std::error_code cwd_error;
    std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
    if (cwd_error) return fail(ExitStatus::Failure, "Can't read config file - " + cwd_error.message());
    auto loaded = load_config_file(conf, cwd);
    if (!loaded) return fail(ExitStatus::Failure, "Can't read config file - " + loaded.error());
    // The file read, which need not be the one named: another extension
    // may have been found in its place.
    const std::filesystem::path shown =
        std::filesystem::path(conf).is_absolute() ? loaded->path : relative_to(loaded->path, cwd);
    log::info(log::kConfig, "Using config file {}", shown.string());
    warn_if_others_can_change(*loaded);
    warn_about_unknown_keys(loaded->keys);
    table = loaded->keys;
    file = std::move(*loaded);
  } else {
    set_key(table, "server", *command_line.server);
    set_key(table, "mountpoint", *command_line.mountpoint);
  }
  lay_over(table, command_line.overrides);

  Settings settings;
  auto server = lookup(table, "server");
  if (!server) return fail(ExitStatus::ServerNotSet, "Server is not set in config. Set `server` directive.");
  auto mountpoint = lookup(table, "mountpoint");
  if (!mountpoint) {
    return fail(ExitStatus::MountpointNotSet, "Mountpoint is not set in config. Set `mountpoint` directive.");
  }
  settings.server = std::move(*server);
  settings.mountpoint = std::move(*mountpoint);
  settings.username = lookup(table, "username");
  settings.password = lookup(table, "password");
  if (auto password_file = lookup(table, "password_file")) {
    // A relative name in a file names the file's neighbour, wherever dravik
    // runs from: the mount helper starts it in "/". One from -o is relative
    // to the current directory, as every argument is.
    std::filesystem::path named(*password_file);
    if (file && named.is_relative() && !table.from_options.contains("password_file")) {
      named = file->path.parent_path() / named;
    }
    auto password = read_password_file(named);
    if (!password) return fail(ExitStatus::Failure, password.error());
    warn_if_others_can_read(named, password->mode);
    settings.password = std::move(password->password);
  }
  if (auto combined = take_url_user(settings); !combined) return fail(ExitStatus::Failure, combined.error());
  if (!settings.username || !settings.password) {
    log::warn(log::kConfig, "Insecure server detected. Set `username` and `password` directives to use auth.");
  }
  if (auto optional = read_optional_keys(table, settings); !optional) {
    return fail(ExitStatus::Failure, std::move(optional.error()));
  }
  warn_about_exposed_credentials(settings, file ? &*file : nullptr);
  settings.conf_file = command_line.conf.value_or("");
  settings.print_mountpoint = command_line.print_mountpoint;
  settings.print_connect_timeout = command_line.print_connect_timeout;
  return settings;
}

}  // namespace dravik::config
