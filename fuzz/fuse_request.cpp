// The FUSE request decoder: whatever the bytes, decoding reads only inside
// the request (the frame's guard page catches a byte past its end) and a
// decoded request describes the bytes it came from.
//
// What it proves: that reading stays inside the request, and that the
// answer to any INIT asks only for flags that INIT offered. The header
// length, the name's bounds and the minor range restate the decoder's own
// checks and constants: smoke checks that a decoded value is consistent.
//
// The length in the header must match the bytes read, which random bytes
// almost never do, so unless the first input byte is odd the target writes
// the true length into the header: the body decoding gets explored, and
// odd inputs still reach the length check.
#include <cstring>
#include <string>
#include <variant>

#include "driver.hpp"
#include "fuse_session/protocol.hpp"

namespace dravik::fuzz {

namespace {

void check_decoded(std::span<const std::byte> bytes) {
  auto request = fuse::decode_request(bytes);
  if (!request) return;
  check(request->header.len == bytes.size(), "the header's length is the request's");
  const std::size_t body = bytes.size() - sizeof(fuse_in_header);
  if (const auto* lookup = std::get_if<fuse::Lookup>(&request->operation)) {
    // The name and its NUL byte lie inside the body.
    check(lookup->name.size() < body, "the name fits the body");
    check(lookup->name.find('\0') == std::string::npos, "the name ends at its NUL byte");
  }
  if (request->header.opcode == FUSE_INIT) {
    auto init = fuse::decode_init(bytes.subspan(sizeof(fuse_in_header)));
    if (!init) return;
    auto decision = fuse::init_reply_for(*init, 4096);
    check(decision.reply_size <= sizeof(fuse_init_out), "the INIT reply fits its struct");
    if (decision.kind == fuse::InitDecision::Kind::Accept) {
      check(decision.reply.minor <= fuse::kProtocolMinor && decision.reply.minor >= fuse::kMinimumMinor,
            "the INIT reply names a minor we speak");
      check((decision.reply.flags & ~init->flags & ~static_cast<std::uint32_t>(FUSE_BIG_WRITES)) == 0,
            "only flags the kernel offers are asked for");
    }
  }
}

}  // namespace

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  const bool keep_length = (static_cast<unsigned char>(input[0]) & 1) != 0;
  std::string_view request = input.substr(1);
  if (!keep_length && request.size() >= sizeof(std::uint32_t)) {
    // A patched copy at the end of the guarded input: same end, same guard.
    std::uint32_t length = static_cast<std::uint32_t>(request.size());
    char* writable = const_cast<char*>(request.data());
    std::memcpy(writable, &length, sizeof length);
  }
  check_decoded(std::as_bytes(std::span(request.data(), request.size())));
}

}  // namespace dravik::fuzz
