// The INIT exchange that opens every FUSE session: read until the kernel's
// INIT arrives (anything before it is ignored), answer it with the values
// init_reply_for settles on, and go on reading when the kernel offered a
// newer major and is expected to try again with ours.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"
#include "fuse_session/session.hpp"

namespace dravik::fuse {

// Reads from the channel's descriptor (non-blocking) into a buffer of
// init_buffer_size(page size) bytes. A kernel older than 7.23 gets EPROTO,
// a malformed INIT gets EIO; both, and a failing device, are an Init or Io
// SessionError.
// Asked with the kernel's INIT: true takes the ring transport when the
// kernel offers it (the rings must then be ready to register once INIT is
// answered).
using RingChoice = std::function<bool(const InitRequest& request)>;

boost::asio::awaitable<std::expected<NegotiatedInit, SessionError>> complete_init(
    boost::asio::any_io_executor executor, std::shared_ptr<ReplyChannel> channel, RingChoice take_ring = {});

}  // namespace dravik::fuse
