// The mount lifetime: check the mount point, build the filesystem, prove the
// server answers with a listing, mount, serve until a termination signal or
// the end of the session, unmount.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"

namespace dravik {

namespace filesystem {
class MemFS;
}

// The mount helper's option string: "ro,fsname=dravik-http,auto_unmount,allow_other"
// without the access keys. allow_other = false leaves allow_other out: the
// kernel then lets only the mounting user's processes in (root's too
// only when root mounted). Any access key adds
// default_permissions, so that the kernel enforces the owner and modes
// every node shows.
std::string mount_options(const config::Settings& settings);

// Success once serving has ended and the mount is gone; an error (its
// debugging rendering) when mounting, INIT or the signal set-up failed.
// A mount point that is not a directory and a failed connection test end
// the process themselves.
boost::asio::awaitable<std::expected<void, std::string>> mount_lifetime(const config::Settings& settings);

// Lists the root once before mounting; a failure ends the process with the
// connection-failed status.
boost::asio::awaitable<void> connection_test(filesystem::MemFS& filesystem);

}  // namespace dravik
