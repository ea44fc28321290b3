// Directory readahead. A traversal (find, du, rsync, tar, cp -r) uses the
// subdirectories of a directory one after another, in the order READDIR
// gives them, and goes down into each before the next; every one of them
// costs a listing, and on a far server a round trip. When two
// subdirectories of one directory are used (opened, or looked into) one
// right after the other in that order within a short time, the traversal
// is taken to go on, as the kernel takes a reader that reads on where it
// stopped to read sequentially: the next `listing_readahead`
// subdirectories are listed ahead, several at once.
// A subdirectory the traversal reaches that way is where it goes next, so
// its own first subdirectories are listed ahead as soon as its listing is
// in. Each step moves the window along; nothing beyond the traversal's
// position plus the window is listed.
//
// A listing fetched ahead is an ordinary listing: it holds the directory's
// fetch lock, so that a user's listing of the same directory waits for it
// and takes its outcome instead of asking again; it is good for
// metadata_ttl, and its failure is logged as any other. At most
// kMaxListingsAhead are in flight for the whole mount; the ones the limit
// leaves out are started by a later step. stop_listing_ahead() cancels
// those in flight when the mount ends.
#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "filesystem/memfs.hpp"
#include "log/log.hpp"
#include "runtime/lane.hpp"

namespace dravik::filesystem {

namespace {

using log::kFilesystem;
using Clock = std::chrono::steady_clock;
using Guard = runtime::SpinLock::Guard;

// Two steps of a traversal come closer together than this.
constexpr auto kTraversalGap = std::chrono::seconds(2);

// The traversal of the directory's current listing: ranks count in one
// listing, so a new one starts the traversal over. Under the lock.
Traversal& current_traversal(DirectoryState& state) {
  if (state.traversal.listing != state.listing_number) {
    state.traversal = Traversal{};
    state.traversal.listing = state.listing_number;
  }
  return state.traversal;
}

// The ranks [first, end) of the window after rank `from` (kNone: the first
// `window` subdirectories) that no earlier step has started, with the
// traversal's mark moved past them. Under the directory's lock.
std::pair<std::uint32_t, std::uint32_t> take_window(Traversal& traversal, std::size_t count, std::uint32_t from,
                                                    std::uint32_t window) {
  const std::uint32_t first = from == Traversal::kNone ? 0 : from + 1;
  const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + window, count));
  const std::uint32_t start = std::max(first, traversal.ahead_end);
  traversal.ahead_end = std::max(traversal.ahead_end, end);
  return {start, std::max(start, end)};
}

// The subdirectories of those ranks; the listing is held, so no lock is.
std::vector<AheadCandidate> candidates_in(const Listing& listing, std::pair<std::uint32_t, std::uint32_t> ranks) {
  std::vector<AheadCandidate> candidates;
  for (std::uint32_t rank = ranks.first; rank < ranks.second; ++rank) {
    candidates.push_back(AheadCandidate{rank, listing.children[listing.subdirectories[rank]]});
  }
  return candidates;
}

}  // namespace

asio::awaitable<FsResult<void>> MemFS::enter(runtime::Lane& lane, const SharedNode& directory) {
  // Used now: the last listing the metadata budget would drop.
  directory->directory().used.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  const bool reached_in_order = readahead_window_ > 0 && traversal_step(directory, lane);
  // A directory that cannot be listed, and never could be, has nothing to
  // show; one that loops back to an ancestor shows it no further.
  if (auto fresh = co_await keep_fresh(lane, directory); !fresh) {
    co_return std::unexpected(FsError::from_errno(ENODATA));
  }
  if (directory->loop_up() != 0) co_return std::unexpected(FsError::from_errno(ELOOP));
  if (reached_in_order) start_traversal(directory, lane);
  co_return FsResult<void>{};
}

bool MemFS::traversal_step(const SharedNode& directory, runtime::Lane& lane) {
  const Node* parent = directory->parent();
  if (parent == nullptr) return false;
  const auto now = Clock::now();
  SharedListing listing;
  std::uint32_t listing_number = 0;
  {
    Guard guard(parent->lock());
    DirectoryState& state = parent->directory();
    Traversal& traversal = current_traversal(state);
    if (traversal.last == directory.get()) {
      // The same subdirectory again (the names looked up inside it): the
      // traversal is still there.
      traversal.last_use = now;
      return false;
    }
    listing = state.listing;
    listing_number = state.listing_number;
  }
  // Found without the lock: the listing held is the parent's until it is
  // listed again, which the number tells.
  const auto rank = listing->rank_of(*directory);
  if (!rank) return false;  // no longer its parent's
  std::pair<std::uint32_t, std::uint32_t> window;
  {
    Guard guard(parent->lock());
    DirectoryState& state = parent->directory();
    if (state.listing_number != listing_number) return false;
    Traversal& traversal = current_traversal(state);
    // The next one in listing order, soon: a traversal uses every one of
    // them, where a user who looks at a few here and there skips some.
    const bool recent = now - traversal.last_use < kTraversalGap;
    const bool in_order = recent && (traversal.last_rank == Traversal::kNone ? traversal.in_order && *rank == 0
                                                                             : *rank == traversal.last_rank + 1);
    // Out of order, the traversal (if it is one) starts here: nothing
    // after this one was listed ahead for it.
    if (!in_order) traversal.ahead_end = *rank + 1;
    traversal.in_order = in_order;
    traversal.last = directory.get();
    traversal.last_rank = *rank;
    traversal.last_use = now;
    if (!in_order) return false;
    window = take_window(traversal, listing->subdirectories.size(), *rank, readahead_window_);
  }
  start_listings_ahead(*parent, listing_number, candidates_in(*listing, window), lane);
  return true;
}

void MemFS::start_traversal(const SharedNode& directory, runtime::Lane& lane) {
  SharedListing listing;
  std::uint32_t listing_number = 0;
  std::pair<std::uint32_t, std::uint32_t> window;
  {
    Guard guard(directory->lock());
    DirectoryState& state = directory->directory();
    Traversal& traversal = state.traversal;
    traversal = Traversal{};
    traversal.listing = state.listing_number;
    traversal.in_order = true;
    traversal.last_use = Clock::now();
    listing = state.listing;
    listing_number = state.listing_number;
    window = take_window(traversal, listing->subdirectories.size(), Traversal::kNone, readahead_window_);
  }
  start_listings_ahead(*directory, listing_number, candidates_in(*listing, window), lane);
}

void MemFS::start_listings_ahead(const Node& parent, std::uint32_t listing_number, std::vector<AheadCandidate> candidates,
                                 runtime::Lane& lane) {
  if (candidates.empty() || parent.gone()) return;
  auto self = weak_from_this().lock();
  if (!self) return;
  for (AheadCandidate& candidate : candidates) {
    const SharedNode& node = candidate.node;
    {
      Guard guard(node->lock());
      if (is_fresh(node->directory())) continue;
    }
    // Held: a listing of it is in flight already, which the traversal
    // will join.
    auto fetch_guard = node->directory().fetch.try_lock();
    if (!fetch_guard) continue;
    auto place = ahead_.take(lane.executor());
    if (!place) {
      // As many as the mount allows are in flight: this one and those
      // after it are for a later step to start.
      Guard guard(parent.lock());
      Traversal& traversal = parent.directory().traversal;
      if (traversal.listing == listing_number) traversal.ahead_end = std::min(traversal.ahead_end, candidate.rank);
      return;
    }
    auto slot = place->cancellation_slot();
    // Counted as the lane's own task, as a request is: a lane with none
    // sleeps in its request source, which would hold the listing's
    // transfer until a request woke it.
    asio::co_spawn(lane.executor(),
                   fetch_ahead(self, node, std::move(*fetch_guard), std::move(*place), lane, runtime::Lane::Task(lane)),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
}

// The guard, the place and the count are held until the listing ends.
asio::awaitable<void> MemFS::fetch_ahead(std::shared_ptr<MemFS> self, SharedNode directory,
                                         [[maybe_unused]] runtime::AsyncMutex::Guard fetch_guard,
                                         [[maybe_unused]] ListingsAhead::Place place, runtime::Lane& lane,
                                         [[maybe_unused]] runtime::Lane::Task counted) {
  bool listed = false;
  {
    Guard guard(directory->lock());
    // A listing that ended between the look at it and the lock.
    if (self->is_fresh(directory->directory())) co_return;
    listed = directory->directory().fetched.has_value();
  }
  std::string path = directory->remote_path();
  log::debug(kFilesystem, "fetch_ahead: Listing {} ahead of a traversal", log::lazily_quoted(path));
  auto fetched = co_await self->fetch_locked(lane, directory, std::move(path));
  if (fetched) self->statistics_->on(lane)->listings_fetched_ahead.add();
  if (!fetched && !listed) self->warn_listing_failed_once(directory, fetched.error());
}

}  // namespace dravik::filesystem
