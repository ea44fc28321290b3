/*
 * Turns the text of a configuration value into a field of Settings and a field's value back into
 * text, driven by one constant table with an entry per key. A reader parses the text, checks its
 * range and assigns its field last, so a refused value leaves Settings as it was and comes back as
 * an error text. The templates take the field as a pointer to member, so one reader serves several
 * entries. No reader looks at another key's field, so they can run in any order. The two functions
 * at the end hand out the whole table, which the help text walks, or one entry by name.
 */
#include "config/configuration_keys.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "config/key_table.hpp"
#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::config {

namespace {

using Read = std::expected<void, std::string>;

// The refusal shared by the readers. The key's `value` text is set into the sentence, which is why
// the table words it as a noun phrase: for allow_other it gives "expected true or false, got" and
// then the quoted input. The key's own name is not in the text.
Read expected_but_got(const ConfigurationKey& key, std::string_view text) {
  return std::unexpected(fmt::format("expected {}, got {}", key.value, log::quoted(text)));
}

// 2147483647 seconds, about 68 years: small enough that the signed 64-bit count in seconds_or_none
// cannot overflow.
constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int32_t>::max();
// Past 1 GiB a readahead only makes each sequential read fetch far more
// than it uses; a 4 GiB one made a 64 MiB read fetch 342 MiB.
constexpr std::uint64_t kMaxReadAheadKb = 1u << 20;
// Kept small enough that the limit in bytes fits in 64 bits.
constexpr std::uint64_t kMaxMebibytes = std::numeric_limits<std::uint64_t>::max() >> 20;
// A window wider than this lists a large directory's subdirectories long
// before a traversal comes to them.
constexpr std::uint64_t kMaxListingReadahead = 1024;
// An id of all ones means "no id" to the kernel.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint32_t>::max() - 1;

// Readers of a field of Settings, by the kind of value it takes.

template <auto Field, std::uint64_t Max>
Read number(const ConfigurationKey& key, const KeyValue& value, Settings& settings) {
  // Text that is no decimal number and a number above Max are refused alike, with the same
  // message; the key's `value` text is what tells the user the range.
  auto number = log::unsigned_number(value.text, 10, Max);
  if (!number) return expected_but_got(key, value.text);
  // The cast checks nothing itself. It keeps the number only while Max is no larger than the
  // field's type can hold, so a new key needs a Max that suits its field.
  settings.*Field = static_cast<std::remove_reference_t<decltype(settings.*Field)>>(*number);
  return {};
}

// As number, but 0 is refused too, for a limit where 0 would leave no room at all.
template <auto Field, std::uint64_t Max>
Read positive(const ConfigurationKey& key, const KeyValue& value, Settings& settings) {
  // This catches 0 alone: an empty optional never equals 0, so malformed or too large text goes on
  // to number, which parses it again and refuses it there.
  if (log::unsigned_number(value.text, 10, Max) == 0) return expected_but_got(key, value.text);
  return number<Field, Max>(key, value, settings);
}

// 0 turns the limit off.
template <auto Field>
Read seconds_or_none(const ConfigurationKey& key, const KeyValue& value, Settings& settings) {
  // The field is an optional, and its empty state stands for "no limit". "0" therefore empties it,
  // while "30" stores 30 seconds; shown_seconds turns the empty state back into "0".
  auto seconds = log::unsigned_number(value.text, 10, kMaxSeconds);
  if (!seconds) return expected_but_got(key, value.text);
  if (*seconds == 0) {
    (settings.*Field).reset();
  } else {
    // The cast to a signed count is exact, since the value has already been held to kMaxSeconds.
    settings.*Field = std::chrono::seconds(static_cast<std::int64_t>(*seconds));
  }
  return {};
}

template <auto Field>
Read boolean(const ConfigurationKey& key, const KeyValue& value, Settings& settings) {
  // Lowering first lets "True" and "FALSE" pass. Other common spellings, such as "yes", "on" or
  // "1", are refused rather than taken as false.
  const std::string lowered = lower_key(value.text);
  if (lowered != "true" && lowered != "false") return expected_but_got(key, value.text);
  settings.*Field = lowered == "true";
  return {};
}

// The kernel keeps readahead in whole pages: less than one page would be
// none at all (1 KiB made a 64 MiB read 16,384 requests), so a value below a
// page becomes one page. 0 stays 0: the kernel's own value.
std::uint64_t raised_to_a_page(std::uint64_t kb) {
  // sysconf returns -1 when it fails. The test below then takes 1 KiB as the page, which raises
  // nothing, and the division never sees a negative number.
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page_kb = page > 1024 ? static_cast<std::uint64_t>(page) / 1024 : 1;
  // With 4 KiB pages, 1 to 3 become 4, while 0, 4 and 5 stay as they are: a value above one page
  // is not rounded to whole pages here.
  return kb != 0 && kb < page_kb ? page_kb : kb;
}

// The number is parsed without an upper limit, so that a well-formed but too large one gets a
// message naming the limit: 1048577 is answered with "at most 1048576 (1 GiB)", not with the
// general refusal.
Read read_ahead(const ConfigurationKey& key, const KeyValue& value, Settings& settings) {
  auto kb = log::unsigned_number(value.text, 10);
  if (!kb) return expected_but_got(key, value.text);
  if (*kb > kMaxReadAheadKb) return std::unexpected(fmt::format("at most {} (1 GiB), got \"{}\"", kMaxReadAheadKb, *kb));
  // The stored value can differ from the one written, so shown_number gives the raised one: 1 is
  // stored as 4 where pages are 4 KiB.
  settings.read_ahead_kb = raised_to_a_page(*kb);
  return {};
}

Read umask(const ConfigurationKey& key, const KeyValue& value, Settings& settings) {
  // TOML, JSON, YAML and Hjson read 022 as twenty-two and 0o77 as
  // sixty-three: the digits the mask was written with are gone.
  if (value.written_as_number) {
    // This must come before the parse below. A file's unquoted 022 could arrive as the text "22"
    // or "18" depending on its format, and "22" would pass as a valid octal mask whatever the user
    // meant.
    return std::unexpected(fmt::format(
        "it is written as the number {}, which the file's format has already read in a base of its own. Quote it, "
        "as text of octal digits: umask = \"022\"",
        value.text));
  }
  // Base 8 with 0777 as the limit: "022" and "22" both give 18 in decimal, and "1000" is refused
  // because only the nine permission bits may be masked.
  auto mask = log::unsigned_number(value.text, 8, 0777);
  if (!mask) return expected_but_got(key, value.text);
  settings.umask = static_cast<std::uint32_t>(*mask);
  return {};
}

// An IP address and port ("127.0.0.1:9100", "[::1]:9100"; no host names,
// which would have to be resolved), or a Unix socket's absolute path.
Read metrics_listen(const ConfigurationKey& key, const KeyValue& value, Settings& settings) {
  const std::string_view text = value.text;
  // Filled on the side and moved into settings only once every check has passed, so a bad address
  // cannot leave a half-set listener behind.
  Settings::MetricsListen listen;
  // The text is kept as written because shown_metrics_listen gives it back; it is not rebuilt from
  // the parsed parts.
  listen.text = std::string(text);
  if (text.starts_with('/')) {
    // What a socket address's sun_path holds, with its NUL.
    constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
    // The array in the socket address has a fixed size, 108 bytes on Linux, which leaves 107 for
    // the path. A longer one is refused here with both lengths instead of being cut to a different
    // path.
    if (text.size() > kMaxSocketPath) {
      return std::unexpected(
          fmt::format("a Unix socket's path of at most {} bytes, got one of {}", kMaxSocketPath, text.size()));
    }
    // A NUL inside the path would end it early wherever it is read as a C string, and the socket
    // would appear under a shorter name than the one configured.
    if (text.find('\0') != std::string_view::npos) return expected_but_got(key, text);
    listen.kind = Settings::MetricsListen::Kind::Unix;
    listen.path = std::string(text);
    settings.metrics_listen = std::move(listen);
    return {};
  }
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:9100" splits into "[::1]" and "9100".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return expected_but_got(key, text);
  std::string_view address = text.substr(0, colon);
  // Brackets alone choose IPv6. "::1:9100" splits into "::1" and "9100", is then tried as IPv4 and
  // refused, so the port can't be mistaken for the end of an address.
  int family = AF_INET;
  if (address.starts_with('[') && address.ends_with(']')) {
    // One character can't be both brackets, so the size is at least 2 here and the subtraction
    // cannot wrap. "[]" gives an empty address, which inet_pton refuses.
    address = address.substr(1, address.size() - 2);
    family = AF_INET6;
  }
  const std::string host(address);
  // Room for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6. The bytes are not
  // used afterwards; the call is made for its verdict.
  in6_addr parsed{};
  const auto port = log::unsigned_number(text.substr(colon + 1), 10, 65535);
  // inet_pton takes numeric addresses only, so "localhost:9100" and ":9100" both end here. Port 0
  // passes, as the key's documentation promises.
  if (!port || ::inet_pton(family, host.c_str(), &parsed) != 1) return expected_but_got(key, text);
  listen.address = host;
  listen.port = static_cast<std::uint16_t>(*port);
  settings.metrics_listen = std::move(listen);
  return {};
}

std::string shown_metrics_listen(const Settings& settings) {
  return settings.metrics_listen ? settings.metrics_listen->text : "none";
}

// A key that names one of a few choices, in any letter case.
template <typename T>
struct Choice {
  // Must be in lower case, because the reader lowers the user's text and then compares exactly.
  std::string_view name;
  T value;
};

// These arrays stand at namespace scope because choice and shown_choice take them by reference as
// template arguments, which needs static storage. A new enumerator needs an entry here to be
// accepted and shown.
constexpr std::array kTransports{Choice<Settings::Transport>{"auto", Settings::Transport::Auto},
                                 Choice<Settings::Transport>{"device", Settings::Transport::Device},
                                 Choice<Settings::Transport>{"ring", Settings::Transport::Ring}};
constexpr std::array kVersionChecks{Choice<Settings::VersionCheck>{"all", Settings::VersionCheck::All},
                                    Choice<Settings::VersionCheck>{"size-etag", Settings::VersionCheck::SizeAndEtag},
                                    Choice<Settings::VersionCheck>{"size", Settings::VersionCheck::Size}};

// Reader and shower of a key must be given the same array, or a value could be accepted under one
// name and shown under another.
template <auto Field, const auto& Choices>
Read choice(const ConfigurationKey& key, const KeyValue& value, Settings& settings) {
  const std::string lowered = lower_key(value.text);
  for (const auto& choice : Choices) {
    if (choice.name == lowered) {
      settings.*Field = choice.value;
      return {};
    }
  }
  return expected_but_got(key, value.text);
}

// How each kind of setting shows.

std::string required(const Settings&) { return "required"; }
// For keys with no default to show: key_help leaves the default out of the help when the text is
// "none", and writes "(required)" when it is "required".
std::string none(const Settings&) { return "none"; }

template <auto Field>
std::string shown_number(const Settings& settings) {
  return std::to_string(settings.*Field);
}

template <auto Field>
std::string shown_seconds(const Settings& settings) {
  const auto& seconds = settings.*Field;
  // "0" rather than "none", so that what is shown can be written back as a value and the help does
  // print this default.
  return seconds ? std::to_string(seconds->count()) : "0";
}

template <auto Field>
std::string shown_boolean(const Settings& settings) {
  return settings.*Field ? "true" : "false";
}

std::string shown_umask(const Settings& settings) {
  // Padded to three octal digits, as modes are usually written: 18 shows as "022" and 7 as "007".
  // A mask of 0 takes nothing away and shows as "none", which key_help leaves out.
  return settings.umask == 0 ? "none" : fmt::format("{:03o}", settings.umask);
}

template <auto Field, const auto& Choices>
std::string shown_choice(const Settings& settings) {
  for (const auto& choice : Choices) {
    if (choice.value == settings.*Field) return std::string(choice.name);
  }
  // Reached only when the field holds a value that has no entry in Choices.
  return "none";
}

constexpr std::string_view kSeconds = "a non-negative integer (seconds, 0 for no limit)";
constexpr std::string_view kId = "a number from 0 to 4294967294";
// The text above spells the limit out by hand; this stops the build if kMaxId changes and the text
// does not.
static_assert(kMaxId == 4294967294u);

// The order here is the order of the help. Fields left out of an entry keep the defaults of
// ConfigurationKey: server, mountpoint and the three credential keys name no reader. Designated
// initialisers must follow the order in which the struct declares its members.
const std::array kKeys{
    ConfigurationKey{
        .name = "server",
        .value = "an http:// or https:// URL",
        .help = "base URL of the server",
        .documentation = "base URL of the server; must start with `http://` or `https://`; a user name in it "
                         "(`https://reader@files.example.org/pub`) is the user name of the credentials",
        .mount_option = false,
        .shown = required,
    },
    ConfigurationKey{
        .name = "mountpoint",
        .value = "a path",
        .help = "existing directory to mount on",
        .documentation = "an existing directory to mount on; a relative path is relative to the current directory",
        .mount_option = false,
        .shown = required,
    },
    ConfigurationKey{
        .name = "username",
        .value = "text",
        .help = "HTTP Basic user name, used together with a password",
        .documentation = "HTTP Basic user name, sent only together with a password; with a user name in `server` "
                         "the two must be the same",
        .shown = none,
    },
    ConfigurationKey{
        .name = "password",
        .value = "text",
        .help = "HTTP Basic password (not with -o: see password_file)",
        .documentation = "HTTP Basic password",
        .mount_option = false,
        .shown = none,
    },
    ConfigurationKey{
        .name = "password_file",
        .value = "a path",
        .help = "a file holding the password (the only way to give one with -o)",
        .documentation = "a file holding the password (one trailing line feed is dropped; a relative name is the "
                         "config file's neighbour); takes the place of `password`, and is the only way to give one "
                         "with `-o`; a WARN says so when group or others can read it",
        .shown = none,
    },
    ConfigurationKey{
        .name = "read_ahead_kb",
        .value = "a non-negative integer (KiB)",
        .help = "the mount's readahead in KiB, at most 1048576; 0: the kernel's",
        .documentation = "the mount's readahead, set once mounted; `0` keeps the kernel's value (see below); a value "
                         "below one page (4 KiB on most machines) becomes one page; above 1048576 (1 GiB) is refused",
        .read = read_ahead,
        .shown = shown_number<&Settings::read_ahead_kb>,
    },
    ConfigurationKey{
        .name = "max_listing_mb",
        .value = "a positive integer (MiB)",
        .help = "largest directory listing body in MiB",
        .documentation = "a directory listing larger than this fails to read, as a broken listing does; the "
                         "listings in flight at once hold at most this much together",
        .read = positive<&Settings::max_listing_mb, kMaxMebibytes>,
        .shown = shown_number<&Settings::max_listing_mb>,
    },
    ConfigurationKey{
        .name = "connect_timeout",
        .value = kSeconds,
        .help = "seconds allowed to connect; 0: no limit",
        .documentation = "give up connecting after this long; `0`: no limit but the system's own TCP connect limit",
        .read = seconds_or_none<&Settings::connect_timeout>,
        .shown = shown_seconds<&Settings::connect_timeout>,
    },
    ConfigurationKey{
        .name = "stall_timeout",
        .value = kSeconds,
        .help = "seconds without a received byte, or for a response head, before a transfer fails; 0: no limit",
        .documentation = "fail a transfer that receives no byte for this long, or whose response head is not "
                         "complete this long after the request; `0`: wait as long as the server takes",
        .read = seconds_or_none<&Settings::stall_timeout>,
        .shown = shown_seconds<&Settings::stall_timeout>,
    },
    ConfigurationKey{
        .name = "listing_timeout",
        .value = kSeconds,
        .help = "seconds a directory listing may take from its request to its last byte; 0: no limit",
        .documentation = "fail a directory listing that is not complete this long after it was asked for (a "
                         "server that trickles it never stalls); `0`: no limit",
        .read = seconds_or_none<&Settings::listing_timeout>,
        .shown = shown_seconds<&Settings::listing_timeout>,
    },
    ConfigurationKey{
        .name = "metadata_ttl",
        .value = "a non-negative integer (seconds)",
        .help = "seconds a directory listing is kept before it is fetched again; 86400 comes close to listing "
                "each directory once",
        .documentation = "how long a directory's listing stands before its next use (an `ls` of it, a lookup of "
                         "a name inside it) lists it again; also how long the kernel keeps names and attributes "
                         "(see below)",
        .read = number<&Settings::metadata_ttl, kMaxSeconds>,
        .shown = shown_number<&Settings::metadata_ttl>,
    },
    ConfigurationKey{
        .name = "listing_readahead",
        .value = "a number from 0 to 1024",
        .help = "subdirectories listed ahead of a traversal (find, du, rsync), at most 1024; 0: none",
        .documentation = "how many subdirectories are listed ahead of a traversal (`find`, `du`, `rsync`) that "
                         "goes through a directory's subdirectories in order; `0` lists nothing ahead (see below)",
        .read = number<&Settings::listing_readahead, kMaxListingReadahead>,
        .shown = shown_number<&Settings::listing_readahead>,
    },
    ConfigurationKey{
        .name = "max_metadata_mb",
        .value = "a non-negative integer (MiB)",
        .help = "memory in MiB the tree keeps for directory listings; above it unused ones are dropped; 0: no limit",
        .documentation = "the memory the tree may keep for directory listings and their names; above it the "
                         "listings of the directories used least recently are dropped (not the root's, not those "
                         "of open directories, not the names the kernel holds) and listed again on their next "
                         "use; `0`: no limit",
        .read = number<&Settings::max_metadata_mb, kMaxMebibytes>,
        .shown = shown_number<&Settings::max_metadata_mb>,
    },
    ConfigurationKey{
        .name = "allow_other",
        .value = "true or false",
        .help = "true or false: other users may enter the mount",
        .documentation = "`false` mounts without `allow_other`: only the user who mounted it can enter (root too "
                         "only if root mounted it)",
        .access = true,
        .read = boolean<&Settings::allow_other>,
        .shown = shown_boolean<&Settings::allow_other>,
    },
    ConfigurationKey{
        .name = "uid",
        .value = kId,
        .help = "owner shown for every file and directory",
        .documentation = "the owner every file and directory shows",
        .access = true,
        .read = number<&Settings::uid, kMaxId>,
        .shown = shown_number<&Settings::uid>,
    },
    ConfigurationKey{
        .name = "gid",
        .value = kId,
        .help = "group shown for every file and directory",
        .documentation = "the group every file and directory shows",
        .access = true,
        .read = number<&Settings::gid, kMaxId>,
        .shown = shown_number<&Settings::gid>,
    },
    ConfigurationKey{
        .name = "umask",
        .value = "an octal mode mask from 0 to 777",
        .help = "octal mask applied to the modes 0444 and 0755, e.g. \"022\"",
        .documentation = "taken from the modes shown (0444 for files, 0755 for directories); written as text, "
                         "e.g. `\"027\"`",
        .access = true,
        .read = umask,
        .shown = shown_umask,
    },
    ConfigurationKey{
        .name = "transport",
        .value = "auto, device or ring",
        .help = "ring: requests over io_uring when the kernel offers it; device: /dev/fuse always; auto: the one "
                "that serves best, /dev/fuse for now",
        .documentation = "`ring` takes requests over io_uring when the kernel offers it (see below), else through "
                         "`/dev/fuse`; `device` always through `/dev/fuse`; `auto` the one that serves best, "
                         "`/dev/fuse` for now",
        .read = choice<&Settings::transport, kTransports>,
        .shown = shown_choice<&Settings::transport, kTransports>,
    },
    ConfigurationKey{
        .name = "version_check",
        .value = "all, size-etag or size",
        .help = "what tells a file's versions apart: size, Last-Modified and ETag (all); size and ETag; size "
                "alone (mirrors whose copies differ in time)",
        .documentation = "what tells one version of a file from the next: size, `Last-Modified` and `ETag`; size "
                         "and `ETag`; or size alone, for mirrors whose copies differ only in time (see below)",
        .read = choice<&Settings::version_check, kVersionChecks>,
        .shown = shown_choice<&Settings::version_check, kVersionChecks>,
    },
    ConfigurationKey{
        .name = "metrics_listen",
        .value = "an IP address and port, or a Unix socket's absolute path",
        .help = "serve GET /metrics (Prometheus text) at this address and port (127.0.0.1:9100, [::1]:9100) or "
                "Unix socket path",
        .documentation = "serve `GET /metrics` in the Prometheus text format at this address and port "
                         "(`127.0.0.1:9100`, `[::1]:9100`; port 0 picks a free one) or Unix socket "
                         "(`/run/dravik/pub.sock`); absent: no listener (see below)",
        .read = metrics_listen,
        .shown = shown_metrics_listen,
    },
};

}  // namespace

// The span views the constant table itself, so it stays valid for the rest of the program and
// nothing is copied.
std::span<const ConfigurationKey> configuration_keys() { return kKeys; }

// The comparison is exact and the table's names are in lower case, so a name typed in another case
// has to go through lower_key first. The pointer leads into the table and is not to be freed; it
// is null for an unknown name.
const ConfigurationKey* find_configuration_key(std::string_view name) {
  auto found = std::find_if(kKeys.begin(), kKeys.end(), [name](const ConfigurationKey& key) { return key.name == name; });
  return found == kKeys.end() ? nullptr : &*found;
}

}  // namespace dravik::config
