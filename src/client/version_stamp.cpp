#include "client/version_stamp.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace dravik::client {

std::string http_date(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return {};
  // Names of days and months in English whatever the locale: fmt's chrono
  // formats use the C locale.
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", utc);
}

std::string condition_for(const VersionStamp& stamp) {
  // A weak ETag only says two versions are alike, and If-Match compares
  // strongly: it would refuse every answer.
  if (stamp.etag && !stamp.etag->starts_with("W/")) return "If-Match: " + *stamp.etag;
  if (stamp.last_modified) {
    std::string date = http_date(*stamp.last_modified);
    if (!date.empty()) return "If-Unmodified-Since: " + date;
  }
  return {};
}

}  // namespace dravik::client
