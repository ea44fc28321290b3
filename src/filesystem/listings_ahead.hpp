// The listings fetched ahead of traversals that are in flight: a bounded
// number of places for the whole mount, each listing's task holding one
// while it runs, and a way to cancel them all when the mount ends. Each
// task is cancelled on its own executor, where its cancellation slot is
// used.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace dravik::filesystem {

// A listing fetched ahead, in flight as a task on `executor`.
struct AheadTask {
  explicit AheadTask(boost::asio::any_io_executor on) : executor(std::move(on)) {}
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal cancel;  // emitted on the executor only
  std::atomic<bool> ended = false;          // the task is gone: nothing to cancel
};

// The listings fetched ahead of a traversal that are in flight: a bounded
// number for the whole mount, each cancelled by stop().
class ListingsAhead {
 public:
  // One listing's place; it frees the place when the listing's task ends.
  class Place {
   public:
    Place(ListingsAhead* owner, std::shared_ptr<AheadTask> task) : owner_(owner), task_(std::move(task)) {}
    Place(Place&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), task_(std::move(other.task_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();
    // The slot that stop() cancels the listing's task through.
    boost::asio::cancellation_slot cancellation_slot() const { return task_->cancel.slot(); }

   private:
    ListingsAhead* owner_;
    std::shared_ptr<AheadTask> task_;
  };

  explicit ListingsAhead(std::size_t limit) : limit_(limit) {}
  // A place for a listing whose task runs on `executor`; none when as many
  // as the limit are in flight, or once stopped.
  std::optional<Place> take(const boost::asio::any_io_executor& executor);
  // Cancels the listings in flight (each on its own executor) and refuses
  // every later one.
  void stop();
  std::size_t in_flight() const;

 private:
  void release(const std::shared_ptr<AheadTask>& task);

  mutable std::mutex mutex_;
  std::size_t limit_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<AheadTask>> tasks_;
};

}  // namespace dravik::filesystem
