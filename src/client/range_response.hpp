// What an answer to a range request means: the one place that reads the
// status of a range response, both while its body arrives (which bytes of
// a chunk belong to the window, and when to stop) and once it is complete
// (data, end of file, or an error). Pure: no libcurl, no I/O, so every
// case can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/version_stamp.hpp"

namespace dravik::client {

// The request's window: `size` bytes from `offset` of the resource.
struct RangeWindow {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Which part of one body chunk to keep, and whether the transfer stops
// after it because the window is complete.
struct ChunkTake {
  std::size_t from = 0;  // offsets within the chunk, from <= to
  std::size_t to = 0;
  bool stop = false;
};

// A body chunk of `length` bytes that starts `chunk_start` bytes into the
// final response's body, of which `kept` bytes are already in the result.
// `more_expected` says whether the response has more body after this chunk
// (unknown counts as more).
//   206: the body is the range itself, cut to the window's size;
//   200: the server ignored Range and sends the whole resource: keep the
//        window, stop once it has arrived;
//   any other status: keep nothing (the body is read to keep the
//        connection).
ChunkTake take_range_chunk(long status, const RangeWindow& window, std::uint64_t chunk_start, std::size_t length,
                           std::uint64_t kept, bool more_expected);

// What a complete range response yields.
enum class RangeOutcome {
  Data,         // 200 or 206: the bytes kept
  EndOfFile,    // 416: the window starts at or past the end; no bytes
  Refused,      // 412: the resource is not the version the request named
  StatusError,  // anything else: an HttpError of kind Status
};

RangeOutcome range_outcome(long status);

// A Content-Range value "bytes first-last/complete" ("*" for an unknown
// complete length), as a 206 answer carries it.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;
};

// Nothing when the value is not a satisfied byte range (first <= last,
// last below a known complete length) of a length a file can have.
std::optional<ContentRange> parse_content_range(std::string_view value);

// Whether the head of an answer places its body at the window's start: a
// 206's Content-Range must be present, parse and start at the window's
// offset (a 200 holds the whole resource, and any other status no data).
// Nothing when it does; otherwise what is wrong, for an error text. An
// answer cut short is judged by this before its bytes are kept for a
// resumed attempt.
std::optional<std::string> start_fault(long status, std::optional<std::string_view> content_range,
                                       const RangeWindow& window);

// Whether the answer to a resumed attempt is of the same version as the
// first answer: their complete lengths, when both state one, must agree,
// and they must carry the same validators (an answer without the
// Last-Modified or ETag the first had is not known to be of its version),
// or the bytes would come from two versions of the file. Nothing when they
// agree; otherwise what differs, for an error text.
std::optional<std::string> resume_fault(const VersionStamp& first, const VersionStamp& resumed);

// Whether a complete answer of status Data holds the start of the window.
// A 200 does (its window was cut out while it arrived). A 206's
// Content-Range must be present, parse and start at the window's offset,
// and the `kept` bytes must cover the window, or as much of it as the range
// holds when that range ends at the resource's end (a window cut by the end
// of the file is a short read, not an error). More than asked was cut
// already. Nothing when it does; otherwise what is wrong, for an error
// text.
std::optional<std::string> partial_fault(long status, std::optional<std::string_view> content_range,
                                         const RangeWindow& window, std::uint64_t kept);

// The resource's complete length as a complete answer states it: a 206's
// Content-Range ("bytes 0-9/100": 100; "/*" says nothing), a 416's
// ("bytes */100"), a 200's Content-Length, or for a 200 without one the
// body itself when it ended on its own (`body_ended`, `seen` bytes) rather
// than being stopped once the window was in. A length no file can have
// (kMaxFileLength) says nothing.
std::optional<std::uint64_t> complete_length(long status, std::optional<std::string_view> content_range,
                                             std::optional<std::string_view> content_length, bool body_ended,
                                             std::uint64_t seen);

}  // namespace dravik::client
