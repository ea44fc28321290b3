// The handlers on a server that changes, with a stand-in for the server:
// given what the server holds now, when the kernel opens, reads and looks
// up, the replies follow one version of each file and the current listing.
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "client/listing.hpp"
#include "filesystem/memfs.hpp"
#include "runtime/async_mutex.hpp"
#include "support/run_task.hpp"

namespace dravik::filesystem {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A server of one flat directory. Range answers state the complete length
// and, when the file has one, its Last-Modified, as nginx does.
class StandIn final : public Remote {
 public:
  struct File {
    std::string bytes;
    std::optional<std::string> last_modified = "Mon, 21 Dec 2026 10:00:00 GMT";
    std::optional<std::uint64_t> listed_size = std::nullopt;  // the listing's, when not the bytes'
  };

  void put(const std::string& name, File file) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(file);
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    files_.erase(name);
  }
  void fail_listings(bool fail) { fail_ = fail; }
  void delay_listings(std::chrono::milliseconds delay) { delay_ = delay; }
  // Runs while the next range request is in flight, before it is answered.
  void during_next_read(std::function<asio::awaitable<void>()> step) { during_read_ = std::move(step); }
  int listings() const { return listings_; }

  asio::awaitable<Result<std::vector<client::ListedEntry>>> list(runtime::Lane&, std::string) override {
    ++listings_;
    if (delay_.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (fail_) co_return std::unexpected(client::HttpError{client::HttpError::Kind::Request, std::nullopt,
                                                           std::string("http://stand-in//"), "refused"});
    std::vector<client::ListedEntry> entries;
    std::lock_guard lock(mutex_);
    for (const auto& [name, file] : files_) {
      const auto mtime = file.last_modified ? client::parse_rfc2822(*file.last_modified) : std::nullopt;
      entries.push_back(client::ListedEntry{name, client::ListedEntry::Kind::File,
                                            file.listed_size.value_or(file.bytes.size()),
                                            mtime.value_or(std::chrono::system_clock::time_point{})});
    }
    co_return entries;
  }

  asio::awaitable<Result<client::RangeAnswer>> read_range(runtime::Lane&, std::string path, std::uint64_t offset,
                                                          std::span<char> into,
                                                          std::shared_ptr<const client::VersionStamp>) override {
    if (auto step = std::exchange(during_read_, nullptr)) co_await step();
    std::lock_guard lock(mutex_);
    auto found = files_.find(path.substr(1));
    if (found == files_.end()) {
      co_return std::unexpected(client::HttpError{client::HttpError::Kind::Status, 404, std::nullopt, std::nullopt});
    }
    const File& file = found->second;
    client::RangeAnswer answer;
    answer.stamp.complete_length = file.bytes.size();
    if (file.last_modified) answer.stamp.last_modified = client::parse_rfc2822(*file.last_modified);
    if (offset >= file.bytes.size()) {
      answer.past_end = true;
      co_return answer;
    }
    answer.size = file.bytes.copy(into.data(), into.size(), offset);
    co_return answer;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::atomic<bool> fail_{false};
  std::chrono::milliseconds delay_{0};
  std::function<asio::awaitable<void>()> during_read_;
  std::atomic<int> listings_{0};
};

class Invalidations final : public fuse::Notifier {
 public:
  void invalidate_inode(std::uint64_t ino) override {
    std::lock_guard lock(mutex_);
    inodes_.push_back(ino);
  }
  void invalidate_entry(std::uint64_t parent, std::string name) override {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(parent, std::move(name));
  }
  std::vector<std::uint64_t> inodes() const {
    std::lock_guard lock(mutex_);
    return inodes_;
  }
  std::vector<std::pair<std::uint64_t, std::string>> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> inodes_;
  std::vector<std::pair<std::uint64_t, std::string>> entries_;
};

class Changes : public ::testing::Test {
 protected:
  std::unique_ptr<MemFS> mounted(std::uint64_t metadata_ttl = 60) {
    config::Settings settings{.server = "http://stand-in", .mountpoint = "/unused"};
    settings.metadata_ttl = metadata_ttl;
    counts = std::make_shared<statistics::Statistics>(settings.mountpoint);
    auto memfs = std::make_unique<MemFS>(settings, server, counts);
    memfs->attach(notified);
    EXPECT_TRUE(run(memfs->fetch_remote(lane(), "/", kRootInode)).has_value());
    return memfs;
  }

  fuse::EntryReply lookup(MemFS& memfs, const std::string& name) {
    auto entry = run(memfs.do_lookup(lane(), fuse::Lookup{kRootInode, name}));
    EXPECT_TRUE(entry.has_value()) << name;
    return entry.value_or(fuse::EntryReply{});
  }

  FsResult<std::string> read(MemFS& memfs, InodeNumber ino, std::uint64_t fh, std::uint64_t offset,
                             std::uint32_t size) {
    std::string into(size, '\0');
    auto read = run(memfs.read(lane(), fuse::Read{ino, fh, offset, size}, into));
    if (!read) return std::unexpected(read.error());
    into.resize(*read);
    return into;
  }

  runtime::Lane& lane() { return run.lane(); }

  testing::TaskRunner run;
  std::shared_ptr<statistics::Statistics> counts;  // the last mount's
  std::shared_ptr<StandIn> server = std::make_shared<StandIn>();
  std::shared_ptr<Invalidations> notified = std::make_shared<Invalidations>();
};

// Each way a file can change under an open handle: that read fails, the
// node is superseded (its handles fail from then on, a path still tied to
// it is told ESTALE so that the kernel looks the name up again), the kernel
// is told, and the name's next lookup finds a new node that reads the new
// version whole and keeps its pages from the first open on.
TEST_F(Changes, AReadThatSeesANewVersionFailsAndTheNameTakesANewNode) {
  struct Case {
    const char* what;
    StandIn::File after;
    std::uint64_t offset;  // where the read that sees the change starts
  };
  const Case cases[] = {
      {"shorter", {"0123"}, 0},
      {"longer", {"0123456789abcdef"}, 4},
      {"shorter than the read's offset (416)", {"01"}, 6},
      {"same length, newer Last-Modified", {"abcdefghij", "Tue, 22 Dec 2026 10:00:00 GMT"}, 0},
      {"same length, Last-Modified no longer sent", {"abcdefghij", std::nullopt}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->put("f", {"0123456789"});
    auto memfs = mounted();
    const auto entry = lookup(*memfs, "f");
    auto first = run(memfs->open(fuse::Open{entry.node_id, 0}));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->open_flags, fuse::kKeepCache);  // the node's pages are all its version's
    auto second = run(memfs->open(fuse::Open{entry.node_id, 0}));
    ASSERT_EQ(read(*memfs, entry.node_id, first->fh, 0, 4).value_or("failed"), "0123");

    server->put("f", c.after);
    auto seen = read(*memfs, entry.node_id, first->fh, c.offset, 4);
    ASSERT_FALSE(seen.has_value());
    EXPECT_EQ(seen.error().reply_errno(), EIO);
    EXPECT_EQ(notified->inodes().back(), entry.node_id);
    // The old handles fail from now on, without asking the server.
    EXPECT_FALSE(read(*memfs, entry.node_id, second->fh, 0, 4).has_value());
    // Through an open file, the old version's own attributes; for a path,
    // ESTALE, and a new open of the old node too.
    auto through_old = run(memfs->getattr(fuse::Getattr{entry.node_id, first->fh}));
    ASSERT_TRUE(through_old.has_value());
    EXPECT_EQ(through_old->attr.size, 10u);
    EXPECT_EQ(run(memfs->getattr(fuse::Getattr{entry.node_id})).error().errno_value, ESTALE);
    EXPECT_EQ(run(memfs->open(fuse::Open{entry.node_id, 0})).error().errno_value, ESTALE);

    // The directory is listed again at the next lookup: the name is a new
    // node of the new size.
    const auto renewed = lookup(*memfs, "f");
    EXPECT_NE(renewed.node_id, entry.node_id);
    EXPECT_EQ(renewed.attr.size, c.after.bytes.size());
    auto beside = run(memfs->open(fuse::Open{renewed.node_id, 0}));
    ASSERT_TRUE(beside.has_value());
    EXPECT_EQ(beside->open_flags, fuse::kKeepCache);
    EXPECT_EQ(read(*memfs, renewed.node_id, beside->fh, 0, 64).value_or("failed"), c.after.bytes);
    auto attr = run(memfs->getattr(fuse::Getattr{renewed.node_id}));
    EXPECT_EQ(attr->attr.size, c.after.bytes.size());
    EXPECT_EQ(attr->attr_valid.seconds, 60u);
    // One change, counted by the read that saw it, not again by the
    // listing that made the new node.
    EXPECT_EQ(counts->read().versions_changed, 1u);
    EXPECT_EQ(counts->read().listings_fetched, 2u);
  }
}

// A version's first answer gives it its validators, whatever it carries:
// a later answer with other ones, or without one it had, is another
// version, and so is a refused one.
TEST_F(Changes, EveryAnswerIsHeldToTheValidatorsOfTheVersionsFirst) {
  server->put("f", {"0123456789"});
  auto memfs = mounted();
  const auto entry = lookup(*memfs, "f");
  auto opened = run(memfs->open(fuse::Open{entry.node_id, 0}));
  ASSERT_EQ(read(*memfs, entry.node_id, opened->fh, 0, 4).value_or("failed"), "0123");
  ASSERT_EQ(read(*memfs, entry.node_id, opened->fh, 4, 4).value_or("failed"), "4567");
  server->put("f", {"0123456789", std::nullopt});
  EXPECT_FALSE(read(*memfs, entry.node_id, opened->fh, 8, 2).has_value());
}

// Without Last-Modified only the length can tell: a new version of the
// same length reads on; one of another length is a change as ever.
TEST_F(Changes, AServerWithoutLastModifiedIsCheckedOnTheLength) {
  server->put("f", {"0123456789", std::nullopt});
  auto memfs = mounted();
  const auto entry = lookup(*memfs, "f");
  auto opened = run(memfs->open(fuse::Open{entry.node_id, 0}));
  ASSERT_EQ(read(*memfs, entry.node_id, opened->fh, 0, 4).value_or("failed"), "0123");
  server->put("f", {"abcdefghij", std::nullopt});
  EXPECT_EQ(read(*memfs, entry.node_id, opened->fh, 4, 4).value_or("failed"), "efgh");
  server->put("f", {"abcdefghijk", std::nullopt});
  EXPECT_FALSE(read(*memfs, entry.node_id, opened->fh, 8, 4).has_value());
}

// A listing that finds the change while a read of the old version is in
// flight: the answer, which nothing in it ties to either version (no
// Last-Modified, the same length), is not handed to the old reader.
TEST_F(Changes, AReadInFlightWhenAListingFindsTheChangeFails) {
  server->put("f", {"0123456789", std::nullopt});
  auto memfs = mounted(0);
  const auto entry = lookup(*memfs, "f");
  auto opened = run(memfs->open(fuse::Open{entry.node_id, 0}));
  ASSERT_EQ(read(*memfs, entry.node_id, opened->fh, 0, 4).value_or("failed"), "0123");
  server->during_next_read([&]() -> asio::awaitable<void> {
    server->put("f", {"abcdefghij", "Tue, 22 Dec 2026 10:00:00 GMT"});
    EXPECT_TRUE((co_await memfs->fetch_remote(lane(), "/", kRootInode)).has_value());
    server->put("f", {"abcdefghij", std::nullopt});
  });
  auto seen = read(*memfs, entry.node_id, opened->fh, 4, 4);
  EXPECT_FALSE(seen.has_value()) << "the old reader got " << seen.value_or("");
}

// Listing again: a removed file is ENOENT to lookups and EIO to its open
// handles; a file whose listed size or only its listed time changed is a
// new node, and the kernel is told of the old one; a failed listing keeps
// the directory as it was.
TEST_F(Changes, ListingAgainRemovesAndChangesAndAFailureKeepsTheOldListing) {
  server->put("stays", {"same"});
  server->put("goes", {"bye"});
  server->put("grows", {"12"});
  server->put("touched", {"same"});
  auto memfs = mounted(0);
  const auto goes = lookup(*memfs, "goes");
  const auto grows = lookup(*memfs, "grows");
  const auto touched = lookup(*memfs, "touched");
  auto goes_open = run(memfs->open(fuse::Open{goes.node_id, 0}));
  auto grows_open = run(memfs->open(fuse::Open{grows.node_id, 0}));
  auto touched_open = run(memfs->open(fuse::Open{touched.node_id, 0}));

  server->remove("goes");
  server->put("grows", {"12345"});
  server->put("touched", {"same", "Tue, 22 Dec 2026 10:00:00 GMT"});  // the same size
  server->put("new", {"n"});
  EXPECT_EQ(lookup(*memfs, "new").attr.size, 1u);
  auto gone = run(memfs->do_lookup(lane(), fuse::Lookup{kRootInode, "goes"}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().errno_value, ENOENT);
  EXPECT_FALSE(read(*memfs, goes.node_id, goes_open->fh, 0, 3).has_value());
  EXPECT_EQ(run(memfs->open(fuse::Open{goes.node_id, 0})).error().errno_value, ENOENT);
  EXPECT_FALSE(read(*memfs, grows.node_id, grows_open->fh, 0, 2).has_value());
  EXPECT_EQ(run(memfs->open(fuse::Open{grows.node_id, 0})).error().errno_value, ESTALE);
  const auto grown = lookup(*memfs, "grows");
  EXPECT_NE(grown.node_id, grows.node_id);
  EXPECT_EQ(grown.attr.size, 5u);
  EXPECT_FALSE(read(*memfs, touched.node_id, touched_open->fh, 0, 4).has_value());
  const auto touched_now = lookup(*memfs, "touched");
  EXPECT_NE(touched_now.node_id, touched.node_id);
  EXPECT_EQ(touched.attr.mtime.seconds, 1797847200);
  EXPECT_EQ(touched_now.attr.mtime.seconds, 1797933600);
  const auto invalidated = notified->inodes();
  EXPECT_EQ(std::set<std::uint64_t>(invalidated.begin(), invalidated.end()),
            (std::set<std::uint64_t>{goes.node_id, grows.node_id, touched.node_id}));
  EXPECT_EQ(counts->read().versions_changed, 2u) << "grows and touched, each once";

  server->fail_listings(true);
  server->put("later", {"l"});
  EXPECT_EQ(lookup(*memfs, "stays").attr.size, 4u);
  EXPECT_FALSE(run(memfs->do_lookup(lane(), fuse::Lookup{kRootInode, "later"})).has_value());
  auto names = memfs->children_of(kRootInode);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"grows", "new", "stays", "touched"}));
}

// A listing again that fails keeps the directory for another validity: the
// lookups after it do not ask the absent server again.
TEST_F(Changes, AFailedListingAgainServesTheOldListingForAnotherValidity) {
  server->put("stays", {"same"});
  auto memfs = mounted(60);
  // The listing as if made a validity ago, without waiting one out.
  const SharedNode root = *memfs->inodes().get(kRootInode);
  root->publish(root->listing(), std::chrono::steady_clock::now() - 61s);
  server->fail_listings(true);
  const int before = server->listings();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(*memfs, "stays").attr.size, 4u);
  EXPECT_EQ(server->listings() - before, 1);
}

// A listed size the kernel cannot take (2^63 or more) would make every
// reply for the name an EIO: the entry is left out, the others stay.
TEST_F(Changes, ListedSizesNoFileCanHaveAreLeftOut) {
  struct Row {
    const char* name;
    std::uint64_t size;
    bool listed;
  };
  const Row rows[] = {
      {"largest", 0x7fffffffffffffff, true},
      {"two-to-the-63", 0x8000000000000000, false},
      {"largest-64-bit", 0xffffffffffffffff, false},
  };
  for (const Row& row : rows) server->put(row.name, {"x", std::nullopt, row.size});
  auto memfs = mounted();
  for (const Row& row : rows) {
    auto entry = run(memfs->do_lookup(lane(), fuse::Lookup{kRootInode, row.name}));
    EXPECT_EQ(entry.has_value(), row.listed) << row.name;
    if (entry) {
      EXPECT_EQ(entry->attr.size, row.size) << row.name;
    }
  }
}

// Lookups that find their directory stale at the same time wait for one
// listing instead of each making its own.
TEST_F(Changes, ConcurrentLookupsOfAStaleDirectoryMakeOneListing) {
  for (int i = 0; i < 64; ++i) server->put("f" + std::to_string(i), {"x"});
  auto memfs = mounted(0);  // every listing is stale at once
  server->delay_listings(100ms);
  const int before = server->listings();
  auto all = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    std::atomic<int> found{0};
    std::atomic<int> done{0};
    asio::steady_timer finished(executor, asio::steady_timer::time_point::max());
    // do_lookup keeps a reference to its request while it waits: the
    // requests outlive the lookups.
    std::vector<fuse::Lookup> requests;
    for (int i = 0; i < 64; ++i) requests.push_back(fuse::Lookup{kRootInode, "f" + std::to_string(i)});
    for (int i = 0; i < 64; ++i) {
      asio::co_spawn(executor, memfs->do_lookup(lane(), requests[i]),
                     [&](std::exception_ptr, FsResult<fuse::EntryReply> entry) {
                       if (entry) ++found;
                       if (++done == 64) finished.cancel();
                     });
    }
    asio::steady_timer limit(executor, 20s);
    while (done < 64 && asio::steady_timer::clock_type::now() < limit.expiry()) {
      boost::system::error_code ignored;
      co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return found.load();
  };
  EXPECT_EQ(run(all()), 64);
  EXPECT_EQ(server->listings() - before, 1);
}

}  // namespace
}  // namespace dravik::filesystem
