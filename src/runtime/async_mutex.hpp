// Asynchronous mutual exclusion for coroutines.
//
// A task that finds the lock taken suspends; it never blocks its thread.
// Waiters are served first come, first served, and each is resumed through
// its own executor. Ownership passes directly from the releasing guard to the
// next waiter, so a late arrival cannot overtake a queued one.
//
// AsyncSemaphore is the same queue with N permits, the mutex's own queue.
// (The limit of requests in flight is a PermitQueue, which also supports
// cancelling a wait.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::runtime {

namespace asio = boost::asio;

class AsyncSemaphore {
 public:
  // Returns its permit when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() {
      if (owner_) std::exchange(owner_, nullptr)->release();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::uint32_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore() {
    while (head_) delete std::exchange(head_, head_->next);
  }

  // Takes a permit without waiting, if one is free and nobody queues.
  bool try_acquire() {
    SpinGuard guard(spin_);
    if (available_ == 0 || head_ != nullptr) return false;
    --available_;
    return true;
  }

  asio::awaitable<Permit> acquire() {
    if (try_acquire()) co_return Permit(this);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          using Handler = decltype(handler);
          {
            SpinGuard guard(spin_);
            if (available_ == 0 || head_ != nullptr) {
              push(new HandlerWaiter<Handler>(std::move(handler)));
              return;
            }
            --available_;
          }
          resume(std::move(handler));
        },
        asio::use_awaitable);
    co_return Permit(this);
  }

  // Permits not taken; tests look at it (and is_locked below).
  std::size_t available() const {
    SpinGuard guard(spin_);
    return available_;
  }

 private:
  // The state is a few words, so a node of the tree can afford one of these;
  // the spin lock is held for a handful of instructions, never while waiting.
  class SpinGuard {
   public:
    explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
    }
    ~SpinGuard() {
      flag_.clear(std::memory_order_release);
      flag_.notify_one();
    }

   private:
    std::atomic_flag& flag_;
  };

  struct Waiter {
    Waiter* next = nullptr;
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };

  template <typename Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler&& h) : handler(std::move(h)) {}
    void resume() override { AsyncSemaphore::resume(std::move(handler)); }
    Handler handler;
  };

  template <typename Handler>
  static void resume(Handler&& handler) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::forward<Handler>(handler));
  }

  void push(Waiter* waiter) {
    if (tail_) {
      tail_->next = waiter;
    } else {
      head_ = waiter;
    }
    tail_ = waiter;
  }

  void release() {
    Waiter* next = nullptr;
    {
      SpinGuard guard(spin_);
      if (head_ == nullptr) {
        ++available_;
        return;
      }
      // The permit goes straight to the first waiter.
      next = head_;
      head_ = next->next;
      if (head_ == nullptr) tail_ = nullptr;
    }
    next->resume();
    delete next;
  }

  // Ordered to fit three words: every node of the tree carries one.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::uint32_t available_;
  mutable std::atomic_flag spin_;
};

class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  AsyncMutex() = default;
  asio::awaitable<Guard> lock() { return permits_.acquire(); }
  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    if (!permits_.try_acquire()) return std::nullopt;
    return std::optional<Guard>(std::in_place, &permits_);
  }
  bool is_locked() const { return permits_.available() == 0; }  // for tests

 private:
  AsyncSemaphore permits_{1};
};

}  // namespace dravik::runtime
