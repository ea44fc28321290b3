#include "config/optional_keys.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::config {

namespace {

using log::unsigned_number;

// "config" or "-o", as the unknown-key warnings name them: a value given
// with -o is looked for there, not in the file.
std::string_view origin(const KeyTable& table, std::string_view key) {
  return table.from_options.contains(key) ? "-o" : "config";
}

std::string invalid(const KeyTable& table, std::string_view key, std::string_view expected, std::string_view value) {
  return fmt::format("Invalid `{}` in {}: expected {}, got {}", key, origin(table, key), expected, log::quoted(value));
}

// The key's value read by `parse`, or nullopt when the key is absent.
template <typename Parse>
auto read_key(const KeyTable& table, std::string_view key, std::string_view expected, Parse parse)
    -> std::expected<std::optional<typename decltype(parse(std::string_view{}))::value_type>, std::string> {
  auto text = lookup(table, key);
  if (!text) return std::nullopt;
  auto value = parse(*text);
  if (!value) return std::unexpected(invalid(table, key, expected, *text));
  return value;
}

constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int32_t>::max();
// Past 1 GiB a readahead only makes each sequential read fetch far more
// than it uses; a 4 GiB one made a 64 MiB read fetch 342 MiB.
constexpr std::uint64_t kMaxReadAheadKb = 1u << 20;
// An id of all ones means "no id" to the kernel.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint32_t>::max() - 1;

auto number_up_to(std::uint64_t max) {
  return [max](std::string_view text) { return unsigned_number(text, 10, max); };
}

auto positive_up_to(std::uint64_t max) {
  return [max](std::string_view text) -> std::optional<std::uint64_t> {
    auto value = unsigned_number(text, 10, max);
    if (value == 0) return std::nullopt;
    return value;
  };
}

std::optional<bool> boolean(std::string_view text) {
  std::string lowered = lower_key(text);
  if (lowered == "true") return true;
  if (lowered == "false") return false;
  return std::nullopt;
}

// The kernel keeps readahead in whole pages: less than one page would be
// none at all (1 KiB made a 64 MiB read 16,384 requests), so a value below a
// page becomes one page. 0 stays 0: the kernel's own value.
std::uint64_t raised_to_a_page(std::uint64_t kb) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page_kb = page > 1024 ? static_cast<std::uint64_t>(page) / 1024 : 1;
  return kb != 0 && kb < page_kb ? page_kb : kb;
}

std::optional<Settings::Transport> transport_choice(std::string_view text) {
  const std::string lowered = lower_key(text);
  if (lowered == "auto") return Settings::Transport::Auto;
  if (lowered == "device") return Settings::Transport::Device;
  return std::nullopt;
}

std::optional<std::uint64_t> octal_mode_mask(std::string_view text) { return unsigned_number(text, 8, 0777); }

}  // namespace

std::expected<void, std::string> read_optional_keys(const KeyTable& table, Settings& settings) {
  auto read_ahead = read_key(table, "read_ahead_kb", "a non-negative integer (KiB)",
                             number_up_to(std::numeric_limits<std::uint64_t>::max()));
  if (!read_ahead) return std::unexpected(read_ahead.error());
  if (*read_ahead) {
    if (**read_ahead > kMaxReadAheadKb) {
      return std::unexpected(fmt::format("Invalid `read_ahead_kb` in {}: at most {} (1 GiB), got \"{}\"",
                                         origin(table, "read_ahead_kb"), kMaxReadAheadKb, **read_ahead));
    }
    settings.read_ahead_kb = raised_to_a_page(**read_ahead);
  }

  // Kept small enough that the limit in bytes fits in 64 bits.
  auto max_listing = read_key(table, "max_listing_mb", "a positive integer (MiB)",
                              positive_up_to(std::numeric_limits<std::uint64_t>::max() >> 20));
  if (!max_listing) return std::unexpected(max_listing.error());
  if (*max_listing) settings.max_listing_mb = **max_listing;

  for (auto [key, field] : {std::pair{"connect_timeout", &settings.connect_timeout},
                            std::pair{"stall_timeout", &settings.stall_timeout}}) {
    auto seconds = read_key(table, key, "a non-negative integer (seconds, 0 for no limit)", number_up_to(kMaxSeconds));
    if (!seconds) return std::unexpected(seconds.error());
    if (!*seconds) continue;
    if (**seconds == 0) {
      field->reset();
    } else {
      *field = std::chrono::seconds(static_cast<std::int64_t>(**seconds));
    }
  }

  auto metadata_ttl = read_key(table, "metadata_ttl", "a non-negative integer (seconds)", number_up_to(kMaxSeconds));
  if (!metadata_ttl) return std::unexpected(metadata_ttl.error());
  if (*metadata_ttl) settings.metadata_ttl = **metadata_ttl;

  auto allow_other = read_key(table, "allow_other", "true or false", boolean);
  if (!allow_other) return std::unexpected(allow_other.error());
  if (*allow_other) settings.allow_other = **allow_other;

  bool access_keys_set = allow_other->has_value();
  for (auto [key, field] : {std::pair{"uid", &settings.uid}, std::pair{"gid", &settings.gid}}) {
    auto id = read_key(table, key, fmt::format("a number from 0 to {}", kMaxId), number_up_to(kMaxId));
    if (!id) return std::unexpected(id.error());
    if (*id) *field = static_cast<std::uint32_t>(**id);
    access_keys_set = access_keys_set || id->has_value();
  }

  // TOML, JSON, YAML and Hjson read 022 as twenty-two and 0o77 as
  // sixty-three: the digits the mask was written with are gone.
  if (table.numbers.contains("umask")) {
    return std::unexpected(fmt::format(
        "Invalid `umask` in config: it is written as the number {}, which the file's format has already read in "
        "a base of its own. Quote it, as text of octal digits: umask = \"022\"",
        lookup(table, "umask").value_or("")));
  }
  auto umask = read_key(table, "umask", "an octal mode mask from 0 to 777", octal_mode_mask);
  if (!umask) return std::unexpected(umask.error());
  if (*umask) settings.umask = static_cast<std::uint32_t>(**umask);

  settings.access_keys_set = access_keys_set || umask->has_value();

  auto transport = read_key(table, "transport", "auto or device", transport_choice);
  if (!transport) return std::unexpected(transport.error());
  if (*transport) settings.transport = **transport;
  return {};
}

}  // namespace dravik::config
