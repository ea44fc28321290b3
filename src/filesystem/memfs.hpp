// MemFS: the in-memory filesystem.
//
// The tree holds what the server's listings have shown: an inode table of
// directories and regular files, each directory's current listing, and the
// table of open directory handles. A directory is listed when it is used,
// not when it is named: its own name looks up and stats from its parent's
// listing, and its listing is fetched at its first OPENDIR or the first
// lookup of a name inside it. It follows the server: a listing is good for
// `metadata_ttl` seconds, after which the next such use lists it again, and
// the directory then becomes the new listing. Names that are new become
// nodes; names no longer listed leave the directory (their nodes stay
// valid for the kernel, which may still hold them, but are marked
// removed, and the kernel is told to drop the names); a file whose size
// or modification time changed becomes a new node.
//
// A node stays while something holds it (node.hpp, lifetime.cpp): its
// directory's listing, the kernel (the lookups it counts until FORGET, an
// open handle), a handle's snapshot, a request in flight. One nothing
// holds is freed at once. Above `max_metadata_mb`, the listings of the
// directories used least recently are dropped, all but the names the
// kernel holds, and listed again at their next use. A directory whose
// listing repeats an ancestor's, as a link back to it shows, keeps no
// names: it would be the ancestor again, and so on without end; lookups
// of it answer as the ancestor, which the kernel refuses as a loop.
//
// A traversal (find, du, rsync, cp -r) uses a directory's subdirectories
// one after another in listing order; once two neighbours are used in that
// order, the next few are listed ahead, a bounded number at once for the
// whole mount (traversal.cpp).
//
// A file node stands for one version of the file: the one the listing
// showed, as its first range answer's validators (Last-Modified, ETag) pin
// it down. Every range answer is held to it in one lock hold (complete
// length against the listed size, validators against the first answer's),
// and later requests ask the server for that version only (If-Match,
// If-Unmodified-Since). A change seen by a read or by a listing supersedes
// the node: its reads fail with EIO, so no reader ever gets bytes of two
// versions, and the next lookup of the name finds a new node, with an
// inode of its own. The kernel's page cache is an inode's, so pages of two
// versions never meet: old readers keep theirs, new opens read and map the
// new version at full speed. A path the kernel still ties to the old
// inode is told ESTALE (OPEN, GETATTR of the path), on which it looks the
// name up again.
//
// A node knows its parent and its name, so its remote path is built by
// walking up, never by searching. A directory's children are an immutable,
// reference-counted snapshot sorted by name: directory handles share it,
// and listing again publishes a new one whole (or keeps the old one when
// no name came or went).
//
// Lock rules (no lock is held while a request waits on the server, except
// a directory's `fetch` lock, which is the one listing request in flight
// for that directory):
//   - `InodeTable` has a reader/writer lock, held only for the few steps of
//     a get, of placing new nodes or of freeing some, never across a
//     suspension: readers do not exclude each other.
//   - Each node has a SpinLock over what a listing, a read or the kernel
//     can change (its attributes and version, the lookups the kernel
//     counts and its open handles, and for a directory its current listing
//     and when it was fetched); held for a handful of instructions, never
//     with another node's lock or the table's lock.
//   - Freeing a node takes the table's lock and the tree's lock over its
//     directories (a plain mutex, held for a registration or a walk of
//     them): no node's last reference may be let go of while a lock is
//     held; what a lock guards is moved out and freed after it.
//   - The metadata budget's drop runs one at a time (`trimming_`, taken
//     only with try_lock); it takes each directory's `fetch` lock with
//     try_lock too, so it never waits for a listing.
//   - A directory's `fetch` AsyncMutex is taken before anything else, and
//     only by a listing of that directory; lookups and reads of other
//     directories never wait for it. A listing fetched ahead holds it too,
//     so that a user's listing of the same directory joins it.
//   - The table of listings fetched ahead (listings_ahead.hpp) has a plain
//     mutex, held for an insert or remove and never with a node's lock.
//   - The directory-handle table has a plain mutex held for an insert, get
//     or remove; handles are immutable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/http.hpp"
#include "config/settings.hpp"
#include "filesystem/fs_error.hpp"
#include "filesystem/listings_ahead.hpp"
#include "filesystem/node.hpp"
#include "filesystem/read_errors.hpp"
#include "filesystem/remote.hpp"
#include "filesystem/tree.hpp"
#include "filesystem/version_check.hpp"
#include "fuse_session/types.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/lane.hpp"
#include "runtime/spin_lock.hpp"
#include "statistics/statistics.hpp"

namespace dravik::filesystem {

namespace asio = boost::asio;

// What every node shows of owner and permissions: the same for the whole
// tree, so it is kept once and applied to each reply. Without the access
// keys: root:root, modes as they are.
struct NodeAccess {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t umask = 0;  // permission bits taken from every mode

  static NodeAccess from(const config::Settings& settings);
};

// An open directory: the listing it was opened on, and what "." and ".."
// name. Its records are ".", "..", then the children in name order; the
// record at position p carries offset p + 1.
struct DirHandle {
  InodeNumber self = 0;
  InodeNumber parent = 0;
  SharedListing listing;
  SharedNode directory;  // open, so never dropped or freed

  std::size_t records() const { return listing->children.size() + 2; }
};
using SharedDirHandle = std::shared_ptr<const DirHandle>;

// Open directory handles; the slot index is the file handle. The most
// recently freed slot is reused first.
class DirHandleTable {
 public:
  std::uint64_t insert(SharedDirHandle handle);
  SharedDirHandle get(std::uint64_t fh) const;  // null when not in use
  // The handle, which leaves the table; null when not in use.
  SharedDirHandle take(std::uint64_t fh);

 private:
  mutable std::mutex mutex_;
  std::vector<SharedDirHandle> slots_;
  std::vector<std::size_t> free_;
};

// Listings ahead run as tasks of their own that hold the MemFS: it must be
// owned by a std::shared_ptr for them to start (main and the tests make it
// so); otherwise nothing is listed ahead.
class MemFS final : public fuse::Filesystem, public std::enable_shared_from_this<MemFS> {
 public:
  // Listings in flight ahead of traversals, for the whole mount.
  static constexpr std::size_t kMaxListingsAhead = 16;

  // What it sees (listings fetched, versions changed) is counted in
  // `statistics`, the mount's; in one of its own when none is given.
  MemFS(const config::Settings& settings, std::shared_ptr<Remote> remote,
        std::shared_ptr<statistics::Statistics> statistics = nullptr);
  // Lets go of the whole tree; nodes others still hold stay, without
  // their listings.
  ~MemFS() override;
  MemFS(const MemFS&) = delete;
  MemFS& operator=(const MemFS&) = delete;

  // The dispatcher: one reply per handled request; unhandled kinds are left
  // for the session's default answer.
  asio::awaitable<fuse::RequestContext::Result> call(fuse::RequestContext& context,
                                                     fuse::Operation operation) override;
  void attach(std::shared_ptr<fuse::Notifier> notifier) override;

  // Lists the directory on the server, through the lane the caller runs
  // on, and makes it the new listing.
  asio::awaitable<FsResult<void>> fetch_remote(runtime::Lane& lane, std::string path, InodeNumber ino);

  // The remote path of a node: "/" for the root, "/docs/img" below.
  asio::awaitable<std::string> full_path(InodeNumber ino);

  // Handlers; those that may ask the server do it through `lane`, the one
  // they run on.
  asio::awaitable<FsResult<fuse::EntryReply>> do_lookup(runtime::Lane& lane, const fuse::Lookup& request);
  asio::awaitable<FsResult<fuse::AttrReply>> getattr(const fuse::Getattr& request);
  // OPENDIR of a directory whose listing cannot be read, and never could,
  // answers ENODATA; one listed before opens on what it holds.
  asio::awaitable<FsResult<fuse::OpenReply>> do_opendir(runtime::Lane& lane, const fuse::Opendir& request);
  asio::awaitable<FsResult<fuse::DirectoryReply>> do_readdir(const fuse::Readdir& request);
  asio::awaitable<FsResult<void>> releasedir(const fuse::Releasedir& request);
  asio::awaitable<FsResult<fuse::OpenReply>> open(const fuse::Open& request);
  asio::awaitable<FsResult<void>> release(const fuse::Release& request);
  // Writes the bytes into `into` (request.size of them at most, the reply's
  // own memory) and says how many there are.
  asio::awaitable<FsResult<std::size_t>> read(runtime::Lane& lane, const fuse::Read& request, std::span<char> into);
  // FORGET: the kernel gives back `count` lookups of the node. A node it
  // no longer holds, that no listing names, is freed.
  void forget(InodeNumber ino, std::uint64_t count);
  // Sets up the requests of this lane; the error says why they cannot be.
  std::expected<void, std::string> prepare_client(runtime::Lane& lane) const { return remote_->prepare(lane); }

  // Ends listing ahead: the listings in flight are cancelled, and none is
  // started again. Called when the mount ends.
  void stop_listing_ahead() { ahead_.stop(); }

  // What the tree holds: its nodes, and the memory they, their names and
  // the directories' current listings take, as counted when they are made
  // (not what the allocator keeps around them).
  statistics::TreeFigures tree_figures() const;
  // The same with the nodes the kernel holds and the listings dropped,
  // and the budget (0: none).
  TreeFigures figures() const { return tree_->figures(); }
  std::uint64_t metadata_budget() const { return budget_; }

  // The tree, for tests that look at it directly.
  const InodeTable& inodes() const { return tree_->inodes(); }
  std::size_t listings_ahead_in_flight() const { return ahead_.in_flight(); }
  // The names a directory lists now; empty for an unknown node or a file.
  std::vector<std::string> children_of(InodeNumber ino) const;

 private:
  // Lists the directory when its listing is older than metadata_ttl (or it
  // never was): one listing in flight per directory, the others wait for
  // it. An error only when the directory has no listing at all.
  asio::awaitable<FsResult<void>> keep_fresh(runtime::Lane& lane, const SharedNode& directory);
  // A directory opened or looked into: kept fresh, and a step of a
  // traversal of its parent's subdirectories, which may list the next
  // ones ahead (and, reached in order, its own first ones). ENODATA when
  // it has no listing at all, ELOOP when it repeats an ancestor. The
  // caller holds a DirectoryUse across it and its reading of the listing.
  asio::awaitable<FsResult<void>> enter(runtime::Lane& lane, const SharedNode& directory);
  // What a lookup answers for a node, and what a READDIRPLUS record
  // carries: each is a lookup the kernel counts until FORGET, counted
  // here.
  fuse::EntryReply entry_of(Node& node) const;
  // The node a lookup answers for `child`: itself, or, for a directory
  // whose listing repeats an ancestor's, that ancestor, whose number makes
  // the kernel refuse the loop (ELOOP); ELOOP for the root's, which the
  // kernel would not refuse as such.
  FsResult<SharedNode> looked_up_as(const SharedNode& child) const;
  // Nodes that no listing names, that the kernel no longer holds, let go
  // of what they hold (a directory its listing, whose nodes may then go
  // the same way): they are freed with their last reference.
  void let_go(const SharedNode& node) const;
  void let_go_unlisted(SharedNode node) const;
  // Above the budget, the listings of the least recently used directories
  // that are not open are dropped, but for the names the kernel holds.
  void keep_within_budget();
  void drop_listing(const SharedNode& directory) const;
  // The tree holds more than the budget, after what could be dropped was.
  bool beyond_budget() const { return budget_ != 0 && tree_->bytes() > budget_; }
  // Listing ahead (traversal.cpp). A use of a subdirectory, as a step
  // of its parent's traversal, starting the listings of the window after
  // it; true when the traversal reached it in order.
  bool traversal_step(const SharedNode& directory, runtime::Lane& lane);
  // A directory reached in order: its traversal starts before its first
  // subdirectory, whose window is listed ahead.
  void start_traversal(const SharedNode& directory, runtime::Lane& lane);
  // Starts the listings of those candidates that are neither fresh nor in
  // flight, as far as the mount's limit allows.
  void start_listings_ahead(const Node& parent, std::uint32_t listing_number, std::vector<AheadCandidate> candidates,
                            runtime::Lane& lane);
  static asio::awaitable<void> fetch_ahead(std::shared_ptr<MemFS> self, SharedNode directory,
                                           runtime::AsyncMutex::Guard fetch_guard, ListingsAhead::Place place,
                                           runtime::Lane& lane, runtime::Lane::Task counted);
  asio::awaitable<FsResult<void>> fetch_locked(runtime::Lane& lane, const SharedNode& directory, std::string path);
  // Returns how many of its files changed (each is a new version).
  std::size_t apply_listing(const SharedNode& directory, std::vector<client::ListedEntry>& entries);
  bool is_fresh(const DirectoryState& state) const;  // under the directory node's lock
  void invalidate(InodeNumber ino) const;
  // The kernel drops the name from the directory, and then, unused, the
  // node (FORGET).
  void invalidate_entry(InodeNumber parent, const std::string& name) const;
  // A directory never listed whose listing failed: logged at WARN once,
  // until a listing succeeds. A name looked up again and again (a shell
  // prompt, tab completion) would otherwise fill the log with it.
  void warn_listing_failed_once(const SharedNode& directory, const FsError& error);
  // A failed read's ERROR lines, at most once a second for each file.
  void log_read_error(InodeNumber ino, const std::string& path, const FsError& error);
  // Answers that say nothing of the file's version: logged once a mount.
  void warn_unverifiable_once(const std::string& path);
  fuse::Validity validity() const { return fuse::Validity{static_cast<std::uint64_t>(ttl_.count()), 0}; }

  std::shared_ptr<Remote> remote_;
  const std::shared_ptr<statistics::Statistics> statistics_;
  NodeAccess access_;
  std::chrono::seconds ttl_;
  std::uint32_t readahead_window_;  // subdirectories listed ahead of a traversal; 0: none
  ListingsAhead ahead_{kMaxListingsAhead};
  bool times_tell_versions_;  // version_check counts modification times
  std::shared_ptr<Tree> tree_ = std::make_shared<Tree>();
  SharedNode root_;
  std::uint64_t budget_;  // bytes the tree keeps for listings; 0: no limit
  std::mutex trimming_;   // one drop of listings at a time
  std::atomic<std::uint64_t> next_trim_{0};  // bytes above which the next drop starts
  std::atomic<bool> budget_reached_{false};
  DirHandleTable dir_handles_;
  mutable std::mutex notifier_mutex_;
  std::shared_ptr<fuse::Notifier> notifier_;
  ReadErrors read_errors_;
  std::atomic<bool> warned_unverifiable_{false};
};

// "/" + name for the root, path + "/" + name below it.
std::string join_path(std::string_view directory, std::string_view name);

}  // namespace dravik::filesystem
