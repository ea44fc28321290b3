#include "runtime/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace dravik::runtime {
namespace {

// Runs the io_context on `threads` threads until it runs out of work.
void run_on_threads(asio::io_context& context, int threads) {
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&] { context.run(); });
  // With the workers joined, callers can read plain variables such as counter without a race.
  for (auto& worker : workers) worker.join();
}

TEST(AsyncMutex, ExcludesUnderContentionFromManyThreads) {
  asio::io_context context;
  AsyncMutex mutex;
  int inside = 0;          // guarded by the mutex; a second holder would see 1
  long long counter = 0;   // a plain, non-atomic counter
  std::atomic<int> overlaps{0};
  constexpr int kTasks = 200;
  constexpr int kRounds = 200;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            if (inside++ != 0) overlaps++;
            ++counter;
            // True for r = 0, 17, ..., 187, so in 12 of a task's 200 rounds. The coroutine may
            // resume on another thread, so the lock must allow release by a thread that did not
            // take it.
            if (r % 17 == 0) {
              // Suspend while holding the lock: others must wait, not spin.
              asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
              co_await timer.async_wait(asio::use_awaitable);
            }
            --inside;
          }
        },
        asio::detached);
  }
  run_on_threads(context, 8);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, static_cast<long long>(kTasks) * kRounds);
  EXPECT_FALSE(mutex.is_locked());
}

// try_lock takes a free lock and gives it back with its guard; a held one
// is refused.
TEST(AsyncMutex, TryLockTakesOnlyAFreeLock) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock().has_value());
  first.reset();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_FALSE(mutex.is_locked());  // the guard went with the temporary
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context context;
  AsyncMutex mutex;
  std::vector<int> order;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto guard = co_await mutex.lock();
        // Queue five waiters while the lock is held, one after another.
        for (int i = 0; i < 5; ++i) {
          asio::co_spawn(
              executor,
              [&, i]() -> asio::awaitable<void> {
                auto inner = co_await mutex.lock();
                order.push_back(i);
              },
              asio::detached);
          // The pause lets the waiter just spawned run up to its lock call, so 0 is queued before
          // 1 is spawned.
          asio::steady_timer timer(executor, std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
        // Release; nobody arriving later may overtake the queue.
      },
      asio::detached);
  context.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, GuardReleasesAtEndOfScopeAndOnMove) {
  asio::io_context context;
  AsyncMutex mutex;
  bool checked = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        {
          auto guard = co_await mutex.lock();
          EXPECT_TRUE(mutex.is_locked());
          // Two guard objects now end with this scope, but the lock must be released once, by
          // moved; the emptied guard must do nothing.
          auto moved = std::move(guard);
          EXPECT_TRUE(mutex.is_locked());
        }
        EXPECT_FALSE(mutex.is_locked());
        auto again = co_await mutex.lock();  // would never complete if the guard leaked
        checked = true;
      },
      asio::detached);
  context.run();
  EXPECT_TRUE(checked);
}

TEST(AsyncSemaphore, NeverAdmitsMoreThanItsPermits) {
  asio::io_context context;
  AsyncSemaphore permits(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int t = 0; t < 64; ++t) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto permit = co_await permits.acquire();
          int now = ++inside;
          int seen = most.load();
          // Raises most to now. A failed exchange reloads seen: with now = 3 and seen = 1, if
          // another task stored 2 first, seen becomes 2 and the loop tries again.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(200));
          co_await timer.async_wait(asio::use_awaitable);
          // Counted down before permit is destroyed; the other way round, a newly admitted task
          // could push inside to 4.
          --inside;
          ++done;
        },
        asio::detached);
  }
  run_on_threads(context, 6);
  EXPECT_EQ(done.load(), 64);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(permits.available(), 3u);
}

}  // namespace
}  // namespace dravik::runtime
