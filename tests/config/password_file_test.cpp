// The password file as read: its content without one trailing line end,
// at most kMaxPasswordFileSize bytes, and only from a regular file; an
// error names the file and the failure, never what the file holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "config/password_file.hpp"
#include "support/process.hpp"

namespace dravik::config {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(PasswordFile, IsTheContentWithoutOneLineEndUpToTheSizeLimit) {
  const std::string limit(kMaxPasswordFileSize, 'S');
  struct Case {
    const char* what;
    std::string content;
    std::string password;  // empty with a problem
    std::string problem = {};
  };
  const Case cases[] = {
      {"a line", "pw-SECRET\n", "pw-SECRET"},
      {"a line ended CR LF", "pw-SECRET\r\n", "pw-SECRET"},
      {"no line end", "pw-SECRET", "pw-SECRET"},
      {"only the last line end goes", "pw-SECRET\n\n", "pw-SECRET\n"},
      {"a CR inside stays", "pw\rSECRET\n", "pw\rSECRET"},
      {"empty", "", ""},
      {"exactly the limit", limit, limit},
      {"the limit with its line end", limit.substr(1) + "\n", limit.substr(1)},
      {"a byte past the limit", limit + "\n", "", "longer than 4096 bytes"},
      {"far past the limit", limit + limit + limit, "", "longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir.path() / "password";
    write_file(path, c.content);
    ::chmod(path.c_str(), 0640);
    auto read = read_password_file(path);
    if (c.problem.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_TRUE(read->password == c.password) << read->password.size() << " bytes";
      EXPECT_EQ(read->mode, 0640u);  // for the warning when others can read it
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), "Can't read password file \"" + path.string() + "\": " + c.problem);
    }
  }
}

// A FIFO in the file's place would hold the start until something wrote to
// it; it is refused at once, as a directory is.
TEST(PasswordFile, OnlyARegularFileIsRead) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "directory");
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "not a regular file"},
      {"directory", "not a regular file"},
      {"missing", "No such file or directory"},
  };
  for (const auto& [name, problem] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.path() / name;
    auto reading = std::async(std::launch::async, [&] { return read_password_file(path); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer lets a blocked open of the FIFO go on, so the test ends.
      const int writer = ::open((dir.path() / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "reading waited for a writer";
      continue;
    }
    auto read = reading.get();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Can't read password file \"" + path.string() + "\": " + problem);
  }
}

}  // namespace
}  // namespace dravik::config
