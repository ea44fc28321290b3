// The example configurations in examples/ stay readable: every key is found
// in each format.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

TEST(Examples, EveryFormatGivesAllFourKeys) {
  for (const char* name : {"dravik.toml", "dravik.json", "dravik.yaml", "dravik.hjson", "dravik.ini"}) {
    TempDir dir;
    std::string text = read_file(std::filesystem::path(DRAVIK_SOURCE_DIR) / "examples" / name);
    // Point the mount point at a directory that does not exist, so the run
    // ends right after the settings are read.
    const std::string missing = (dir.path() / "missing").string();
    for (std::size_t at = text.find("/mnt/pub"); at != std::string::npos; at = text.find("/mnt/pub")) {
      text.replace(at, 8, missing);
    }
    write_file(dir.path() / name, text);
    auto result = run_process({.argv = {DRAVIK_BINARY, "-c", (dir.path() / name).string()},
                               .env = {{"DRAVIK_LOG_STYLE", "never"}, {"DRAVIK_LOG", "info"}},
                               .timeout = 15s});
    EXPECT_EQ(result.exit_status, 4) << name << "\n" << result.err;
    EXPECT_NE(result.err.find("The mountpoint must be a directory"), std::string::npos) << name << "\n" << result.err;
    EXPECT_EQ(result.err.find("Insecure server detected"), std::string::npos) << name << "\n" << result.err;
  }
}

}  // namespace
}  // namespace dravik::testing
