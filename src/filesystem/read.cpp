// File reads: one range request per kernel read, for exactly the requested
// window; nothing is cached.
#include <cerrno>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

asio::awaitable<FsResult<client::Bytes>> MemFS::read(const fuse::Read& request) {
  std::string path;
  {
    auto files_guard = co_await files_.mutex.lock();
    const RemoteFile* file = files_.value.find(request.ino);
    if (file == nullptr) {
      // Only regular files are read, and each has a record; anything else
      // gets an error instead of a request for an empty path.
      co_return std::unexpected(FsError::from_errno(EIO));
    }
    path = file->path;
  }
  // No lock is held while the request runs.
  auto bytes = co_await http_.read_range(std::move(path), request.offset, request.size);
  if (!bytes) {
    FsError error = FsError::from_http(bytes.error());
    log::error(log::kFilesystem, "Read error. {}", log::quoted(error.message));
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(*bytes);
}

}  // namespace dravik::filesystem
