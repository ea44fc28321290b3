// File opens and reads. An open stands for the file's version at that
// moment (the version is the file handle); each kernel read is one range
// request for exactly the requested window, and its answer must still be
// of that version. When it is not, the read fails, the node takes the new
// version, the kernel drops the file's attributes (and the next open its
// cached pages), and every read through an older handle fails too: a
// reader gets one version's bytes up to an error, never a mix. Nothing is
// cached here.
#include <cerrno>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "filesystem/memfs.hpp"
#include "filesystem/version_check.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

namespace {

using log::kFilesystem;

// The handle of a read the kernel made without an open (it skips OPEN for
// filesystems that do not answer it): the current version.
constexpr std::uint64_t kNoOpen = 0;

std::string shown_time(const fuse::Timestamp& time) {
  const std::time_t seconds = static_cast<std::time_t>(time.seconds);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return fmt::format("{} s", time.seconds);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

// "size 10 -> 4, modification time ... -> ...", naming only what changed.
std::string what_changed(const FileVersion& old, const VersionChange& change, fuse::Timestamp mtime) {
  std::string text;
  if (change.size_changed) text = fmt::format("size {} -> {}", old.size, change.size);
  if (change.time_changed || old.mtime != mtime) {
    if (!text.empty()) text += ", ";
    text += fmt::format("modification time {} -> {}", shown_time(old.mtime), shown_time(mtime));
  }
  return text;
}

FsError stale(std::string text) { return FsError{EIO, std::move(text)}; }

}  // namespace

asio::awaitable<FsResult<fuse::OpenReply>> MemFS::open(const fuse::Open& request) {
  auto node = inodes_.get(request.ino);
  if (!node) co_return std::unexpected(node.error());
  if ((*node)->is_directory()) co_return std::unexpected(FsError::from_errno(EISDIR));
  const Node::Opened opened = (*node)->open();
  // A name the server no longer lists, which the kernel still knew.
  if (opened.removed) co_return std::unexpected(FsError::from_errno(ENOENT));
  co_return fuse::OpenReply{.fh = opened.version, .open_flags = opened.open_flags};
}

asio::awaitable<FsResult<void>> MemFS::release(const fuse::Release& request) {
  if (auto node = inodes_.get(request.ino); node && !(*node)->is_directory()) (*node)->release(request.fh);
  co_return FsResult<void>{};
}

asio::awaitable<FsResult<client::Bytes>> MemFS::read(const fuse::Read& request) {
  auto found = inodes_.get(request.ino);
  // Only regular files are read; anything else gets an error instead of a
  // request for a directory's path.
  if (!found || (*found)->is_directory()) co_return std::unexpected(FsError::from_errno(EIO));
  const SharedNode node = std::move(*found);
  const FileVersion version = node->version();
  if (version.removed) co_return std::unexpected(stale("the file is no longer on the server"));
  if (request.fh != kNoOpen && request.fh != version.number) {
    log::debug(kFilesystem, "read: {} was opened at version {}, now at {}", log::lazily_quoted(node->remote_path()),
               request.fh, version.number);
    co_return std::unexpected(stale("the file changed on the server since it was opened"));
  }

  std::string path = node->remote_path();
  // No lock is held while the request runs.
  auto answer = co_await remote_->read_range(path, request.offset, request.size);
  if (!answer) {
    FsError error = FsError::from_http(answer.error());
    log::error(kFilesystem, "Read error. {}", log::quoted(error.message));
    if (error.explanation) log::error(kFilesystem, "{}", *error.explanation);
    co_return std::unexpected(std::move(error));
  }

  const auto change =
      version_change(OpenedVersion{version.size, version.last_modified}, *answer, request.offset, request.size);
  if (!change && node->version_number() != version.number) {
    // A listing found the change while the request ran. The answer passed
    // the check, but with no Last-Modified to hold it to, its bytes may be
    // the new file's; the old handle's reads fail from here on anyway.
    recycle(co_await asio::this_coro::executor, std::move(answer->bytes));
    co_return std::unexpected(stale("the file changed on the server while it was read"));
  }
  if (!change) {
    if (answer->last_modified && !version.last_modified) node->note_last_modified(version.number, *answer->last_modified);
    co_return std::move(answer->bytes);
  }

  fuse::Timestamp mtime = version.mtime;
  if (change->last_modified) {
    if (auto parsed = client::parse_rfc2822(*change->last_modified)) {
      const auto seconds = std::chrono::floor<std::chrono::seconds>(*parsed);
      mtime = fuse::Timestamp{seconds.time_since_epoch().count(), 0};
    }
  }
  // The first reader to see the change makes the new version and says so;
  // readers that see it too only fail.
  if (node->change_version(version.number, change->size, mtime, change->last_modified)) {
    log::warn(kFilesystem, "{} changed on the server while open ({}); reads of the old version fail",
              log::quoted(path), what_changed(version, *change, mtime));
    invalidate(node->ino());
  }
  recycle(co_await asio::this_coro::executor, std::move(answer->bytes));
  co_return std::unexpected(stale("the file changed on the server while it was read"));
}

}  // namespace dravik::filesystem
