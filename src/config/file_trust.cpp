#include "config/file_trust.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::config {

namespace {

// "uid 1000 (alice)", or "uid 1000" for an id without a name.
std::string user_text(std::uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return fmt::format("uid {} ({})", uid, found->pw_name);
  }
  return fmt::format("uid {}", uid);
}

bool trusted_owner(std::uint32_t uid) { return uid == 0 || uid == ::geteuid(); }

bool writable_by_others(std::uint32_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

void warn_if_others_can_change(const ConfigFile& file) {
  std::vector<std::string> reasons;
  if (writable_by_others(file.mode)) reasons.emplace_back("the file is writable by group or others");
  if (!trusted_owner(file.owner)) reasons.push_back(fmt::format("the file is owned by {}", user_text(file.owner)));

  // The directory named and, behind a symbolic link, the one the file
  // really is in: whoever may write in either may put another file in its
  // place. A sticky directory (/tmp) lets nobody but the owner replace it.
  std::vector<std::filesystem::path> directories{file.path.parent_path().lexically_normal()};
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(file.path, error).parent_path();
  if (!error && real != directories.front()) directories.push_back(real);
  for (const std::filesystem::path& directory : directories) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) continue;
    const auto mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    if (writable_by_others(mode) && (mode & S_ISVTX) == 0) {
      reasons.push_back(fmt::format("its directory {} (owner {}, mode {:04o}) is writable by group or others",
                                    log::quoted(directory.string()), user_text(status.st_uid), mode));
    } else if (!trusted_owner(status.st_uid)) {
      reasons.push_back(fmt::format("its directory {} is owned by {}", log::quoted(directory.string()),
                                    user_text(status.st_uid)));
    }
  }
  if (reasons.empty()) return;

  std::string joined;
  for (const std::string& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
  log::warn(log::kConfig,
            "The config file {} (owner {}, mode {:04o}) can be changed by others than you and root: {}. "
            "Only you or root should own it and its directory, and only the owner write them.",
            log::quoted(file.path.string()), user_text(file.owner), file.mode, joined);
}

}  // namespace dravik::config
