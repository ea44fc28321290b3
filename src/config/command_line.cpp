#include "config/command_line.hpp"

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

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

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string parse_command_line(int argc, char** argv) {
  const std::string title = fmt::format("{} {}", kProgramName, kVersion);
  CLI::App app(title +
                   "\n"
                   "dravik developers\n"
                   "Mounts the directory tree that a web server publishes as an NGINX JSON autoindex as a "
                   "read-only FUSE filesystem.\n",
               kProgramName);
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.set_version_flag("-V,--version", title);
  std::string conf;
  app.add_option("-c,--conf", conf, "Config file to use")->required()->type_name("<conf>");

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
    print(stderr, fmt::format("error: {}\n\n{}\n\nRun with --help for more information.\n", error.what(),
                              HelpFormatter::usage_line(app, kProgramName)));
    exit_now(ExitStatus::Failure);
  }
  return conf;
}

}  // namespace dravik::config
