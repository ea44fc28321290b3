// Filling a directory from the server's listing.
#include <malloc.h>

#include <cerrno>
#include <chrono>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

namespace {

using log::kFilesystem;

constexpr std::size_t kLargeListing = 4096;

// A name the kernel can take as a directory entry: an empty name, "." and
// "..", or one holding "/" or NUL would make it reject the whole listing or
// shadow the special entries.
bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

fuse::Timestamp to_timestamp(std::chrono::system_clock::time_point when) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(when - seconds);
  return fuse::Timestamp{seconds.time_since_epoch().count(), static_cast<std::uint32_t>(nanoseconds.count())};
}

Inode new_node(InodeNumber ino, std::uint32_t mode, std::uint64_t size, fuse::Timestamp mtime) {
  Inode inode;
  inode.attr.ino = ino;
  inode.attr.size = size;
  inode.attr.mtime = mtime;
  inode.attr.mode = mode;
  inode.attr.nlink = 1;
  return inode;
}

}  // namespace

asio::awaitable<FsResult<void>> MemFS::fetch_remote(std::string path, InodeNumber ino) {
  auto listing = co_await http_.list(path);
  if (!listing) co_return std::unexpected(FsError::from_http(listing.error()));

  // Names are never renamed or removed, so the directory's path is the same
  // for every entry of this listing: walk the tree once, on the first file.
  std::optional<std::string> directory_path;
  // Each entry's name moves into the tree rather than being copied: with a
  // long name, or a million of them, a copy would cost as much again.
  for (client::RemoteEntry& entry : *listing) {
    if (!entry.type || (*entry.type != "file" && *entry.type != "directory")) continue;
    if (!entry.name) {
      log::debug(kFilesystem, "fetch_remote: Skipping {} entry without a name", *entry.type);
      continue;
    }
    if (!is_entry_name(*entry.name)) {
      log::debug(kFilesystem, "fetch_remote: Skipping entry with invalid name {}", log::lazily_quoted(*entry.name));
      continue;
    }
    const fuse::Timestamp mtime = to_timestamp(entry.parse_rfc2822());
    entry.mtime.reset();  // its memory can hold the nodes made next
    // The build steps are named objects: a closure created inside a co_await
    // expression is destroyed twice by GCC 12.

    if (*entry.type == "file") {
      // `files` stays locked until the node is in the tree, so a read never
      // finds a record whose node is missing.
      auto files_guard = co_await files_.mutex.lock();
      if (!directory_path) directory_path = co_await full_path(ino);
      std::string file_path = join_path(*directory_path, *entry.name);
      const std::uint64_t size = entry.size.value_or(0);
      const BuildStep build_file = [&](InodeNumber new_ino) {
        log::debug(kFilesystem, "fetch_remote: Adding file {}", log::lazily_quoted(file_path));
        files_.value.append(RemoteFile{ino, new_ino, std::move(file_path)});
        return new_node(new_ino, kFileMode, size, mtime);
      };
      (void)co_await make_node(ino, std::move(*entry.name), build_file);
    } else {
      const BuildStep build_directory = [&](InodeNumber new_ino) {
        log::debug(kFilesystem, "fetch_remote: Adding directory {} - {}", log::lazily_quoted(*entry.name), ino);
        Inode directory = new_node(new_ino, kDirectoryMode, 0, mtime);
        directory.directory = std::make_unique<Directory>();
        directory.directory->parent = ino;
        return directory;
      };
      (void)co_await make_node(ino, *entry.name, build_directory);
    }
    // An entry that could not become a node (name already present, parent
    // gone or not a directory) is skipped; the rest still count.
  }
  if (listing->size() >= kLargeListing) {
    // The listing's buffers were freed between the tree's new nodes; hand
    // the pages they leave back instead of keeping them resident.
    listing->clear();
    listing->shrink_to_fit();
    ::malloc_trim(0);
  }
  co_return FsResult<void>{};
}

asio::awaitable<FsResult<void>> MemFS::make_node(InodeNumber parent, std::string name, const BuildStep& build) {
  log::debug(kFilesystem, "make_node: parent: {}, name: {}", parent, log::lazily_quoted(name));
  auto inodes_guard = co_await inodes_.mutex.lock();
  auto node = inodes_.value.get(parent);
  if (!node) co_return std::unexpected(FsError::from_errno(ENOENT));
  auto parent_guard = co_await (*node)->mutex.lock();
  Directory* directory = (*node)->inode.directory.get();
  if (directory == nullptr) co_return std::unexpected(FsError::from_errno(ENOTDIR));
  if (directory->children.contains(name)) co_return std::unexpected(FsError::from_errno(EEXIST));

  // The name and the node go in under the same locks: the tree never holds
  // a name without its node or a node without its name.
  VacantEntry vacant = inodes_.value.vacant_entry();
  Inode inode = build(vacant.ino());
  directory->children.emplace(std::move(name), vacant.ino());
  vacant.insert(std::move(inode));
  co_return FsResult<void>{};
}

}  // namespace dravik::filesystem
