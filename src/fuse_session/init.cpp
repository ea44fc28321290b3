/*
 * Runs a session's opening handshake as one coroutine loop over a single buffer. Each pass takes a
 * request through read_one, decodes its header and then its INIT body, and has init_reply_for
 * decide the answer. A refusal or a failed send ends the loop with an error, a request for a
 * second INIT starts another pass, and otherwise the agreed values are returned.
 */
#include "fuse_session/init.hpp"

#include <unistd.h>

#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "fuse_session/device_source.hpp"
#include "fuse_session/protocol.hpp"
#include "log/log.hpp"

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";

std::size_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, so 4096 stands in rather than a huge unsigned size.
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

asio::awaitable<std::expected<NegotiatedInit, SessionError>> complete_init(asio::any_io_executor executor,
                                                                          std::shared_ptr<ReplyChannel> channel,
                                                                          RingChoice take_ring) {
  const std::size_t page = page_size();
  const std::size_t buffer_size = init_buffer_size(page);
  // Left uninitialised: only the got.size bytes that a read filled are looked at, and the next
  // pass overwrites them.
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
  const int fd = channel->fd();

  for (;;) {
    const DeviceRead got = co_await read_one(executor, fd, buffer.get(), buffer_size);
    switch (got.kind) {
      case DeviceRead::Kind::Request:
        break;
      case DeviceRead::Kind::EndOfFile:
        co_return std::unexpected(SessionError{SessionError::Kind::Init, "the FUSE device ended before INIT", {}});
      // Unlike in DeviceSource::serve, cancellation is an error here, as there are no negotiated
      // values to return yet.
      case DeviceRead::Kind::Cancelled:
        co_return std::unexpected(io_error("waiting for INIT", ECANCELED));
      case DeviceRead::Kind::ReadFailed:
        co_return std::unexpected(io_error("reading INIT", got.error));
    }
    const std::size_t n = got.size;
    const std::span<const std::byte> request(buffer.get(), n);
    auto header = decode_header(request);
    if (!header) {
      log::trace(kTarget, "initialise: ignoring malformed request before INIT: {}", header.error().message);
      continue;
    }
    if (header->opcode != FUSE_INIT) {
      log::trace(kTarget, "initialise: ignoring opcode {} before INIT", header->opcode);
      continue;
    }

    RequestContext context(channel, header->unique);
    // subspan needs n to be at least sizeof(fuse_in_header), so this must stay after the header
    // check.
    auto init = decode_init(request.subspan(sizeof(fuse_in_header)));
    if (!init) {
      (void)context.reply_error(EIO);
      co_return std::unexpected(
          SessionError{SessionError::Kind::Init, "malformed INIT request: " + init.error().message, {}});
    }
    log::trace(kTarget, "initialise: kernel offers protocol {}.{}, max_readahead {}, flags {:#x}", init->major,
               init->minor, init->max_readahead, init->flags);

    // An empty take_ring is tested first because calling it would throw. The callback is asked
    // before ring_offered, so it may agree and `ring` still be false; a second INIT asks it again.
    const bool ring = take_ring && take_ring(*init) && ring_offered(*init);
    const auto decision = init_reply_for(*init, page, ring);
    if (decision.kind == InitDecision::Kind::Refuse) {
      (void)context.reply_error(decision.error);
      co_return std::unexpected(SessionError{
          SessionError::Kind::Init,
          fmt::format("kernel FUSE protocol {}.{} is not supported (need {}.{} or newer)", init->major, init->minor,
                      kProtocolMajor, kMinimumMinor),
          {}});
    }
    // A view into `decision`, cut to reply_size bytes, so `decision` must outlive the send.
    const std::span<const std::byte> pieces[] = {
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(&decision.reply), decision.reply_size)};
    if (auto sent = context.reply_data(pieces); !sent) {
      co_return std::unexpected(SessionError{SessionError::Kind::Io, "sending the INIT reply", sent.error()});
    }
    if (decision.kind == InitDecision::Kind::AwaitSecondInit) {
      log::trace(kTarget, "initialise: answered with {}.{}, waiting for another INIT", kProtocolMajor,
                 kProtocolMinor);
      continue;
    }

    // Filled by position: the kernel's four offered values first, then what the reply settled on.
    const NegotiatedInit negotiated{init->major,          init->minor,          init->max_readahead,
                                    init->flags,          decision.reply.minor, decision.reply.flags,
                                    decision.reply.max_write, decision.reply.max_pages, ring};
    log::trace(kTarget, "initialise: using protocol 7.{}, flags {:#x}, max_write {}, max_pages {}",
               negotiated.minor, negotiated.flags, negotiated.max_write, negotiated.max_pages);
    co_return negotiated;
  }
}

}  // namespace dravik::fuse
