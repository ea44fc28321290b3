// Shared by the session tests: a runtime run by a background thread, and a
// tiny filesystem to serve.
//
// The tree is the root (inode 1, a directory 040755 with nlink 2) holding
// one file "hello" (inode 2, 0100444, five bytes "world"). A few names
// script behaviours the tests need:
//   "boom"       the handler throws
//   "slow-*"     the lookup waits 200 ms, then answers ENOENT (to see
//                requests overlap)
//   "late-*"     the lookup waits for the gate, then answers ENOENT, and
//                records how that reply went
// FORGET also waits for the gate (it is never answered, so a test can fill
// the in-flight limit with it without reply traffic).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuse_session/types.hpp"
#include "runtime/runtime.hpp"

namespace dravik::fuse::fixtures {

namespace asio = boost::asio;

// Polls the predicate until it holds or the timeout passes.
inline bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  // The steady clock keeps the timeout right when the wall clock is changed. The predicate is
  // tried before the deadline is checked, so a zero timeout still gets one try, and a condition
  // that comes true during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple hands the error code back as a value, which is dropped here, so a cancelled wait ends
  // this await early instead of throwing from it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A Runtime whose worker threads run in the background while the test
// thread stays free to touch the mount (from child processes).
class RuntimeThread {
 public:
  explicit RuntimeThread(unsigned workers = 4) : runtime_(workers) {}
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;
  // A std::thread that is still joinable when destroyed terminates the program, so the thread is
  // always joined here, while runtime_ is still alive for it. A task gets 20 seconds to end by
  // itself before the runtime is told to stop. Without a start there is no thread and nothing to
  // wait for.
  ~RuntimeThread() {
    if (thread_.joinable()) {
      if (!wait(std::chrono::seconds(20))) runtime_.stop();
      thread_.join();
    }
  }

  runtime::Executor executor() { return runtime_.executor(); }
  runtime::Lane& lane(std::size_t index) { return runtime_.lane(index); }

  // Call this once per object: assigning over a joinable std::thread terminates the program. The
  // future is taken before the thread exists, so a wait right after start has something to wait
  // on.
  void start(std::function<asio::awaitable<void>()> task) {
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    thread_ = std::thread([this, task = std::move(task), finished]() mutable {
      runtime_.block_on(wrap(std::move(task)));
      // Set only after block_on has returned, so a ready future means that whatever the task wrote
      // can be read by the waiting thread.
      finished->set_value();
    });
  }

  // True once the task has finished (and the runtime with it).
  bool wait(std::chrono::milliseconds timeout) {
    // Before start the future is not valid, and the answer is false at once. wait_for does not use
    // the future up, so wait can be called again, as the destructor does after a test's own wait.
    return finished_.valid() && finished_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  // The callable is taken by value so that this coroutine's frame owns it. A lambda coroutine
  // reaches its captures through the lambda object, which therefore has to outlive every
  // suspension of the task.
  static asio::awaitable<int> wrap(std::function<asio::awaitable<void>()> task) {
    co_await task();
    co_return 0;
  }

  runtime::Runtime runtime_;
  std::thread thread_;
  std::future<void> finished_;
};

inline FileAttributes root_attributes() {
  FileAttributes a;
  a.ino = 1;
  a.mode = S_IFDIR | 0755;
  a.nlink = 2;
  a.blksize = 512;
  a.mtime = {1700000000, 0};
  return a;
}

// The size has to agree with the five bytes that READ serves in call, and one 512-byte block
// covers them.
inline FileAttributes hello_attributes() {
  FileAttributes a;
  a.ino = 2;
  a.size = 5;
  a.blocks = 1;
  a.mode = S_IFREG | 0444;
  a.nlink = 1;
  a.blksize = 512;
  a.mtime = {1700000000, 0};
  return a;
}

// Several workers may run call at once. The counters and the gate are atomic and the recorded
// results sit behind mutex_, while entries_ is filled by the constructor and only read afterwards,
// so it needs no lock.
class HelloFilesystem : public Filesystem {
 public:
  HelloFilesystem() {
    // The second argument is the offset a reader resumes from, one more than the entry's index
    // here. A READDIR with offset 1 thus starts at entries_[1], "..", and one with offset 3 finds
    // nothing left. Keep the two in step when adding entries.
    entries_.push_back(std::make_shared<DirectoryEntry>(1, 1, kTypeDirectory, "."));
    entries_.push_back(std::make_shared<DirectoryEntry>(1, 2, kTypeDirectory, ".."));
    entries_.push_back(std::make_shared<DirectoryEntry>(2, 3, 8, "hello"));
  }

  asio::awaitable<RequestContext::Result> call(RequestContext& context, Operation operation) override {
    const std::uint32_t opcode = opcode_of(operation);
    record(opcode);
    // Raises the maximum to this call's count unless a larger one is already stored. A failed
    // exchange reloads seen: with now 3 and seen 2, if another call stores 4 first, seen becomes 4
    // and the loop ends.
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    // Lowers the count on every way out: a co_return, the scripted throw, or the destruction of a
    // suspended coroutine. It lives in the coroutine's frame, so a request waiting on a timer or
    // the gate still counts as in flight.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { --count; }
    } leave{in_flight_};

    if (auto* lookup = std::get_if<Lookup>(&operation)) {
      if (lookup->name == "boom") throw std::runtime_error("scripted failure");
      if (lookup->name.starts_with("slow-")) {
        co_await sleep_for(std::chrono::milliseconds(200));
        co_return context.reply_error(ENOENT);
      }
      if (lookup->name.starts_with("late-")) {
        co_await wait_for_gate();
        // The lock is taken only after the wait and the reply. Held across a co_await it could be
        // released on another thread than the one that took it, which std::mutex forbids. An empty
        // error_code in the list stands for a reply that succeeded.
        auto result = context.reply_error(ENOENT);
        std::lock_guard lock(mutex_);
        late_results_.push_back(result ? std::error_code() : result.error());
        co_return result;
      }
      if (lookup->parent == 1 && lookup->name == "hello") {
        co_return context.reply(EntryReply{2, 0, {}, {}, hello_attributes()});
      }
      co_return context.reply_error(ENOENT);
    }
    if (auto* getattr = std::get_if<Getattr>(&operation)) {
      if (getattr->ino == 1) co_return context.reply(AttrReply{{}, root_attributes()});
      if (getattr->ino == 2) co_return context.reply(AttrReply{{}, hello_attributes()});
      co_return context.reply_error(ENOENT);
    }
    if (auto* opendir = std::get_if<Opendir>(&operation)) {
      if (opendir->ino != 1) co_return context.reply_error(ENOTDIR);
      co_return context.reply(OpenReply{7, 0});
    }
    if (auto* readdir = std::get_if<Readdir>(&operation)) {
      if (readdir->is_plus) {
        // READDIRPLUS: "hello" with the entry its LOOKUP answers.
        DirectoryReply reply(readdir->size, true);
        const EntryReply hello{2, 0, {}, {}, hello_attributes()};
        // The offset is used directly as an index. Only inode 2 passes attributes along, "." and
        // ".." pass a null pointer, and the first entry that add refuses ends this reply.
        for (std::size_t i = readdir->offset; i < entries_.size(); ++i) {
          const DirectoryEntry& entry = *entries_[i];
          if (!reply.add(entry.ino(), entry.offset(), entry.type(), entry.name(), entry.ino() == 2 ? &hello : nullptr)) {
            break;
          }
        }
        co_return context.reply(reply);
      }
      std::vector<std::span<const std::byte>> pieces;
      std::size_t used = 0;
      for (std::size_t i = readdir->offset; i < entries_.size(); ++i) {
        // Entries are sent whole: the first one that would pass the requested size is left for the
        // next READDIR. The pieces are spans, not copies, and rely on entries_ keeping the entries
        // alive.
        if (used + entries_[i]->size() > readdir->size) break;
        used += entries_[i]->size();
        pieces.push_back(entries_[i]->bytes());
      }
      co_return context.reply_data(pieces);
    }
    if (std::holds_alternative<Releasedir>(operation)) co_return context.reply_empty();
    if (auto* read = std::get_if<Read>(&operation)) {
      // Written into the reply's own memory, as a read from the server is.
      static constexpr std::string_view kContent = "world";
      // Clamping the start first keeps the subtraction below from wrapping. Offset 3 with a large
      // size gives start 3 and length 2, "ld"; offset 9 gives start 5 and length 0, an empty reply
      // that reads as end of file.
      const std::size_t start = std::min<std::uint64_t>(read->offset, kContent.size());
      const std::span<std::byte> into = context.reply_buffer(read->size);
      const std::size_t length = std::min<std::size_t>(into.size(), kContent.size() - start);
      std::memcpy(into.data(), kContent.data() + start, length);
      // This answers the request. The reply_data that follows tries to answer it again with the
      // same bytes, and the outcome of that second try is kept for the tests, while the first
      // result is the one returned.
      auto result = context.reply_in_place(length);
      const std::span<const std::byte> pieces[] = {into.first(length)};
      auto again = context.reply_data(pieces);
      std::lock_guard lock(mutex_);
      second_reply_results_.push_back(again ? std::error_code() : again.error());
      read_buffers_.push_back(into.data());
      co_return result;
    }
    // Once the gate opens this falls through to the empty result below, so no reply is tried.
    // BATCH_FORGET has another opcode and does not wait here.
    if (opcode == 2 /* FORGET */) {
      co_await wait_for_gate();
      ++forgets_done_;
    }
    co_return RequestContext::Result{};  // unhandled: the session's default applies
  }

  // The gate starts open, so close it before sending the requests that should wait. Requests
  // already past it are not held back.
  void close_gate() { gate_open_ = false; }
  void open_gate() { gate_open_ = true; }

  int in_flight() const { return in_flight_; }
  int max_in_flight() const { return max_in_flight_; }
  int forgets_done() const { return forgets_done_; }
  // Calls are counted on entry, before any wait or reply, so a request still held at the gate is
  // included. An opcode never seen gives 0 and adds no map entry.
  int calls_of(std::uint32_t opcode) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(opcode);
    return it == calls_.end() ? 0 : it->second;
  }
  // Returns a copy made under the lock, so a test can walk through it while handlers go on
  // appending.
  std::vector<std::error_code> late_results() const {
    std::lock_guard lock(mutex_);
    return late_results_;
  }
  std::vector<std::error_code> second_reply_results() const {
    std::lock_guard lock(mutex_);
    return second_reply_results_;
  }
  // Where each READ's reply was written.
  std::vector<const std::byte*> read_buffers() const {
    std::lock_guard lock(mutex_);
    return read_buffers_;
  }

 private:
  // There is no catch-all overload, so a new alternative in Operation fails to compile until it is
  // given its opcode here.
  static std::uint32_t opcode_of(const Operation& operation) {
    struct Opcode {
      std::uint32_t operator()(const Lookup&) const { return 1; }
      std::uint32_t operator()(const Getattr&) const { return 3; }
      std::uint32_t operator()(const Opendir&) const { return 27; }
      std::uint32_t operator()(const Readdir&) const { return 28; }
      std::uint32_t operator()(const Releasedir&) const { return 29; }
      std::uint32_t operator()(const Open&) const { return 14; }
      std::uint32_t operator()(const Release&) const { return 18; }
      std::uint32_t operator()(const Read&) const { return 15; }
      std::uint32_t operator()(const Forget&) const { return 2; }
      std::uint32_t operator()(const BatchForget&) const { return 42; }
      std::uint32_t operator()(const Unhandled& u) const { return u.opcode; }
    };
    return std::visit(Opcode{}, operation);
  }

  void record(std::uint32_t opcode) {
    std::lock_guard lock(mutex_);
    ++calls_[opcode];
  }

  // Waiting suspends the coroutine and holds no worker thread, so many requests can wait at once.
  // The flag is polled, so opening the gate needs no wake-up call and waiters notice it about 2 ms
  // later.
  asio::awaitable<void> wait_for_gate() {
    while (!gate_open_) co_await sleep_for(std::chrono::milliseconds(2));
  }

  std::vector<SharedDirectoryEntry> entries_;
  std::atomic<bool> gate_open_{true};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> forgets_done_{0};
  // Guards the map and the three vectors below it; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::map<std::uint32_t, int> calls_;
  std::vector<std::error_code> late_results_;
  std::vector<std::error_code> second_reply_results_;
  std::vector<const std::byte*> read_buffers_;
};

}  // namespace dravik::fuse::fixtures
