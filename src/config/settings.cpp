#include "config/settings.hpp"

#include <filesystem>
#include <system_error>

#include "config/command_line.hpp"
#include "config/config_file.hpp"
#include "config/credential_warnings.hpp"
#include "config/optional_keys.hpp"
#include "config/text.hpp"
#include "log/log.hpp"
#include "runtime/exit_status.hpp"

namespace dravik::config {

namespace {

[[noreturn]] void fail(ExitStatus status, std::string_view message) {
  log::error(log::kConfig, "{}", message);
  exit_now(status);
}

}  // namespace

Settings read(int argc, char** argv) {
  CommandLine command_line = parse_arguments(argc, argv);
  std::string conf = std::move(command_line.conf);

  log::info(log::kConfig, "Logger initialized. Set {}=[debug,error,info,warn,trace] Default: info",
            log::kFilterVariable);
  log::info(log::kConfig, "Starting {} {}", kProgramName, kVersion);

  if (first_invalid_utf8(conf)) {
    fail(ExitStatus::Failure,
         "Can't read config file - the config file name " + log::quoted(conf) + " is not valid UTF-8");
  }

  std::error_code cwd_error;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  if (cwd_error) fail(ExitStatus::Failure, "Can't read config file - " + cwd_error.message());

  auto file = load_config_file(conf, cwd);
  if (!file) fail(ExitStatus::Failure, "Can't read config file - " + file.error());
  const KeyTable* table = &file->keys;
  log::info(log::kConfig, "Using config file {}", conf);

  Settings settings;
  auto server = lookup(*table, "server");
  if (!server) fail(ExitStatus::ServerNotSet, "Server is not set in config. Set `server` directive.");
  auto mountpoint = lookup(*table, "mountpoint");
  if (!mountpoint) fail(ExitStatus::MountpointNotSet, "Mountpoint is not set in config. Set `mountpoint` directive.");
  settings.server = std::move(*server);
  settings.mountpoint = std::move(*mountpoint);
  settings.username = lookup(*table, "username");
  settings.password = lookup(*table, "password");
  if (!settings.username || !settings.password) {
    log::warn(log::kConfig, "Insecure server detected. Set `username` and `password` directives to use auth.");
  }
  if (auto optional = read_optional_keys(*table, settings); !optional) fail(ExitStatus::Failure, optional.error());
  warn_about_exposed_credentials(settings, *file);
  settings.conf_file = std::move(conf);
  settings.print_mountpoint = command_line.print_mountpoint;
  return settings;
}

}  // namespace dravik::config
