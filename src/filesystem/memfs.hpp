// MemFS: the in-memory filesystem.
//
// The tree holds what the server's listings have shown so far: an inode
// table of directories and regular files, the remote path of every file,
// and the table of open directory handles. It only grows: no node, name or
// file record is ever removed or changed once added, so anything a handler
// took from a table stays valid.
//
// Lock order (every lock is an AsyncMutex, released at the end of the scope
// that took it; no lock is held while a request waits on the server):
//   1. `files` or `dir_handles` (never both);
//   2. `inodes`;
//   3. node mutexes, at most two at once (a directory and one of its
//      children), always taken and released while `inodes` is held, so they
//      never contend with each other;
//   4. a DirHandle's own mutex (only under `dir_handles`).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/http.hpp"
#include "config/settings.hpp"
#include "fuse_session/types.hpp"
#include "runtime/async_mutex.hpp"

namespace dravik::filesystem {

namespace asio = boost::asio;

using InodeNumber = std::uint64_t;
inline constexpr InodeNumber kRootInode = 1;

inline constexpr std::uint32_t kDirectoryMode = 0040755;
inline constexpr std::uint32_t kFileMode = 0100444;

// A filesystem error: an errno when there is one, otherwise only a message
// (HTTP failures); the dispatcher answers EIO for the latter.
struct FsError {
  std::optional<int> errno_value;
  std::string message;

  static FsError from_errno(int value);
  static FsError from_message(std::string text) { return FsError{std::nullopt, std::move(text)}; }
  // A failed listing or read: "HTTP <status>: <the error's display text>".
  static FsError from_http(const client::HttpError& error);
  int reply_errno() const;
};

template <typename T>
using FsResult = std::expected<T, FsError>;

// What every node shows of owner and permissions: the same for the whole
// tree, so it is kept once and applied to each reply. Without the access
// keys: root:root, modes as they are.
struct NodeAccess {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t umask = 0;  // permission bits taken from every mode

  static NodeAccess from(const config::Settings& settings);
};

// What a node reports. Blocks, access and change times are 0 for every
// node of this filesystem, and the owner is the same for all, so the tree
// keeps only what can differ and builds the kernel's full record when it
// replies.
struct NodeAttributes {
  InodeNumber ino = 0;
  std::uint64_t size = 0;
  fuse::Timestamp mtime;
  std::uint32_t mode = 0;  // kDirectoryMode or kFileMode; the umask applies when shown
  std::uint32_t nlink = 0;

  fuse::FileAttributes to_fuse(const NodeAccess& access) const;
};

struct Directory {
  // Entry names exactly as the listing gave them, compared bytewise.
  std::unordered_map<std::string, InodeNumber> children;
  std::optional<InodeNumber> parent;  // absent only for the root

  // ".", "..", then one record per child; offsets 1, 2, 3, ... A snapshot:
  // children added later are not in it.
  std::vector<fuse::SharedDirectoryEntry> collect_entries(const NodeAttributes& attr) const;
};

enum class InodeKind { File, Directory };

struct Inode {
  NodeAttributes attr;
  // Set for directories; a regular file carries nothing else.
  std::unique_ptr<Directory> directory;

  InodeKind kind() const { return directory ? InodeKind::Directory : InodeKind::File; }
};

// A node behind its own mutex, shared by the table and any handler using it.
struct Node {
  explicit Node(Inode value) : inode(std::move(value)) {}
  runtime::AsyncMutex mutex;
  Inode inode;
};
using SharedNode = std::shared_ptr<Node>;

class InodeTable;

// The slot for the next inode number; inserting fills it and advances the
// counter by one.
class VacantEntry {
 public:
  InodeNumber ino() const { return ino_; }
  void insert(Inode inode);

 private:
  friend class InodeTable;
  VacantEntry(InodeTable& table, InodeNumber ino) : table_(table), ino_(ino) {}
  InodeTable& table_;
  InodeNumber ino_;
};

class InodeTable {
 public:
  // The node stored under the number, or ENOENT.
  FsResult<SharedNode> get(InodeNumber ino) const;
  VacantEntry vacant_entry() { return VacantEntry(*this, next_ino_); }
  InodeNumber next_ino() const { return next_ino_; }  // for tests: the number the next node gets

 private:
  friend class VacantEntry;
  // Numbers are handed out densely from 1 and never reused, so the table is
  // indexed by number directly; a deque grows without copying or slack.
  std::deque<SharedNode> nodes_;
  InodeNumber next_ino_ = 1;
};

struct RemoteFile {
  InodeNumber parent;
  InodeNumber ino;
  std::string path;  // full remote path, always beginning with "/"
};

// Every regular file's record, in discovery order, with an index by inode
// number so that a read finds its path in constant time however many files
// the mount knows. Records never move once appended.
class Files {
 public:
  void append(RemoteFile file);
  const RemoteFile* find(InodeNumber ino) const;

 private:
  std::deque<RemoteFile> records_;
  // Inode numbers are dense, so the index is a table by number: position + 1
  // of the number's record, 0 for none.
  std::vector<std::uint32_t> position_by_ino_;
};

struct DirHandle {
  explicit DirHandle(std::vector<fuse::SharedDirectoryEntry> snapshot) : entries(std::move(snapshot)) {}
  runtime::AsyncMutex mutex;
  std::vector<fuse::SharedDirectoryEntry> entries;
};
using SharedDirHandle = std::shared_ptr<DirHandle>;

// Open directory handles; the slot index is the file handle. The most
// recently freed slot is reused first.
class DirHandleTable {
 public:
  std::uint64_t insert(SharedDirHandle handle);
  SharedDirHandle get(std::uint64_t fh) const;  // null when not in use
  bool remove(std::uint64_t fh);

 private:
  std::vector<SharedDirHandle> slots_;
  std::vector<std::size_t> free_;
};

template <typename T>
struct Guarded {
  runtime::AsyncMutex mutex;
  T value;
};

class MemFS final : public fuse::Filesystem {
 public:
  explicit MemFS(const config::Settings& settings);

  // The dispatcher: one reply per handled request; unhandled kinds are left
  // for the session's default answer.
  asio::awaitable<fuse::RequestContext::Result> call(fuse::RequestContext& context,
                                                     fuse::Operation operation) override;

  // Lists the directory on the server and adds every listed name it does not
  // hold yet.
  asio::awaitable<FsResult<void>> fetch_remote(std::string path, InodeNumber ino);

  // Builds the node for a new name: receives the new inode number.
  using BuildStep = std::function<Inode(InodeNumber)>;
  asio::awaitable<FsResult<void>> make_node(InodeNumber parent, std::string name, const BuildStep& build);

  // The remote path of a directory inode: "/" for the root, "/docs/img" below.
  asio::awaitable<std::string> full_path(InodeNumber ino);

  // Handlers.
  asio::awaitable<FsResult<fuse::EntryReply>> do_lookup(const fuse::Lookup& request);
  asio::awaitable<FsResult<fuse::AttrReply>> getattr(const fuse::Getattr& request);
  asio::awaitable<FsResult<fuse::OpenReply>> do_opendir(const fuse::Opendir& request);
  asio::awaitable<FsResult<std::vector<fuse::SharedDirectoryEntry>>> do_readdir(const fuse::Readdir& request);
  asio::awaitable<FsResult<void>> releasedir(const fuse::Releasedir& request);
  asio::awaitable<FsResult<client::Bytes>> read(const fuse::Read& request);
  // Gives a read's bytes back once sent, for the lane's next read.
  void recycle(const asio::any_io_executor& lane, client::Bytes bytes) const { http_.recycle(lane, std::move(bytes)); }

  // The tables, for tests that look at the tree directly.
  Guarded<InodeTable>& inodes() { return inodes_; }
  Guarded<Files>& files() { return files_; }

 private:
  asio::awaitable<std::optional<InodeNumber>> name_to_inode(InodeNumber parent, const std::string& name);
  asio::awaitable<FsResult<fuse::EntryReply>> lookup_inode(InodeNumber parent, const std::string& name);

  client::HTTP http_;
  NodeAccess access_;
  Guarded<InodeTable> inodes_;
  Guarded<Files> files_;
  fuse::Validity ttl_{86400, 0};
  Guarded<DirHandleTable> dir_handles_;
};

// "/" + name for the root, path + "/" + name below it.
std::string join_path(std::string_view directory, std::string_view name);

}  // namespace dravik::filesystem
