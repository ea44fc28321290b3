// A count of permits shared between lanes, handed out in order of asking;
// a wait for one ends at once when the waiting coroutine is cancelled.
// The FUSE session bounds its requests in flight with one (a serve loop
// takes a permit before it reads a request, the request's task gives it
// back), and lets its readers watch the device one at a time with another.
// Unlike AsyncSemaphore (a few words, for every node of the tree), it
// supports cancellation and takes a mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::runtime {

class PermitQueue : public std::enable_shared_from_this<PermitQueue> {
 public:
  // Holds one permit and keeps the limit alive, so that a task outliving
  // the session can still give its permit back.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<PermitQueue> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->release();
    }

   private:
    std::shared_ptr<PermitQueue> owner_;
  };

  // Which waiter a permit given back goes to.
  enum class Order {
    Fifo,  // the one that has waited longest
    Lifo,  // the one that came last: its thread's caches are the warmest
  };

  static std::shared_ptr<PermitQueue> make(std::size_t permits, Order order = Order::Fifo) {
    return std::shared_ptr<PermitQueue>(new PermitQueue(permits, order));
  }

  // Where a new waiter stands.
  enum class Place {
    InOrder,  // as the queue's order says
    Last,     // behind every other waiter, now and later: served only when nobody else waits
  };

  // A permit, or nothing when the awaiting coroutine is cancelled first.
  // Waiters are served in the queue's order.
  boost::asio::awaitable<std::optional<Permit>> acquire(Place place = Place::InOrder) {
    namespace asio = boost::asio;
    // Named locals rather than temporaries inside the co_await and
    // co_return expressions: GCC 12 destroys some such temporaries twice.
    std::shared_ptr<PermitQueue> self = shared_from_this();
    std::optional<Permit> permit;
    if (try_take()) {
      permit.emplace(std::move(self));
      co_return permit;
    }
    auto initiation = [self, place](auto handler) { self->wait(std::move(handler), place); };
    const bool granted =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiation, asio::use_awaitable);
    if (granted) permit.emplace(std::move(self));
    co_return permit;
  }

  // A permit if one is free and nobody waits for one, else none; never
  // waits (and makes no coroutine).
  std::optional<Permit> try_acquire() {
    if (!try_take()) return std::nullopt;
    return Permit(shared_from_this());
  }

  // Whether anyone waits for a permit now.
  bool waiting() {
    std::lock_guard lock(mutex_);
    return !waiters_.empty();
  }

 private:
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !waiters_.empty()) return false;
    --available_;
    return true;
  }

  struct Waiter {
    std::move_only_function<void(bool)> resume;
    bool last = false;
  };
  using Waiters = std::list<std::shared_ptr<Waiter>>;

  PermitQueue(std::size_t permits, Order order) : order_(order), available_(permits) {}

  template <typename Handler>
  void wait(Handler handler, Place place) {
    namespace asio = boost::asio;
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>();
    waiter->last = place == Place::Last;
    waiter->resume = [handler = std::move(handler), executor](bool granted) mutable {
      asio::post(executor, [handler = std::move(handler), granted]() mutable { std::move(handler)(granted); });
    };
    {
      std::unique_lock lock(mutex_);
      if (available_ > 0 && waiters_.empty()) {
        --available_;
        lock.unlock();
        waiter->resume(true);
        return;
      }
      if (waiter->last) {
        waiters_.push_back(waiter);
      } else if (order_ == Order::Fifo) {
        // Ahead of those that stand last.
        auto first_last = std::find_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return w->last; });
        waiters_.insert(first_last, waiter);
      } else {
        waiters_.push_front(waiter);
      }
    }
    if (slot.is_connected()) {
      slot.assign([self = shared_from_this(), weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        self->cancel(weak);
      });
    }
  }

  void cancel(const std::weak_ptr<Waiter>& weak) {
    std::shared_ptr<Waiter> waiter = weak.lock();
    if (!waiter) return;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      // Already granted: the permit is on its way.
      if (it == waiters_.end()) return;
      waiters_.erase(it);
    }
    waiter->resume(false);
  }

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      // The permit goes straight to the first waiter.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->resume(true);
  }

  const Order order_;
  std::mutex mutex_;
  std::size_t available_;
  Waiters waiters_;
};

}  // namespace dravik::runtime
