#include "client/range_response.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::client {

// For a 206, `kept` alone decides what is still wanted; chunk_start is not looked at. With a
// window of 100 bytes and 90 kept, a chunk of 20 gives {0, 10, true}, while a chunk of exactly 10
// gives {0, 10, false} and the transfer runs to its own end.
ChunkTake take_range_chunk(long status, const RangeWindow& window, std::uint64_t chunk_start, std::size_t length,
                           std::uint64_t kept, bool more_expected) {
  if (status == 206) {
    // Anything past `size` is not ours.
    const std::uint64_t room = window.size > kept ? window.size - kept : 0;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, length));
    return {0, take, take < length};
  }
  if (status == 200) {
    const std::uint64_t begin = window.offset;
    // Saturates, since a wrapped sum would put `end` below `begin` and nothing of the window would
    // be kept.
    const std::uint64_t end = window.size > UINT64_MAX - begin ? UINT64_MAX : begin + window.size;
    const std::uint64_t chunk_end = chunk_start + length;
    const std::uint64_t from = std::max(begin, chunk_start);
    const std::uint64_t to = std::min(end, chunk_end);
    ChunkTake take;
    // For the window from 1000 to 1500 and a chunk of 200 bytes at 900, bytes 100 to 200 of the
    // chunk are kept. A chunk wholly before or after the window leaves the default empty take.
    if (from < to) take = {static_cast<std::size_t>(from - chunk_start), static_cast<std::size_t>(to - chunk_start)};
    take.stop = chunk_end >= end && more_expected;
    return take;
  }
  return {0, 0, false};
}

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trimmed(value);
  // The unit is case-insensitive; one or more spaces follow it.
  constexpr std::string_view kUnit = "bytes";
  // The strict size test leaves at least one character after the unit, which front() below needs.
  if (value.size() <= kUnit.size() || !log::starts_with_ignoring_case(value, kUnit)) return std::nullopt;
  std::string_view rest = value.substr(kUnit.size());
  if (rest.front() != ' ') return std::nullopt;
  rest = trimmed(rest);
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = log::unsigned_number(rest.substr(0, dash));
  auto last = log::unsigned_number(rest.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first > *last) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view complete = rest.substr(slash + 1);
  if (complete != "*") {
    range.complete = log::unsigned_number(complete, 10, kMaxFileLength);
    // Positions count from 0, so 0-99/100 is a whole file and 0-99/99 is refused.
    if (!range.complete || *last >= *range.complete) return std::nullopt;
  }
  return range;
}

std::optional<std::string> start_fault(long status, std::optional<std::string_view> content_range,
                                       const RangeWindow& window) {
  if (status != 206) return std::nullopt;
  if (!content_range) return "a partial answer without Content-Range";
  const auto range = parse_content_range(*content_range);
  if (!range) return fmt::format("a partial answer with the unusable Content-Range {}", log::quoted(*content_range));
  if (range->first != window.offset) {
    return fmt::format("a partial answer for bytes {}-{} instead of from byte {}", range->first, range->last,
                       window.offset);
  }
  return std::nullopt;
}

namespace {

std::string shown(const std::optional<std::chrono::system_clock::time_point>& when) {
  return when ? log::quoted(http_date(*when)) : "none";
}

std::string shown(const std::optional<std::string>& etag) { return etag ? log::quoted(*etag) : "none"; }

}  // namespace

std::optional<std::string> resume_fault(const VersionStamp& first, const VersionStamp& resumed) {
  if (first.complete_length && resumed.complete_length && *first.complete_length != *resumed.complete_length) {
    return fmt::format("a resumed answer for a file of {} bytes where the first answer said {}",
                       *resumed.complete_length, *first.complete_length);
  }
  // Optionals are compared whole: both absent is agreement, while a validator that only one answer
  // carries is a difference, also when that one is the resumed answer.
  if (first.last_modified != resumed.last_modified) {
    return fmt::format("a resumed answer for a file last modified {} where the first answer said {}",
                       shown(resumed.last_modified), shown(first.last_modified));
  }
  if (first.etag != resumed.etag) {
    return fmt::format("a resumed answer with the ETag {} where the first answer had {}", shown(resumed.etag),
                       shown(first.etag));
  }
  return std::nullopt;
}

std::optional<std::string> partial_fault(long status, std::optional<std::string_view> content_range,
                                         const RangeWindow& window, std::uint64_t kept) {
  // Must come first: past it, a 206 has a Content-Range that parses, so both dereferences below
  // are valid.
  if (auto fault = start_fault(status, content_range, window)) return fault;
  if (status != 206) return std::nullopt;
  const auto range = parse_content_range(*content_range);
  // The range's length cannot overflow: last < complete <= 2^64 - 1, or
  // the range is "first-last/*" with last at most 2^64 - 1 (then the length
  // saturates below).
  const std::uint64_t length = range->last - range->first == UINT64_MAX ? UINT64_MAX : range->last - range->first + 1;
  // Asked for 1000 bytes, an answer of 0-499/500 promises 500: 500 kept passes, 499 is a fault.
  if (kept < std::min(length, window.size)) {
    return fmt::format("a partial answer of {} bytes where its Content-Range bytes {}-{} promises {}", kept,
                       range->first, range->last, std::min(length, window.size));
  }
  // Short of the window: only the end of the resource may cut it.
  const bool resource_goes_on = range->complete && range->last + 1 < *range->complete;
  if (kept < window.size && resource_goes_on) {
    return fmt::format("a partial answer of bytes {}-{} of {}, short of the {} bytes asked", range->first,
                       range->last, *range->complete, window.size);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> complete_length(long status, std::optional<std::string_view> content_range,
                                             std::optional<std::string_view> content_length, bool body_ended,
                                             std::uint64_t seen) {
  if (status == 206) {
    if (!content_range) return std::nullopt;
    const auto range = parse_content_range(*content_range);
    return range ? range->complete : std::nullopt;
  }
  if (status == 416) {
    if (!content_range) return std::nullopt;
    std::string_view value = trimmed(*content_range);
    constexpr std::string_view kUnit = "bytes";
    if (value.size() <= kUnit.size() || !log::starts_with_ignoring_case(value, kUnit)) return std::nullopt;
    value = trimmed(value.substr(kUnit.size()));
    if (!value.starts_with("*/")) return std::nullopt;
    return log::unsigned_number(value.substr(2), 10, kMaxFileLength);
  }
  if (status == 200) {
    // A Content-Length that is present settles it: when it does not parse, the result is nothing,
    // not `seen`.
    if (content_length) return log::unsigned_number(trimmed(*content_length), 10, kMaxFileLength);
    if (body_ended) return seen;
  }
  return std::nullopt;
}

// Goes by status alone; whether the bytes of a Data answer are the right ones is for
// partial_fault.
RangeOutcome range_outcome(long status) {
  switch (status) {
    case 200:  // Range ignored: only the window was kept
    case 206:  // the range itself, cut to size
      return RangeOutcome::Data;
    case 416:  // at or past the end of the file
      return RangeOutcome::EndOfFile;
    case 412:  // If-Match or If-Unmodified-Since ruled the file out
      return RangeOutcome::Refused;
    default:
      return RangeOutcome::StatusError;
  }
}

}  // namespace dravik::client
