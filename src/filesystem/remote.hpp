// What the filesystem needs of the server: a directory's listing, and a
// range of a file (written into the reply that carries it) with what the
// answer says of the whole file. Each request goes through the lane it
// runs on. main builds it over the HTTP client; tests may stand in for it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/http.hpp"
#include "config/settings.hpp"
#include "runtime/lane.hpp"
#include "statistics/statistics.hpp"

namespace dravik::filesystem {

class Remote {
 public:
  template <typename T>
  using Result = std::expected<T, client::HttpError>;

  virtual ~Remote() = default;
  // The files and directories the directory at the tree path lists, in
  // the server's order.
  virtual boost::asio::awaitable<Result<std::vector<client::ListedEntry>>> list(runtime::Lane& lane,
                                                                                 std::string path) = 0;
  // Bytes [offset, offset + into.size()) of the file at the tree path,
  // written into `into`, with how many came and what the answer says of
  // the file's version; `expected`, when given, is the version the bytes
  // must be of (the server may refuse another).
  virtual boost::asio::awaitable<Result<client::RangeAnswer>> read_range(
      runtime::Lane& lane, std::string path, std::uint64_t offset, std::span<char> into,
      std::shared_ptr<const client::VersionStamp> expected) = 0;
  // Sets up what the lane's requests need, which they otherwise do on first
  // use; the error says why that cannot be done.
  virtual std::expected<void, std::string> prepare(runtime::Lane&) { return {}; }
};

// The server of the settings, through the HTTP client, its requests
// counted in `statistics` (a Statistics of its own when none is given).
std::shared_ptr<Remote> http_remote(const config::Settings& settings,
                                    std::shared_ptr<statistics::Statistics> statistics = nullptr);

}  // namespace dravik::filesystem
