#include "config/command_line.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/configuration_keys.hpp"
#include "config/key_table.hpp"
#include "config/known_keys.hpp"
#include "config/server_url.hpp"
#include "log/log.hpp"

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

// One key's line of the help: its name, its help text and its default,
// wrapped before kHelpWidth under the start of the text.
constexpr std::size_t kHelpWidth = 100;
constexpr std::size_t kHelpIndent = 21;

std::string key_help(const ConfigurationKey& key) {
  std::string text(key.help);
  const std::string shown = key.default_text();
  if (shown == "required") {
    text += " (required)";
  } else if (shown != "none") {
    text += " (default: " + shown + ")";
  }
  std::string out = fmt::format("  {:<{}}", key.name, kHelpIndent - 2);
  std::size_t line_start = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    const bool line_has_words = out.size() - line_start > kHelpIndent;
    if (line_has_words && out.size() - line_start + 1 + word.size() > kHelpWidth) {
      line_start = out.size() + 1;
      out += "\n" + std::string(kHelpIndent, ' ');
    } else if (line_has_words) {
      out += ' ';
    }
    out += word;
  }
  return out + "\n";
}

// The help ends with what the options cannot say: the file's keys, its
// formats and the environment; the manual page has the rest.
std::string help_footer() {
  std::string keys;
  for (const ConfigurationKey& key : configuration_keys()) keys += key_help(key);
  return "Configuration keys (any letter case):\n" + keys +
         "\n"
         "Each -o KEY=VALUE sets a key, over the file's value; -o KEY alone means KEY=true. -o also takes ro\n"
         "(the mount is read-only) and debug (as -d).\n"
         "\n"
         "Formats by extension: .toml TOML, .json JSON, .yaml/.yml YAML, .hjson Hjson, .ini INI\n"
         "\n"
         "Environment: DRAVIK_LOG log filter (error, warn, info, debug, trace; default: info),\n"
         "             DRAVIK_LOG_STYLE colour (auto, always, never; default: auto),\n"
         "             HTTP_PROXY, HTTPS_PROXY, NO_PROXY (and their lower-case names) proxies\n"
         "\n"
         "See dravik(1).";
}

std::string usage_error(const CLI::App& app, std::string_view problem) {
  return fmt::format("error: {}\n\n{}\n\nRun with --help for more information.\n", problem,
                     HelpFormatter::usage_line(app, kProgramName));
}

// A password in the user info of a URL ("https://user:pw@host/") on the
// command line is as visible to ps(1) as -o password= would be.
bool url_holds_password(std::string_view url) {
  const auto user = user_in_url(url);
  return user && user->has_password;
}

constexpr const char* kPasswordInUrl =
    "a password in the server URL is refused: ps(1) would show it to every user. "
    "Give -o username=USER and write the password in a file only you can read, given as -o password_file=PATH";

// The refusal of an -o key that is no configuration key, naming the key
// probably meant.
std::string unknown_key_problem(const std::string& lowered_key) {
  std::string problem = "unknown key " + log::quoted(lowered_key) + " in -o";
  if (auto meant = closest_known_key(lowered_key)) problem += fmt::format(". Did you mean `{}`?", *meant);
  return problem;
}

// Splits the -o values into keys and values, with the mount options FUSE
// programs take: ro (changes nothing), debug (as -d), rw (refused). A
// password there would be shown by ps(1) to every user, and by the mount
// table when the mount helper passes it on: it is refused, naming the key
// that takes its place.
std::expected<void, std::string> split_overrides(const std::vector<std::string>& values, CommandLine& command_line) {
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
      if (equals == std::string_view::npos && lowered == "ro") continue;
      if (equals == std::string_view::npos && lowered == "rw") {
        return std::unexpected("-o rw is refused: dravik mounts read-only");
      }
      if (equals == std::string_view::npos && lowered == "debug") {
        command_line.debug = true;
        continue;
      }
      if (!is_known_key(lowered)) return std::unexpected(unknown_key_problem(lowered));
      command_line.overrides.emplace_back(std::move(key),
                                          equals == std::string_view::npos ? "true" : std::string(item.substr(equals + 1)));
    }
  }
  return {};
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
  app.add_flag("-d", command_line.debug, "Log at debug level, as DRAVIK_LOG=debug does");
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
  if (auto split = split_overrides(options, command_line); !split) {
    return std::unexpected(StartupError{ExitStatus::Failure, Output::Stderr, {}, usage_error(app, split.error())});
  }
  if (has_conf) command_line.conf = std::move(conf);
  return command_line;
}

}  // namespace dravik::config
