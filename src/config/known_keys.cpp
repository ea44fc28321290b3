/*
 * Checks configuration keys against the table's rows and finds the nearest spelling for one that
 * has no row. Each key of a configuration table goes through the exact lookup first, and only a
 * miss is measured against the known names. The list of those names is built once and shared by
 * later calls.
 */
#include "config/known_keys.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "config/configuration_keys.hpp"
#include "log/log.hpp"

namespace dravik::config {

namespace {

// Optimal string alignment distance: a swap of neighbours ("mountpiont")
// counts as one edit, as a typing slip is.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Cell (i, j) holds the edits between the first i characters of `a` and the first j of `b`. Row
  // 0 and column 0 stand for the empty prefix, hence the extra one in both sizes.
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * columns);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // For "mountpiont" against "mountpoint", cell (8, 8) takes cell (6, 6), which is 0, plus 1;
      // two substitutions would make it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

}  // namespace

std::span<const std::string_view> known_keys() {
  // The views copy no text, so the rows' names must outlive them. The vector does not change once
  // built, which keeps returned spans valid.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const ConfigurationKey& key : configuration_keys()) out.push_back(key.name);
    return out;
  }();
  return names;
}

std::optional<std::string_view> closest_known_key(std::string_view key) {
  constexpr std::size_t kMaxEdits = 2;
  std::optional<std::string_view> best;
  // Starting at 3 rejects anything beyond two edits, and the strict comparison below leaves a tie
  // with the earlier row.
  std::size_t best_distance = kMaxEdits + 1;
  for (std::string_view known : known_keys()) {
    // Far longer or shorter keys cannot be close; this also keeps a long
    // key from costing a large table.
    if (key.size() > known.size() + kMaxEdits || known.size() > key.size() + kMaxEdits) continue;
    const std::size_t distance = edit_distance(key, known);
    if (distance < best_distance) {
      best = known;
      best_distance = distance;
    }
  }
  return best;
}

bool is_known_key(std::string_view key) { return find_configuration_key(key) != nullptr; }

void warn_about_unknown_keys(const KeyTable& table) {
  for (const auto& [key, value] : table) {
    if (is_known_key(key)) continue;
    if (auto meant = closest_known_key(key)) {
      log::warn(log::kConfig, "Unknown key {} in config is ignored. Did you mean `{}`?", log::quoted(key), *meant);
    } else {
      log::warn(log::kConfig, "Unknown key {} in config is ignored.", log::quoted(key));
    }
  }
}

}  // namespace dravik::config
