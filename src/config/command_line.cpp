#include "config/command_line.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/settings.hpp"
#include "runtime/exit_status.hpp"

namespace dravik::config {

namespace {

// CLI11's usage line only says [OPTIONS]; ours also names the required
// option with its value, so a usage error shows what is missing.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override { return usage_line(*app, name) + "\n"; }

  static std::string usage_line(const CLI::App& app, const std::string& name) {
    std::string line = "Usage: " + name + " [OPTIONS]";
    for (const CLI::Option* option : app.get_options()) {
      if (!option->get_required() || option->get_lnames().empty()) continue;
      line += " --" + option->get_lnames().front() + " " + option->get_type_name();
    }
    return line;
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
    "  read_ahead_kb      the mount's readahead in KiB; 0 keeps the kernel's (default: {})\n"
    "  max_listing_mb     largest directory listing body in MiB (default: {})\n"
    "  connect_timeout    seconds allowed to connect (default: no limit)\n"
    "  stall_timeout      seconds without a received byte before a transfer fails (default: none)\n"
    "  metadata_ttl       seconds a directory listing is kept before it is fetched again;\n"
    "                     86400 comes close to listing each directory once (default: {})\n"
    "  allow_other        true or false: other users may enter the mount (default: true)\n"
    "  uid, gid           owner shown for every file and directory (default: 0)\n"
    "  umask              octal mask applied to the modes 0444 and 0755, e.g. \"022\"\n"
    "\n"
    "Formats by extension: .toml TOML, .json JSON, .yaml/.yml YAML, .hjson Hjson, .ini INI\n"
    "\n"
    "Environment: DRAVIK_LOG log filter (error, warn, info, debug, trace; default: info),\n"
    "             DRAVIK_LOG_STYLE colour (auto, always, never; default: auto)\n"
    "\n"
    "See dravik(1).",
    defaults.read_ahead_kb, defaults.max_listing_mb, defaults.metadata_ttl);
}

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

CommandLine parse_arguments(int argc, char** argv) {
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
  CommandLine command_line;
  app.add_option("-c,--conf", command_line.conf, "Config file to use")->required()->type_name("<conf>");
  // An empty group keeps it out of the help: it is the mount helper's, and
  // the manual page documents it.
  app.add_flag("--print-mountpoint", command_line.print_mountpoint)->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    print(stdout, app.help());
    exit_now(ExitStatus::Success);
  } catch (const CLI::CallForAllHelp&) {
    print(stdout, app.help("", CLI::AppFormatMode::All));
    exit_now(ExitStatus::Success);
  } catch (const CLI::CallForVersion&) {
    print(stdout, title + "\n");
    exit_now(ExitStatus::Success);
  } catch (const CLI::ParseError& error) {
    // The parser checks for a missing --conf before it looks at arguments
    // it did not recognise, but an unknown argument is the first thing to
    // fix. Its own list of them comes out in reverse order.
    std::string problem = error.what();
    std::vector<std::string> unknown = app.remaining();
    const bool names_unknown =
        dynamic_cast<const CLI::RequiredError*>(&error) || dynamic_cast<const CLI::ExtrasError*>(&error);
    if (names_unknown && !unknown.empty()) {
      std::reverse(unknown.begin(), unknown.end());
      problem = CLI::ExtrasError(unknown).what();
    }
    print(stderr, fmt::format("error: {}\n\n{}\n\nRun with --help for more information.\n", problem,
                              HelpFormatter::usage_line(app, kProgramName)));
    exit_now(ExitStatus::Failure);
  }
  return command_line;
}

}  // namespace dravik::config
