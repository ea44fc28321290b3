// File opens and reads. A file node stands for one version of the file;
// each kernel read is one range request for exactly the requested window,
// asking the server for that version (the validators of its first answer),
// and its answer must still be of that version. When it is not, the read
// fails, the node is superseded (every later read of it fails too), the
// kernel forgets the node's attributes and the parent's listing is listed
// again, so that the next lookup of the name finds the new file on an
// inode of its own: a reader gets one version's bytes up to an error,
// never a mix. Nothing is cached here.
#include <cerrno>
#include <ctime>
#include <span>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "filesystem/memfs.hpp"
#include "filesystem/version_check.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

namespace {

using log::kFilesystem;

// The file handle of every open: the node is the version, so the handle
// need not say more.
constexpr std::uint64_t kOpenHandle = 1;

std::string shown_time(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return fmt::format("{} s", static_cast<long long>(seconds));
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

// How a validator of the version's first answer compares with the one of
// the answer that changed: "ETag "v1" -> "v2"", "ETag no longer sent".
template <typename T, typename Show>
std::string validator_change(std::string_view what, std::string_view header, const std::optional<T>& before,
                             const std::optional<T>& now, Show show) {
  if (before && now) return fmt::format("{} {} -> {}", what, show(*before), show(*now));
  if (before) return fmt::format("{} no longer sent", header);
  return fmt::format("{} sent where the first answer had none", header);
}

// "size 10 -> 4, modification time ... -> ...", naming only what changed;
// `noted` is what the answer was held to (none: the listing alone).
std::string what_changed(const FileVersion& old, const client::VersionStamp* noted, const VersionChange& change) {
  if (change.refused) return "the server no longer has the version read so far: 412 Precondition Failed";
  std::vector<std::string> parts;
  if (change.size_changed) parts.push_back(fmt::format("size {} -> {}", old.size, change.size));
  const client::VersionStamp first = noted ? *noted : client::VersionStamp{};
  if (change.time_changed) {
    parts.push_back(validator_change("modification time", "Last-Modified", first.last_modified,
                                     change.last_modified, [](auto when) { return shown_time(when); }));
  }
  if (change.etag_changed) {
    parts.push_back(validator_change("ETag", "ETag", first.etag, change.etag,
                                     [](const std::string& tag) { return log::quoted(tag); }));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

FsError stale(std::string text) { return FsError{EIO, std::move(text)}; }

}  // namespace

asio::awaitable<FsResult<fuse::OpenReply>> MemFS::open(const fuse::Open& request) {
  auto node = tree_->inodes().get(request.ino);
  if (!node) co_return std::unexpected(node.error());
  if ((*node)->is_directory()) co_return std::unexpected(FsError::from_errno(EISDIR));
  // Counted as the kernel's until RELEASE.
  const Node::Opened opened = (*node)->open();
  // A name the server no longer lists, which the kernel still knew.
  if (opened.removed) co_return std::unexpected(FsError::from_errno(ENOENT));
  // The kernel ties the path to the old version's inode: ESTALE makes it
  // look the name up again, which finds the new one.
  if (opened.superseded) co_return std::unexpected(FsError::from_errno(ESTALE));
  co_return fuse::OpenReply{.fh = kOpenHandle, .open_flags = opened.open_flags};
}

asio::awaitable<FsResult<void>> MemFS::release(const fuse::Release& request) {
  // The open's hold ends; the node goes when nothing else holds it.
  if (auto node = tree_->inodes().get(request.ino); node && !(*node)->is_directory()) (void)(*node)->closed();
  co_return FsResult<void>{};
}

void MemFS::log_read_error(InodeNumber ino, const std::string& path, const FsError& error) {
  const auto not_shown = read_errors_.admit(ino);
  if (!not_shown) return;
  log::error(kFilesystem, "Read error. {}", log::quoted(error.message));
  if (error.explanation) log::error(kFilesystem, "{}", *error.explanation);
  if (*not_shown > 0) log::error(kFilesystem, "{} more read errors of {} were not shown", *not_shown, log::quoted(path));
}

void MemFS::warn_unverifiable_once(const std::string& path) {
  if (warned_unverifiable_.exchange(true, std::memory_order_relaxed)) return;
  log::warn(kFilesystem,
            "Range answers for {} state neither the file's length nor Last-Modified nor ETag: a change of such a "
            "file is seen only where its end moves",
            log::quoted(path));
}

asio::awaitable<FsResult<std::size_t>> MemFS::read(runtime::Lane& lane, const fuse::Read& request,
                                                  std::span<char> into) {
  auto found = tree_->inodes().get(request.ino);
  // Only regular files are read; anything else gets an error instead of a
  // request for a directory's path.
  if (!found || (*found)->is_directory()) co_return std::unexpected(FsError::from_errno(EIO));
  const SharedNode node = std::move(*found);
  const FileVersion version = node->version();
  if (version.removed) co_return std::unexpected(stale("the file is no longer on the server"));
  if (version.superseded) {
    log::debug(kFilesystem, "read: {} changed on the server since it was opened", log::lazily_quoted(node->remote_path()));
    co_return std::unexpected(stale("the file changed on the server since it was opened"));
  }

  std::string path = node->remote_path();
  // No lock is held while the request runs.
  auto answer = co_await remote_->read_range(lane, path, request.offset, into, version.stamp);
  if (!answer) {
    FsError error = FsError::from_http(answer.error());
    log_read_error(node->ino(), path, error);
    co_return std::unexpected(std::move(error));
  }

  // The version's first answer gives it its validators, which the node
  // keeps once, whichever answer comes first.
  std::shared_ptr<const client::VersionStamp> noted;
  if (!version.stamp) noted = std::make_shared<const client::VersionStamp>(answer->stamp);
  const Node::Verdict verdict = node->hold(*answer, request.offset, request.size, std::move(noted));
  if (verdict.held == Node::Held::Same) {
    if (!answer->past_end && !answer->stamp.complete_length && !answer->stamp.has_validators() && request.size > 0) {
      warn_unverifiable_once(path);
    }
    co_return answer->size;
  }
  // The first reader to see the change says so; readers that see it too,
  // or whose answer came after a listing found it, only fail.
  if (verdict.held == Node::Held::Changed) {
    statistics_->on(lane)->versions_changed.add();
    log::warn(kFilesystem, "{} changed on the server while open ({}); reads of the old version fail",
              log::quoted(path), what_changed(version, verdict.noted.get(), *verdict.change));
    invalidate(node->ino());
    if (const Node* parent = node->parent()) parent->mark_stale();
  }
  co_return std::unexpected(stale("the file changed on the server while it was read"));
}

}  // namespace dravik::filesystem
