// A lane: one worker thread of the runtime with its event loop, and what is
// kept on it for the work done there. Everything a request needs of its
// lane travels with it as this object (its RequestContext carries it down
// to the HTTP client): the executor its task runs on, the count of tasks
// the lane runs, whether its thread is bound to one CPU, the idle policy,
// the buffers kept for the next reply, and the state the layers above keep
// per lane (the HTTP client's driver and connection pool, the URL it
// checked last). Nothing is looked up per request; Lane::of, the one
// lookup, is for setting up.
//
// A lane's members are touched on its own thread only, except where a
// member says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace dravik::runtime {

using Executor = boost::asio::any_io_executor;

class Lane;

// The runtime's lanes, one per executor, each told its index and the list
// of all (runtime.hpp's; called once, before any of them runs).
std::vector<Lane*> make_lanes(const std::vector<Executor>& executors);

// How a lane spends the moments it has nothing to run. Its request source
// asks it after answering a request itself (look for the next one a moment,
// then sleep) and its HTTP driver while a short read waits on the network
// and once the last one is answered. An awake lane takes what comes at
// once; a sleeping one is woken by the kernel, which costs tens of
// microseconds on a CPU that has gone idle (far more on a virtual machine
// whose idle CPUs halt). The price of staying awake is CPU time, at most
// these times after each event, and nothing once work stops coming.
//
// A lane bound to one CPU (over io_uring, the lane of the CPU whose
// processes it serves) shares it with those processes: it stays awake only
// while a read of its own waits on the network (its reader waits too), and
// sleeps as soon as it is idle, so that the process it answered runs.
class IdlePolicy {
 public:
  using Duration = std::chrono::microseconds;

  // After answering a request from memory, how long the lane looks for the
  // next one before it sleeps. A process that works through a tree (ls -l,
  // find, a copy) asks again within a few microseconds of each answer.
  Duration look_after_answer() const { return pinned_ ? Duration(0) : Duration(50); }
  // Between two of those looks: each is a read that takes the lock the
  // requesting process takes to queue its request.
  Duration between_looks() const { return Duration(5); }
  // While a short range is in flight: how long after its request went out
  // or its bytes came in the lane polls its reactor instead of sleeping.
  // An answer on loopback or a near network usually comes within it.
  Duration poll_after_event() const { return Duration(100); }
  // Once the last short range is answered: how long the lane polls on for
  // the reader's next one.
  Duration linger_after_read() const { return pinned_ ? Duration(0) : Duration(100); }

 private:
  friend class Lane;
  bool pinned_ = false;
};

// Memory for replies, kept from one request to the next so that a reply is
// written into pages that are already resident. Untouched pages cost
// nothing; a buffer is not cleared.
class ReplyBuffer {
 public:
  ReplyBuffer() = default;
  explicit ReplyBuffer(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<std::byte[]>(capacity)), capacity_(capacity) {}
  std::span<std::byte> span(std::size_t size) const { return {data_.get(), size <= capacity_ ? size : capacity_}; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t capacity_ = 0;
};

// State that a layer above the runtime keeps on every lane it is used on
// (the HTTP client's driver), owned by the lane. lane_ending() is called as
// the lane's event loop shuts down, while its reactor still runs: nothing
// of the state may stay tied to it after that.
class LaneState {
 public:
  virtual ~LaneState() = default;
  virtual void lane_ending() {}
};

class Lane {
 public:
  // The lane of the executor's event loop: one of a Runtime's, or, for an
  // io_context a test runs by itself, a lane of its own made on first use.
  // Takes the event loop's service lock: for setting up, never per request.
  static Lane& of(const Executor& executor);

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  const Executor& executor() const { return executor_; }
  // Its place among the runtime's lanes (the CPU it is pinned to, if so).
  std::size_t index() const { return index_; }
  // Every lane of the runtime, this one among them, in order. From any
  // thread; fixed before any lane runs.
  const std::vector<Lane*>& lanes() const { return *lanes_; }

  // Request tasks running on the lane: its request source sleeps in the
  // kernel only when there are none, since a sleeping lane runs nothing.
  std::size_t tasks() const { return tasks_; }
  // Counts one task while it lives; made and destroyed on the lane's thread.
  class Task {
   public:
    explicit Task(Lane& lane) : lane_(&lane) { ++lane_->tasks_; }
    Task(Task&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
      if (lane_) --lane_->tasks_;
    }

   private:
    Lane* lane_;
  };

  // Binds the calling thread, the lane's, to the CPU of the lane's index.
  // False, and the lane stays unbound, when the process may not run there.
  bool pin();
  bool pinned() const { return idle_.pinned_; }
  const IdlePolicy& idle() const { return idle_; }

  // A reply buffer of at least `size` bytes: one kept from before, or new.
  ReplyBuffer take_buffer(std::size_t size);
  // Keeps the buffer for a later reply, as long as the lane keeps fewer
  // than a couple of the largest replies' worth; frees it otherwise.
  void give_back(ReplyBuffer buffer);

  // A key for state kept on lanes: one per owner (an HTTP record), unique
  // in the process, so that finding the state is an index, not a search.
  static std::size_t new_state_key();
  // The state kept under `key`, or null.
  LaneState* state(std::size_t key) const { return key < states_.size() ? states_[key].get() : nullptr; }
  LaneState& keep_state(std::size_t key, std::unique_ptr<LaneState> state);

 private:
  friend class LaneHome;
  friend std::vector<Lane*> make_lanes(const std::vector<Executor>& executors);
  Lane(Executor executor, std::size_t index);
  // The event loop shuts down: every state lets go of it.
  void ending();

  Executor executor_;
  std::size_t index_;
  std::shared_ptr<const std::vector<Lane*>> lanes_;
  std::size_t tasks_ = 0;
  IdlePolicy idle_;
  std::vector<ReplyBuffer> buffers_;
  std::size_t buffered_ = 0;  // capacity of buffers_
  std::vector<std::unique_ptr<LaneState>> states_;
};

}  // namespace dravik::runtime
