// Listing a directory on the server and making the directory that listing:
// new names become nodes, names no longer listed leave it, files whose
// size or time changed become new nodes.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <numeric>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"

namespace dravik::filesystem {

namespace {

using log::kFilesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargeListing = 4096;
// The kernel refuses a directory listing that holds a longer name (EIO for
// the whole directory), and looks up no such name either.
constexpr std::size_t kMaxNameBytes = 1024;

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

// One listed name as the directory will hold it.
struct Listed {
  std::string* name;
  bool is_directory;
  std::uint64_t size;
  fuse::Timestamp mtime;
  SharedNode node;  // the node it keeps, or the new one
};

using Kind = client::ListedEntry::Kind;

// How many levels up the ancestor is whose listing the listed names repeat
// exactly (names, kinds, sizes and times): what a link back to it looks
// like from a server that follows links. 0: none.
std::uint16_t repeated_ancestor(const Node& directory, const std::vector<Listed>& listed,
                                const std::vector<std::uint32_t>& by_name, const std::vector<bool>& duplicate,
                                std::size_t names) {
  if (names == 0) return 0;
  std::uint16_t up = 1;
  for (const Node* ancestor = directory.parent(); ancestor != nullptr && up < UINT16_MAX;
       ancestor = ancestor->parent(), ++up) {
    const SharedListing listing = ancestor->listing();
    if (listing->children.size() != names) continue;
    std::size_t at = 0;
    bool same = true;
    for (std::uint32_t i : by_name) {
      if (duplicate[i]) continue;
      const Listed& item = listed[i];
      const Node& child = *listing->children[at++];
      const NodeAttributes attr = child.attributes();
      if (child.name() != *item.name || child.is_directory() != item.is_directory || attr.size != item.size ||
          attr.mtime != item.mtime) {
        same = false;
        break;
      }
    }
    if (same) return up;
  }
  return 0;
}

}  // namespace

bool MemFS::is_fresh(const DirectoryState& state) const {
  return state.fetched && Clock::now() - *state.fetched < ttl_;
}

asio::awaitable<FsResult<void>> MemFS::fetch_remote(runtime::Lane& lane, std::string path, InodeNumber ino) {
  auto node = tree_->inodes().get(ino);
  if (!node) co_return std::unexpected(node.error());
  if (!(*node)->is_directory()) co_return std::unexpected(FsError::from_errno(ENOTDIR));
  auto fetch_guard = co_await (*node)->directory().fetch.lock();
  co_return co_await fetch_locked(lane, *node, std::move(path));
}

asio::awaitable<FsResult<void>> MemFS::keep_fresh(runtime::Lane& lane, const SharedNode& directory) {
  DirectoryState& state = directory->directory();
  std::uint64_t attempts = 0;
  bool fresh = false;
  {
    // Whether it is fresh and how many listings were tried, seen together:
    // a listing that ends between the two would otherwise leave this
    // caller stale with the new count, and it would list again.
    runtime::SpinLock::Guard guard(directory->lock());
    fresh = is_fresh(state);
    attempts = state.attempts;
  }
  if (fresh) co_return FsResult<void>{};
  auto fetch_guard = co_await state.fetch.lock();
  bool listed = false;
  bool waited = false;
  {
    runtime::SpinLock::Guard guard(directory->lock());
    listed = state.fetched.has_value();
    // A listing finished while this caller waited: its outcome is this
    // caller's too, however short the validity.
    waited = state.attempts != attempts;
  }
  if (waited) {
    if (listed) co_return FsResult<void>{};
    co_return std::unexpected(FsError::from_errno(ENODATA));
  }
  std::string path = directory->remote_path();
  auto fetched = co_await fetch_locked(lane, directory, std::move(path));
  if (!fetched) {
    // A directory listed before stays as it was (fetch_locked logged why).
    if (listed) co_return FsResult<void>{};
    warn_listing_failed_once(directory, fetched.error());
    co_return std::unexpected(std::move(fetched.error()));
  }
  co_return FsResult<void>{};
}

void MemFS::warn_listing_failed_once(const SharedNode& directory, const FsError& error) {
  {
    runtime::SpinLock::Guard guard(directory->lock());
    DirectoryState& state = directory->directory();
    if (state.warned) return;
    state.warned = true;
  }
  log::warn(kFilesystem, "Listing of {} failed: {}", log::quoted(directory->remote_path()), error.message);
  if (error.explanation) log::warn(kFilesystem, "{}", *error.explanation);
}

asio::awaitable<FsResult<void>> MemFS::fetch_locked(runtime::Lane& lane, const SharedNode& directory,
                                                    std::string path) {
  auto listing = co_await remote_->list(lane, path);
  if (!listing) {
    FsError error = FsError::from_http(listing.error());
    bool warn = false;
    {
      runtime::SpinLock::Guard guard(directory->lock());
      DirectoryState& state = directory->directory();
      ++state.attempts;
      warn = state.fetched && !state.warned;
      if (state.fetched) {
        state.warned = true;
        // The listing held stands for another validity: a server that is
        // away does not make every lookup in the directory wait for it.
        state.fetched = Clock::now();
      }
    }
    if (warn) {
      log::warn(kFilesystem, "Listing {} again failed; it stays as it was until a listing succeeds: {}",
                log::quoted(path), error.message);
      if (error.explanation) log::warn(kFilesystem, "{}", *error.explanation);
    }
    co_return std::unexpected(std::move(error));
  }
  const std::size_t changed = apply_listing(directory, *listing);
  statistics::Shard& shard = *statistics_->on(lane);
  shard.listings_fetched.add();
  if (changed > 0) shard.versions_changed.add(changed);
  keep_within_budget();
  if (listing->size() >= kLargeListing) {
    // The listing's buffers were freed between the tree's new nodes; hand
    // the pages they leave back instead of keeping them resident.
    listing->clear();
    listing->shrink_to_fit();
    ::malloc_trim(0);
  }
  co_return FsResult<void>{};
}

std::size_t MemFS::apply_listing(const SharedNode& directory, std::vector<client::ListedEntry>& entries) {
  const InodeNumber ino = directory->ino();
  const SharedListing old = directory->listing();

  std::vector<Listed> listed;
  listed.reserve(entries.size());
  for (client::ListedEntry& entry : entries) {
    if (!entry.name) {
      log::debug(kFilesystem, "fetch_remote: Skipping {} entry without a name", client::kind_name(entry.kind));
      continue;
    }
    if (!is_entry_name(*entry.name)) {
      log::debug(kFilesystem, "fetch_remote: Skipping entry with invalid name {}", log::lazily_quoted(*entry.name));
      continue;
    }
    if (entry.name->size() > kMaxNameBytes) {
      log::debug(kFilesystem, "fetch_remote: Skipping entry with a name of {} bytes, more than the kernel's {}: {}",
                 entry.name->size(), kMaxNameBytes, log::lazily_quoted(*entry.name));
      continue;
    }
    const bool is_directory = entry.kind == Kind::Directory;
    // A directory listed with a size gets size 0.
    const std::uint64_t size = is_directory ? 0 : entry.size;
    if (size > client::kMaxFileLength) {
      log::debug(kFilesystem, "fetch_remote: Skipping entry {} with a size of {} bytes, more than a file can have",
                 log::lazily_quoted(*entry.name), size);
      continue;
    }
    listed.push_back(Listed{&*entry.name, is_directory, size, to_timestamp(entry.mtime), nullptr});
  }

  // By name, the first of equal names first: a later entry of a name
  // already listed is ignored, whatever its kind.
  std::vector<std::uint32_t> by_name(listed.size());
  std::iota(by_name.begin(), by_name.end(), 0);
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return *listed[a].name < *listed[b].name; });
  std::vector<bool> duplicate(listed.size(), false);
  std::size_t names = listed.size();
  for (std::size_t i = 1; i < by_name.size(); ++i) {
    if (*listed[by_name[i]].name == *listed[by_name[i - 1]].name) {
      duplicate[by_name[i]] = true;
      --names;
    }
  }

  // A directory that repeats an ancestor is that ancestor again, and so is
  // everything below it, without end: it keeps no names, and its lookups
  // answer as the ancestor, which the kernel refuses as a loop.
  const std::uint16_t loop_up = repeated_ancestor(*directory, listed, by_name, duplicate, names);
  if (loop_up != 0) {
    // Said once, when it is found; a listing again that finds it still is
    // not news.
    if (directory->loop_up() == 0) {
      const SharedNode ancestor = directory->ancestor(loop_up);
      log::info(kFilesystem, "fetch_remote: {} lists what {} lists, as a link back to it does: it is not followed (ELOOP)",
                log::quoted(directory->remote_path()), log::quoted(ancestor ? ancestor->remote_path() : "/"));
    }
    listed.clear();
    by_name.clear();
    duplicate.clear();
  }

  // Names kept: the same node, refreshed. Their kind must match: a name
  // that turned from file to directory (or back) is a new node.
  std::size_t kept = 0;
  std::size_t added = 0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (duplicate[i]) continue;
    Listed& item = listed[i];
    const SharedNode* existing = old->find(*item.name);
    if (existing && (*existing)->is_directory() == item.is_directory) {
      // A file that changed (in the listing, or as a read found) is a new
      // node: an inode of its own, whose pages the old one's never meet.
      const auto before = (*existing)->attributes();
      // A read that found the change has counted it.
      const bool seen_by_a_read = (*existing)->superseded();
      if ((*existing)->relisted(item.size, item.mtime, times_tell_versions_)) {
        item.node = *existing;
        ++kept;
        continue;
      }
      if (!seen_by_a_read) ++changed;
      log::info(kFilesystem, "fetch_remote: {} changed on the server (size {} -> {}, modified {} -> {})",
                log::quoted((*existing)->remote_path()), before.size, item.size, before.mtime.seconds,
                item.mtime.seconds);
    }
    ++added;
  }

  // New nodes get numbers in document order, are built without the table's
  // lock and placed in it before the listing that names them is published.
  std::vector<SharedNode> created;
  if (added > 0) {
    created.reserve(added);
    const std::vector<InodeNumber> numbers = tree_->inodes().take(added);
    auto next = numbers.begin();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      Listed& item = listed[i];
      if (duplicate[i] || item.node) continue;
      log::debug(kFilesystem, "make_node: parent: {}, name: {}", ino, log::lazily_quoted(*item.name));
      NodeAttributes attr;
      attr.ino = *next++;
      attr.size = item.size;
      attr.mtime = item.mtime;
      // The name moves into the tree rather than being copied: with a long
      // name, or a million of them, a copy would cost as much again.
      item.node = Node::make(directory, std::move(*item.name), attr, item.is_directory);
      if (item.is_directory) {
        log::debug(kFilesystem, "fetch_remote: Adding directory {} - {}", log::lazily_quoted(item.node->name()), ino);
      } else {
        log::debug(kFilesystem, "fetch_remote: Adding file {}", log::lazily_quoted(item.node->remote_path()));
      }
      created.push_back(item.node);
    }
    tree_->add(created);
  }

  // Names no longer listed leave the directory; the kernel may still hold
  // their nodes, whose reads now fail, and is told to drop the names. The
  // others are freed once the listing is replaced.
  const std::size_t removed = old->children.size() - kept;
  std::vector<SharedNode> left;
  if (removed > 0) {
    left.reserve(removed);
    std::vector<bool> still_listed(old->children.size(), false);
    for (const Listed& item : listed) {
      if (!item.node) continue;
      if (const SharedNode* found = old->find(item.node->name()); found && *found == item.node) {
        still_listed[static_cast<std::size_t>(found - old->children.data())] = true;
      }
    }
    for (std::size_t i = 0; i < old->children.size(); ++i) {
      if (still_listed[i]) continue;
      const SharedNode& gone = old->children[i];
      // A changed file's old node stays the old version's, for the readers
      // that hold it; the kernel forgets its attributes, and asks again.
      if (!gone->superseded()) {
        log::debug(kFilesystem, "fetch_remote: Removing {}", log::lazily_quoted(gone->remote_path()));
        gone->mark_removed();
      }
      if (gone->held()) {
        invalidate(gone->ino());
        invalidate_entry(ino, gone->name());
      }
      left.push_back(gone);
    }
  }

  SharedListing next = old;
  if (added > 0 || removed > 0) {
    auto fresh = std::make_shared<Listing>();
    fresh->children.reserve(kept + added);
    for (std::uint32_t i : by_name) {
      if (duplicate[i]) continue;
      if (listed[i].is_directory) fresh->subdirectories.push_back(static_cast<std::uint32_t>(fresh->children.size()));
      fresh->children.push_back(std::move(listed[i].node));
    }
    next = std::move(fresh);
  }
  // Unchanged, the directory keeps its snapshot: listing a tree again and
  // again costs nothing that stays.
  tree_->count_bytes(directory->publish(std::move(next), Clock::now(), loop_up));
  for (SharedNode& gone : left) let_go_unlisted(std::move(gone));
  return changed;
}

}  // namespace dravik::filesystem
