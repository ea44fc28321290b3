// What the filesystem needs of the server: a directory's listing, a range
// of a file with what the answer says of the whole file, and a way to give
// a read's buffer back. main builds it over the HTTP client; tests may
// stand in for it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/http.hpp"
#include "config/settings.hpp"

namespace dravik::filesystem {

class Remote {
 public:
  template <typename T>
  using Result = std::expected<T, client::HttpError>;

  virtual ~Remote() = default;
  // The files and directories the directory at the tree path lists, in
  // the server's order.
  virtual boost::asio::awaitable<Result<std::vector<client::ListedEntry>>> list(std::string path) = 0;
  // Bytes [offset, offset + size) of the file at the tree path, with what
  // the answer says of the file's version; `expected`, when given, is the
  // version the bytes must be of (the server may refuse another).
  virtual boost::asio::awaitable<Result<client::RangeAnswer>> read_range(
      std::string path, std::uint64_t offset, std::uint64_t size,
      std::shared_ptr<const client::VersionStamp> expected) = 0;
  // A read's bytes, once sent, for the next read on the same lane.
  virtual void recycle(const boost::asio::any_io_executor& lane, client::Bytes bytes) = 0;
  // Sets up what the lane's requests need, which they otherwise do on first
  // use; the error says why that cannot be done.
  virtual std::expected<void, std::string> prepare(const boost::asio::any_io_executor&) { return {}; }
};

// The server of the settings, through the HTTP client.
std::shared_ptr<Remote> http_remote(const config::Settings& settings);

}  // namespace dravik::filesystem
