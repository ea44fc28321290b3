/*
 * Keeps the running tasks in one mutex-guarded vector, whose size is the count checked against the
 * limit and whose entries are what stop() cancels.
 */
#include "filesystem/listings_ahead.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace dravik::filesystem {

ListingsAhead::Place::~Place() {
  // A moved-from Place has a null owner, so a place is freed once however often it is moved.
  if (!owner_) return;
  task_->ended = true;
  owner_->release(task_);
}

std::optional<ListingsAhead::Place> ListingsAhead::take(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the insertion: a task is either refused or in the copy stop()
  // takes.
  if (stopped_ || tasks_.size() >= limit_) return std::nullopt;
  auto task = std::make_shared<AheadTask>(executor);
  tasks_.push_back(task);
  return std::optional<Place>(std::in_place, this, std::move(task));
}

void ListingsAhead::release(const std::shared_ptr<AheadTask>& task) {
  std::lock_guard lock(mutex_);
  // Order is not kept: releasing a from [a, b, c] leaves [c, b].
  auto found = std::find(tasks_.begin(), tasks_.end(), task);
  if (found == tasks_.end()) return;
  *found = std::move(tasks_.back());
  tasks_.pop_back();
}

void ListingsAhead::stop() {
  std::vector<std::shared_ptr<AheadTask>> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    running = tasks_;
  }
  // A cancellation signal is emitted where its task runs; a task that has
  // ended by then has nothing left to cancel.
  for (auto& task : running) {
    // The captured pointer keeps the signal alive until the handler runs, even after release().
    boost::asio::post(task->executor, [task] {
      if (!task->ended) task->cancel.emit(boost::asio::cancellation_type::terminal);
    });
  }
}

std::size_t ListingsAhead::in_flight() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace dravik::filesystem
