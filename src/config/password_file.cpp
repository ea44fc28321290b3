/*
 * Opens the file, checks its type on the open descriptor and reads it to the end or past the size
 * limit. Failures after the open are kept in `problem`, so one close serves every outcome. The
 * mode returned comes from that same descriptor and so describes the file that was read.
 */
#include "config/password_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/log.hpp"

namespace dravik::config {

std::expected<PasswordFile, std::string> read_password_file(const std::filesystem::path& path) {
  auto failed = [&path](std::string_view why) {
    return std::unexpected(fmt::format("Can't read password file {}: {}", log::quoted(path.string()), why));
  };
  // Not blocking: a FIFO in its place is refused below instead of waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(std::strerror(errno));
  std::string content;
  struct stat status {};
  std::string problem;
  if (::fstat(fd, &status) != 0) {
    // Turned into text at once, since the close below may change errno.
    problem = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  } else {
    // One byte over the limit tells 4096 bytes, accepted, from 4097, refused.
    char buffer[kMaxPasswordFileSize + 1];
    for (;;) {
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        problem = std::strerror(errno);
        break;
      }
      if (count == 0) break;
      content.append(buffer, static_cast<std::size_t>(count));
      if (content.size() > kMaxPasswordFileSize) {
        problem = fmt::format("longer than {} bytes", kMaxPasswordFileSize);
        break;
      }
    }
  }
  ::close(fd);
  if (!problem.empty()) return failed(problem);
  // The line feed must go first to uncover a CR: "pw\r\n" gives "pw", "pw\n\n" keeps one line
  // feed. An empty file gives an empty password, not an error.
  if (content.ends_with('\n')) content.pop_back();
  if (content.ends_with('\r')) content.pop_back();
  return PasswordFile{std::move(content), static_cast<std::uint32_t>(status.st_mode & 07777)};
}

}  // namespace dravik::config
