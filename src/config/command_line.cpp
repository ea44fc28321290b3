#include "config/command_line.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/settings.hpp"
#include "config/key_table.hpp"

namespace dravik::config {

namespace {

// CLI11's usage line only says [OPTIONS]; ours also names the required
// option with its value, so a usage error shows what is missing, and the
// second form on a line of its own.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override { return usage_line(*app, name) + "\n"; }

  static std::string usage_line(const CLI::App& app, const std::string& name) {
    std::string line = "Usage: " + name + " [OPTIONS]";
    for (const CLI::Option* option : app.get_options()) {
      if (option->get_lnames().empty() || option->get_lnames().front() != "conf") continue;
      line += " --" + option->get_lnames().front() + " " + option->get_type_name();
    }
    return line + "\n   or: " + name + " [-f] [-o KEY=VALUE,...] SERVER MOUNTPOINT";
  }
};

// The help ends with what the options cannot say: the file's keys, its
// formats and the environment; the manual page has the rest. The defaults
// shown are the settings' own.
std::string help_footer() {
  const Settings defaults;
  return fmt::format(
    "Configuration keys (any letter case):\n"
    "  server             base URL of the server (required)\n"
    "  mountpoint         existing directory to mount on (required)\n"
    "  username, password HTTP Basic credentials, used when both are set\n"
    "  password_file      a file holding the password (the only way to give one with -o)\n"
    "  read_ahead_kb      the mount's readahead in KiB, at most 1048576; 0 keeps the kernel's (default: {})\n"
    "  max_listing_mb     largest directory listing body in MiB (default: {})\n"
    "  connect_timeout    seconds allowed to connect; 0: no limit (default: {})\n"
    "  stall_timeout      seconds without a received byte, or for a response head, before a transfer\n"
    "                     fails; 0: no limit (default: {})\n"
    "  metadata_ttl       seconds a directory listing is kept before it is fetched again;\n"
    "                     86400 comes close to listing each directory once (default: {})\n"
    "  allow_other        true or false: other users may enter the mount (default: true)\n"
    "  uid, gid           owner shown for every file and directory (default: 0)\n"
    "  umask              octal mask applied to the modes 0444 and 0755, e.g. \"022\"\n"
    "  transport          auto: requests over io_uring when the kernel offers it; device: /dev/fuse\n"
    "                     always (default: auto)\n"
    "\n"
    "Each -o KEY=VALUE sets a key, over the file's value; -o KEY alone means KEY=true.\n"
    "\n"
    "Formats by extension: .toml TOML, .json JSON, .yaml/.yml YAML, .hjson Hjson, .ini INI\n"
    "\n"
    "Environment: DRAVIK_LOG log filter (error, warn, info, debug, trace; default: info),\n"
    "             DRAVIK_LOG_STYLE colour (auto, always, never; default: auto)\n"
    "\n"
    "See dravik(1).",
    defaults.read_ahead_kb, defaults.max_listing_mb, defaults.connect_timeout->count(),
    defaults.stall_timeout->count(), defaults.metadata_ttl);
}

std::string usage_error(const CLI::App& app, std::string_view problem) {
  return fmt::format("error: {}\n\n{}\n\nRun with --help for more information.\n", problem,
                     HelpFormatter::usage_line(app, kProgramName));
}

// A password in the user info of a URL ("https://user:pw@host/") on the
// command line is as visible to ps(1) as -o password= would be.
bool url_holds_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::size_t start = scheme_end + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

constexpr const char* kPasswordInUrl =
    "a password in the server URL is refused: ps(1) would show it to every user. "
    "Give -o username=USER and write the password in a file only you can read, given as -o password_file=PATH";

// Splits the -o values into keys and values. A password there would be
// shown by ps(1) to every user, and by the mount table when the mount
// helper passes it on: it is refused, naming the key that takes its place.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> split_overrides(
    const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (item.empty()) continue;
      std::size_t equals = item.find('=');
      std::string key(item.substr(0, equals));
      if (key.empty()) return std::unexpected("-o needs KEY=VALUE, got \"=...\"");
      const std::string lowered = lower_key(key);
      if (lowered == "server" && equals != std::string_view::npos && url_holds_password(item.substr(equals + 1))) {
        return std::unexpected(kPasswordInUrl);
      }
      if (lowered == "password") {
        return std::unexpected(
            "-o password= is refused: ps(1) and the mount table would show the password to every user. "
            "Write it in a file only you can read and give -o password_file=PATH");
      }
      overrides.emplace_back(std::move(key), equals == std::string_view::npos ? "true" : std::string(item.substr(equals + 1)));
    }
  }
  return overrides;
}

// CLI11 hands back what it did not take in an order of its own (reversed
// once an option has been parsed); SERVER comes before MOUNTPOINT.
std::vector<std::string> in_command_line_order(std::vector<std::string> remaining, int argc, char** argv) {
  std::vector<std::string> ordered;
  for (int i = 1; i < argc && !remaining.empty(); ++i) {
    auto found = std::find(remaining.begin(), remaining.end(), std::string_view(argv[i]));
    if (found == remaining.end()) continue;
    ordered.push_back(std::move(*found));
    remaining.erase(found);
  }
  ordered.insert(ordered.end(), remaining.begin(), remaining.end());
  return ordered;
}

}  // namespace

std::expected<CommandLine, StartupError> parse_arguments(int argc, char** argv) {
  using Output = StartupError::Output;
  const std::string title = fmt::format("{} {}", kProgramName, kVersion);
  CLI::App app(title +
                   "\n"
                   "dravik developers\n"
                   "Mounts the directory tree that a web server publishes as an NGINX JSON autoindex as a "
                   "read-only FUSE filesystem.\n",
               kProgramName);
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.footer(help_footer());
  app.set_version_flag("-V,--version", title);
  // SERVER and MOUNTPOINT are what is left over: CLI11 cannot make two
  // positional arguments required only when --conf is absent.
  app.allow_extras();
  CommandLine command_line;
  std::string conf;
  std::vector<std::string> options;
  app.add_option("-c,--conf", conf, "Config file to use")->type_name("<conf>");
  app.add_option("-o", options, "Set configuration keys, over the config file's; may be given again")
      ->type_name("KEY=VALUE,...")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  bool foreground = false;
  app.add_flag("-f", foreground, "Stay in the foreground (dravik always does; accepted as other FUSE programs take it)");
  // An empty group keeps it out of the help: it is the mount helper's, and
  // the manual page documents it.
  app.add_flag("--print-mountpoint", command_line.print_mountpoint)->group("");
  app.add_flag("--print-connect-timeout", command_line.print_connect_timeout)->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(StartupError{ExitStatus::Success, Output::Stdout, {}, app.help()});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(
        StartupError{ExitStatus::Success, Output::Stdout, {}, app.help("", CLI::AppFormatMode::All)});
  } catch (const CLI::CallForVersion&) {
    return std::unexpected(StartupError{ExitStatus::Success, Output::Stdout, {}, title + "\n"});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(StartupError{ExitStatus::Failure, Output::Stderr, {}, usage_error(app, error.what())});
  }

  // What is left: unknown options, and the arguments of the second form.
  std::vector<std::string> unknown;
  std::vector<std::string> positional;
  bool after_separator = false;
  for (const std::string& argument : in_command_line_order(app.remaining(), argc, argv)) {
    if (argument == "--" && !after_separator) {
      after_separator = true;
    } else if (!after_separator && argument.size() > 1 && argument.starts_with('-')) {
      unknown.push_back(argument);
    } else {
      positional.push_back(argument);
    }
  }
  const bool has_conf = app.count("--conf") > 0;
  if (!has_conf && positional.size() >= 2) {
    command_line.server = positional[0];
    command_line.mountpoint = positional[1];
    positional.erase(positional.begin(), positional.begin() + 2);
  } else if (!has_conf) {
    positional.clear();  // SERVER without MOUNTPOINT: the form is incomplete, said below
  }
  // An unknown argument is the first thing to fix.
  unknown.insert(unknown.end(), positional.begin(), positional.end());
  if (!unknown.empty()) {
    std::reverse(unknown.begin(), unknown.end());  // ExtrasError joins them from the back
    return std::unexpected(
        StartupError{ExitStatus::Failure, Output::Stderr, {}, usage_error(app, CLI::ExtrasError(unknown).what())});
  }
  if (!has_conf && !command_line.server) {
    return std::unexpected(StartupError{ExitStatus::Failure, Output::Stderr, {},
                                        usage_error(app, "--conf is required, or SERVER and MOUNTPOINT")});
  }
  if (command_line.server && url_holds_password(*command_line.server)) {
    return std::unexpected(StartupError{ExitStatus::Failure, Output::Stderr, {}, usage_error(app, kPasswordInUrl)});
  }
  auto overrides = split_overrides(options);
  if (!overrides) {
    return std::unexpected(StartupError{ExitStatus::Failure, Output::Stderr, {}, usage_error(app, overrides.error())});
  }
  command_line.overrides = std::move(*overrides);
  if (has_conf) command_line.conf = std::move(conf);
  return command_line;
}

}  // namespace dravik::config
