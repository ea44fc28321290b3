// Directory readahead on a stand-in server: given a directory of many
// subdirectories, when a traversal opens them one after another, the next
// ones are listed ahead, each directory is listed once, at most the
// mount's limit is in flight, and stopping cancels what is in flight.
#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filesystem/memfs.hpp"
#include "filesystem/stand_in.hpp"
#include "support/run_task.hpp"

namespace dravik::filesystem {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::StandInServer;
using Strings = std::vector<std::string>;

constexpr int kSubdirectories = 40;

std::string sub(int i) { return fmt::format("sub-{:02}", i); }

// Waits (on the test's own runtime, which also runs the listings ahead)
// until the predicate holds; false after a few seconds.
asio::awaitable<bool> eventually(std::function<bool()> predicate) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2500; ++i) {
    if (predicate()) co_return true;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return predicate();
}

// The handlers, on the lane they run on, with requests that live as long
// as the call (a temporary in a co_await expression does not, with this
// compiler).
asio::awaitable<FsResult<fuse::OpenReply>> open_dir(MemFS& memfs, InodeNumber ino) {
  const fuse::Opendir request{ino, 0};
  co_return co_await memfs.do_opendir(runtime::Lane::of(co_await asio::this_coro::executor), request);
}
asio::awaitable<FsResult<fuse::EntryReply>> look_up_in(MemFS& memfs, InodeNumber parent, std::string name) {
  const fuse::Lookup request{parent, std::move(name)};
  co_return co_await memfs.do_lookup(runtime::Lane::of(co_await asio::this_coro::executor), request);
}

asio::awaitable<FsResult<void>> list_root(MemFS& memfs) {
  co_return co_await memfs.fetch_remote(runtime::Lane::of(co_await asio::this_coro::executor), "/", kRootInode);
}

class ListingAhead : public ::testing::Test {
 public:
  ListingAhead() {
    // Files between the subdirectories: a traversal's steps count only the
    // directories.
    for (int i = 0; i < kSubdirectories; ++i) {
      server->add_directory("/top/" + sub(i));
      server->add_file("/top/" + sub(i) + "-file", "x");
      server->add_directory("/top/" + sub(i) + "/inner");
    }
  }

  std::shared_ptr<MemFS> mounted(std::uint64_t window) {
    config::Settings settings{.server = "http://stand-in", .mountpoint = "/unused"};
    settings.listing_readahead = window;
    counts = std::make_shared<statistics::Statistics>(settings.mountpoint);
    auto memfs = std::make_shared<MemFS>(settings, server, counts);
    EXPECT_TRUE(dravik::testing::run_task(list_root(*memfs)).has_value());
    server->forget_requests();
    return memfs;
  }

  // The numbers of /top and of its subdirectories.
  struct Tree {
    InodeNumber top = 0;
    std::vector<InodeNumber> subs;
  };
  static asio::awaitable<Tree> look_up(MemFS& memfs) {
    Tree tree;
    auto top = co_await look_up_in(memfs, kRootInode, "top");
    EXPECT_TRUE(top.has_value());
    tree.top = top->node_id;
    for (int i = 0; i < kSubdirectories; ++i) {
      auto entry = co_await look_up_in(memfs, tree.top, sub(i));
      EXPECT_TRUE(entry.has_value()) << sub(i);
      tree.subs.push_back(entry ? entry->node_id : 0);
    }
    co_return tree;
  }

  // How often each path was listed.
  std::map<std::string, int> listing_counts() const {
    std::map<std::string, int> counts;
    for (const auto& path : server->listed()) ++counts[path];
    return counts;
  }

  std::shared_ptr<StandInServer> server = std::make_shared<StandInServer>();
  std::shared_ptr<statistics::Statistics> counts;  // the last mount's
};

// Opening sub-00 and then sub-01 is a traversal: the next 4 are listed
// ahead at once, and the first subdirectory of sub-01 (which the traversal
// enters next), but nothing further. Every later step moves the window on
// by one; a directory listed ahead and then opened is listed once, and in
// the end every directory was listed exactly once.
asio::awaitable<int> traverse_with_a_window_of_4(MemFS& memfs, ListingAhead& test) {
  const ListingAhead::Tree tree = co_await ListingAhead::look_up(memfs);
  EXPECT_TRUE(test.server->listed() == Strings{"/top"});
  EXPECT_TRUE((co_await open_dir(memfs, tree.subs[0])).has_value());
  EXPECT_TRUE(co_await eventually([&] { return memfs.listings_ahead_in_flight() == 0; }));
  EXPECT_EQ(test.server->listed(), (Strings{"/top", "/top/sub-00"})) << "a first step lists nothing ahead";

  EXPECT_TRUE((co_await open_dir(memfs, tree.subs[1])).has_value());
  EXPECT_TRUE(co_await eventually([&] { return memfs.listings_ahead_in_flight() == 0; }));
  auto counts = test.listing_counts();
  const std::map<std::string, int> after_two{{"/top", 1},        {"/top/sub-00", 1}, {"/top/sub-01", 1},
                                             {"/top/sub-02", 1}, {"/top/sub-03", 1}, {"/top/sub-04", 1},
                                             {"/top/sub-05", 1}, {"/top/sub-01/inner", 1}};
  EXPECT_EQ(counts, after_two);
  // The root, /top and the two opened by the user; five ahead.
  EXPECT_EQ(test.counts->read().listings_fetched, 9u);
  EXPECT_EQ(test.counts->read().listings_fetched_ahead, 5u);

  // The traversal goes on, the way find does: into each, then the next.
  for (int i = 1; i < kSubdirectories; ++i) {
    auto inner = co_await look_up_in(memfs, tree.subs[i], "inner");
    EXPECT_TRUE(inner.has_value()) << i;
    if (!inner) co_return 1;
    if (i > 1) {
      EXPECT_TRUE((co_await open_dir(memfs, tree.subs[i])).has_value()) << i;
    }
    EXPECT_TRUE((co_await open_dir(memfs, inner->node_id)).has_value()) << i;
    // Never more than the window ahead of where the traversal is.
    for (const auto& [path, count] : test.listing_counts()) {
      for (int k = i + 5; k < kSubdirectories; ++k) EXPECT_NE(path, "/top/" + sub(k)) << "at step " << i;
    }
  }
  EXPECT_TRUE(co_await eventually([&] { return memfs.listings_ahead_in_flight() == 0; }));
  counts = test.listing_counts();
  EXPECT_EQ(counts.size(), 2u * kSubdirectories);  // /top, every sub, every inner but sub-00's
  for (const auto& [path, count] : counts) EXPECT_EQ(count, 1) << path;
  co_return 0;
}

TEST_F(ListingAhead, ATraversalListsTheNextOnesAheadAndEachDirectoryOnce) {
  auto memfs = mounted(4);
  dravik::testing::run_task(traverse_with_a_window_of_4(*memfs, *this));
}

// Opens every `step`-th subdirectory; the server must have been asked for
// those alone.
asio::awaitable<int> open_every(MemFS& memfs, ListingAhead& test, int step) {
  const ListingAhead::Tree tree = co_await ListingAhead::look_up(memfs);
  Strings opened{"/top"};
  for (int i = 0; i < kSubdirectories; i += step) {
    EXPECT_TRUE((co_await open_dir(memfs, tree.subs[i])).has_value());
    opened.push_back("/top/" + sub(i));
  }
  EXPECT_TRUE(co_await eventually([&] { return memfs.listings_ahead_in_flight() == 0; }));
  EXPECT_EQ(test.server->listed(), opened);
  EXPECT_EQ(test.counts->read().listings_fetched_ahead, 0u);
  co_return 0;
}

// With listing_readahead = 0 the same traversal lists only what it opens;
// out of order (every other one) nothing is listed ahead either.
TEST_F(ListingAhead, NothingIsListedAheadWithoutAWindowOrOutOfOrder) {
  for (const auto& [window, step] : {std::pair{0, 1}, std::pair{4, 2}}) {
    SCOPED_TRACE(fmt::format("window {}, every {}", window, step));
    auto memfs = mounted(static_cast<std::uint64_t>(window));
    dravik::testing::run_task(open_every(*memfs, *this, step));
  }
}

// Starts an OPENDIR at once, its reply in `result` when it comes.
void start_opendir(const asio::any_io_executor& executor, MemFS& memfs, InodeNumber ino,
                   std::optional<FsResult<fuse::OpenReply>>& result) {
  asio::co_spawn(executor, open_dir(memfs, ino),
                 [&result](std::exception_ptr, FsResult<fuse::OpenReply> reply) { result = std::move(reply); });
}

asio::awaitable<int> hold_then_stop(std::shared_ptr<MemFS> memfs, ListingAhead& test) {
  const auto executor = co_await asio::this_coro::executor;
  const ListingAhead::Tree tree = co_await ListingAhead::look_up(*memfs);
  const int limit = static_cast<int>(MemFS::kMaxListingsAhead);
  EXPECT_TRUE((co_await open_dir(*memfs, tree.subs[0])).has_value());
  test.server->hold_listings(true);
  // The second step: the window is 64, but only the limit is started.
  std::optional<FsResult<fuse::OpenReply>> second;
  start_opendir(executor, *memfs, tree.subs[1], second);
  EXPECT_TRUE(co_await eventually([&] { return test.server->listings_waiting() == limit + 1; }));
  EXPECT_EQ(memfs->listings_ahead_in_flight(), MemFS::kMaxListingsAhead);
  test.server->hold_listings(false);
  EXPECT_TRUE(co_await eventually([&] { return second && memfs->listings_ahead_in_flight() == 0; }));
  EXPECT_TRUE(second && second->has_value());
  // Each once: /top, the two opened, the limit's worth ahead, and the
  // first subdirectory of the second one.
  auto counts = test.listing_counts();
  EXPECT_EQ(counts.size(), 4u + MemFS::kMaxListingsAhead);
  for (const auto& [path, count] : counts) EXPECT_EQ(count, 1) << path;

  // The next step starts the ones the limit left out, and they wait.
  test.server->hold_listings(true);
  test.server->forget_requests();
  EXPECT_TRUE((co_await open_dir(*memfs, tree.subs[2])).has_value());
  EXPECT_TRUE(co_await eventually([&] { return test.server->listings_waiting() == limit; }));
  const Strings asked = test.server->listed();
  EXPECT_EQ(asked.size(), MemFS::kMaxListingsAhead);
  if (asked.empty()) co_return 1;
  EXPECT_EQ(asked.front(), "/top/" + sub(2 + limit));
  // A user opening one of them waits for it and asks nothing itself.
  std::optional<FsResult<fuse::OpenReply>> user;
  start_opendir(executor, *memfs, tree.subs[2 + limit], user);
  co_await eventually([] { return false; });  // a while
  EXPECT_FALSE(user.has_value());
  EXPECT_EQ(test.server->listed(), asked);

  memfs->stop_listing_ahead();
  EXPECT_TRUE(co_await eventually([&] { return memfs->listings_ahead_in_flight() == 0; }));
  EXPECT_EQ(test.server->listings_cancelled(), limit);
  // The listing it waited for was given up, not answered: it lists itself.
  EXPECT_TRUE(co_await eventually([&] { return test.server->listed().size() == asked.size() + 1; }));
  EXPECT_EQ(test.server->listed().back(), asked.front());
  test.server->hold_listings(false);
  EXPECT_TRUE(co_await eventually([&] { return user.has_value(); }));
  EXPECT_TRUE(user && user->has_value());
  // Stopped: a traversal's later steps list nothing ahead.
  for (int i = 3; i < 6; ++i) EXPECT_TRUE((co_await open_dir(*memfs, tree.subs[i])).has_value());
  EXPECT_EQ(memfs->listings_ahead_in_flight(), 0u);
  EXPECT_EQ(test.server->listed().size(), asked.size() + 1);
  co_return 0;
}

// Listings that do not come: at most the mount's limit is in flight ahead,
// a user's OPENDIR of one of them waits for it rather than asking again,
// and stopping cancels them all, starts no more, and lets the MemFS go.
TEST_F(ListingAhead, AtMostTheLimitIsInFlightAUserJoinsOneAndStoppingCancelsThem) {
  auto memfs = mounted(64);
  std::weak_ptr<MemFS> weak = memfs;
  dravik::testing::run_task(hold_then_stop(memfs, *this));
  memfs.reset();
  EXPECT_TRUE(weak.expired()) << "a listing's task still holds the MemFS";
}

asio::awaitable<int> open_past_a_refused_one(MemFS& memfs, ListingAhead& test) {
  const ListingAhead::Tree tree = co_await ListingAhead::look_up(memfs);
  EXPECT_TRUE((co_await open_dir(memfs, tree.subs[0])).has_value());
  EXPECT_TRUE((co_await open_dir(memfs, tree.subs[1])).has_value());
  EXPECT_TRUE(co_await eventually([&] { return memfs.listings_ahead_in_flight() == 0; }));
  EXPECT_EQ(test.listing_counts()["/top/sub-02"], 1);
  auto opened = co_await open_dir(memfs, tree.subs[2]);
  EXPECT_FALSE(opened.has_value());
  if (opened) co_return 1;
  EXPECT_EQ(opened.error().errno_value, ENODATA);
  EXPECT_EQ(test.listing_counts()["/top/sub-02"], 2);
  co_return 0;
}

// A directory listed ahead whose listing fails is not listed in the tree;
// opening it then lists it again (the server may be back) and answers
// ENODATA when it still fails.
TEST_F(ListingAhead, AFailedListingAheadLeavesTheDirectoryToBeListedWhenOpened) {
  server->refuse_listing("/top/sub-02");
  auto memfs = mounted(2);
  dravik::testing::run_task(open_past_a_refused_one(*memfs, *this));
}

}  // namespace
}  // namespace dravik::filesystem
