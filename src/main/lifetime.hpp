// The main task: install the logger, read the settings, then mount and
// serve until a termination signal or the end of the session.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace dravik {

// Yields the process status.
boost::asio::awaitable<int> main_task(int argc, char** argv);

}  // namespace dravik
