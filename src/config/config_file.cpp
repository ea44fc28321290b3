/*
 * Turns the name of a configuration file into a key table, in steps that load_config_file runs in
 * order and ends at the first failure. The lookup settles the path and the format, the read
 * returns the text with the mode and owner of the descriptor it came from, and the reader for that
 * format builds the table. One list of extensions serves both to recognise a name and to search
 * for alternatives. Failures travel back as values in std::expected.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "config/text.hpp"

namespace dravik::config {

namespace {

namespace fs = std::filesystem;

struct Registered {
  std::string_view extension;
  Format format;
};

// Also the order in which replacement extensions are tried.
constexpr std::array<Registered, 6> kRegistered{{
    {"toml", Format::Toml},
    {"json", Format::Json},
    {"yaml", Format::Yaml},
    {"yml", Format::Yaml},
    {"hjson", Format::Hjson},
    {"ini", Format::Ini},
}};

// The error_code overload reports instead of throwing, so a path that cannot be examined counts as
// absent and the search goes on to the next extension.
bool is_existing_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);  // follows symbolic links
}

// What a path that exists but is no regular file is, for the error text;
// empty for a kind without a name of its own.
std::string_view kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "a directory";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::socket: return "a socket";
    default: return {};
  }
}

std::string not_regular_message(const fs::path& path, fs::file_type type) {
  std::string_view kind = kind_of(type);
  if (kind.empty()) return fmt::format("configuration file \"{}\" is not a regular file", path.string());
  return fmt::format("configuration file \"{}\" is not a regular file: it is {}", path.string(), kind);
}

// Translates the mode bits from fstat into the type not_regular_message takes, so a file refused
// after opening is worded like one refused during the lookup.
fs::file_type file_type_of(mode_t mode) {
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISCHR(mode)) return fs::file_type::character;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  return fs::file_type::unknown;
}

struct FileContent {
  std::string text;
  // The raw st_mode, file-type bits included; load_config_file masks them off.
  mode_t mode = 0;
  uid_t owner = 0;
};

// The file is checked again on the descriptor actually read, so that a
// FIFO or device put in its place after the lookup is neither waited on
// (O_NONBLOCK) nor read without end (the size limit holds while reading).
std::expected<FileContent, std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Closes the descriptor on the error paths after the open. The parameter is a std::string, so
  // the text of strerror(errno) is copied before close can change errno.
  auto fail = [fd](std::string message) {
    ::close(fd);
    return std::unexpected(std::move(message));
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return fail(not_regular_message(path, file_type_of(status.st_mode)));
  auto too_large = [&] {
    return fmt::format("configuration file \"{}\" is too large: more than {} bytes (1 MiB)", path.string(),
                       kMaxConfigFileSize);
  };
  // A file of exactly 1048576 bytes passes, one byte more is refused before anything is read.
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxConfigFileSize) return fail(too_large());
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; nothing is lost by trying again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(std::strerror(errno));
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > kMaxConfigFileSize) return fail(too_large());  // it grew after fstat
  }
  ::close(fd);
  // Checked on the whole content, not on each buffer, because a multi-byte character may be split
  // between two reads.
  if (auto invalid = first_invalid_utf8(content)) {
    TextPosition where = position_at(content, *invalid);
    return std::unexpected(fmt::format("file content is not valid UTF-8 (byte {:#04x} at line {}, column {})",
                                       static_cast<unsigned char>(content[*invalid]), where.line, where.column));
  }
  return FileContent{std::move(content), status.st_mode, status.st_uid};
}

// Parsers quote pieces of the offending line in their messages; on the
// line of the password that could be a piece of it.
bool line_mentions_password(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t current = 1; current < line; ++current) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return false;
    ++start;
  }
  std::size_t end = text.find('\n', start);
  std::string lowered = lower_key(text.substr(start, end == std::string_view::npos ? end : end - start));
  // The word counts anywhere on the line, in a comment or a longer key too, so a message may be
  // withheld although no password is there.
  return lowered.find("password") != std::string::npos;
}

}  // namespace

// Works on the text of the paths alone and resolves no symbolic links: /srv/conf/a.toml seen from
// /srv/work becomes ../conf/a.toml. The result is empty when no relative form exists, as between
// an absolute and a relative path, and the path is then returned as given.
fs::path relative_to(const fs::path& path, const fs::path& cwd) {
  fs::path relative = path.lexically_normal().lexically_relative(cwd.lexically_normal());
  return relative.empty() ? path : relative;
}

std::optional<Format> format_for_extension(std::string_view extension) {
  for (const Registered& registered : kRegistered) {
    if (registered.extension == extension) return registered.format;
  }
  return std::nullopt;
}

std::expected<FoundFile, std::string> find_config_file(std::string_view name, const fs::path& cwd) {
  fs::path candidate = cwd / fs::path(name);  // an absolute name replaces cwd
  std::error_code error;
  const fs::file_status status = fs::status(candidate, error);  // follows symbolic links
  // An existing regular file ends the search either way: if settings.txt exists, it is refused for
  // its extension even when settings.toml stands beside it.
  if (!error && fs::is_regular_file(status)) {
    std::string extension = candidate.extension().string();
    if (!extension.empty()) extension.erase(0, 1);  // the dot
    if (auto format = format_for_extension(extension)) return FoundFile{candidate, *format};
    return std::unexpected(
        fmt::format("configuration file \"{}\" is not of a registered file format", candidate.string()));
  }
  fs::path file_name = candidate.filename();
  // A name ending in a slash has an empty file name; without this test "conf/" would lead to a
  // lookup of "conf/.toml".
  if (!file_name.empty() && file_name != "." && file_name != "..") {
    for (const Registered& registered : kRegistered) {
      fs::path alternative = candidate;
      // Only the last extension is replaced, and one is added where there is none: "site",
      // "site.conf" and "site.v2" all lead to "site.toml" first.
      alternative.replace_extension(registered.extension);
      if (is_existing_file(alternative)) return FoundFile{alternative, registered.format};
    }
  }
  // Only now: a directory named like the file may stand next to the file
  // with an extension, which is then the one meant.
  if (!error && fs::exists(status)) return std::unexpected(not_regular_message(candidate, status.type()));
  return std::unexpected(fmt::format("configuration file \"{}\" not found", name));
}

ReadResult parse_config(Format format, std::string_view text) {
  switch (format) {
    case Format::Toml: return read_toml(text);
    case Format::Json: return read_json(text);
    case Format::Yaml: return read_yaml(text);
    case Format::Hjson: return read_hjson(text);
    case Format::Ini: return read_ini(text);
  }
  // The switch covers each enumerator, so this is reached only by a value outside the enumeration.
  return std::unexpected(ReadError{ReadError::Kind::Content, "unknown configuration format"});
}

std::expected<ConfigFile, std::string> load_config_file(std::string_view name, const fs::path& cwd) {
  auto found = find_config_file(name, cwd);
  if (!found) return std::unexpected(found.error());
  auto content = read_whole_file(found->path);
  if (!content) return std::unexpected(content.error());
  const std::string& text = content->text;
  auto table = parse_config(found->format, text);
  if (!table) {
    const ReadError& error = table.error();
    // Only syntax errors get the file's path appended; errors of another kind are passed on as the
    // reader worded them.
    if (error.kind == ReadError::Kind::Syntax) {
      std::string message = error.message;
      if (error.line && line_mentions_password(text, *error.line)) {
        message =
            "Syntax error on the line of the password (the parser's message is not shown)" +
            (error.column ? position_suffix(*error.line, *error.column) : " at line " + std::to_string(*error.line));
      }
      return std::unexpected(message + " in " + relative_to(found->path, cwd).string());
    }
    return std::unexpected(table.error().message);
  }
  // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100640 becomes
  // 0640.
  return ConfigFile{std::move(*table), found->path, static_cast<std::uint32_t>(content->mode & 07777),
                    static_cast<std::uint32_t>(content->owner)};
}

}  // namespace dravik::config
