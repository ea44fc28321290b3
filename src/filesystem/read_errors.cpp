#include "filesystem/read_errors.hpp"

namespace dravik::filesystem {

namespace {
constexpr std::chrono::seconds kInterval{1};
// Files remembered before the quiet ones are forgotten.
constexpr std::size_t kRemembered = 1024;
}  // namespace

std::optional<std::uint64_t> ReadErrors::admit(std::uint64_t ino, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kRemembered) {
    // A file whose last line is a second old and left nothing untold has
    // nothing to say the next time either.
    std::erase_if(entries_, [now](const auto& entry) {
      return entry.second.not_shown == 0 && now - entry.second.shown >= kInterval;
    });
  }
  auto [found, added] = entries_.try_emplace(ino, Entry{now, 0});
  if (added) return 0;
  Entry& entry = found->second;
  if (now - entry.shown < kInterval) {
    ++entry.not_shown;
    return std::nullopt;
  }
  const std::uint64_t not_shown = entry.not_shown;
  entry = Entry{now, 0};
  return not_shown;
}

}  // namespace dravik::filesystem
