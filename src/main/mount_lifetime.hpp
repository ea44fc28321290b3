// The mount lifetime: check the mount point, build the filesystem, prove the
// server answers with a listing, mount, serve until a termination signal or
// the end of the session, unmount.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "runtime/exit_status.hpp"

namespace dravik {

namespace filesystem {
class MemFS;
}

// The mount helper's option string: "ro,fsname=dravik-http,auto_unmount,allow_other"
// then "subtype=dravik", so that the mount table shows the type fuse.dravik,
// without the access keys. allow_other = false leaves allow_other out: the
// kernel then lets only the mounting user's processes in (root's too
// only when root mounted). Any access key adds
// default_permissions, so that the kernel enforces the owner and modes
// every node shows.
std::string mount_options(const config::Settings& settings);

// Success once serving has ended and the mount is gone. Otherwise what
// stopped it before serving: the mount point (status 4), the connection
// test (status 5), or mounting, INIT or the signal set-up (status 1, the
// error's debugging rendering on the "Error: " line).
boost::asio::awaitable<std::expected<void, StartupError>> mount_lifetime(const config::Settings& settings);

// Lists the root once before mounting; a failure comes back with the
// connection-failed status.
boost::asio::awaitable<std::expected<void, StartupError>> connection_test(filesystem::MemFS& filesystem);

}  // namespace dravik
