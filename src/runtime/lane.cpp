#include "runtime/lane.hpp"

#include <sched.h>

#include <atomic>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace dravik::runtime {

namespace asio = boost::asio;

namespace {

// Reply buffers a lane keeps, in bytes of capacity: two of the kernel's
// largest reads (1 MiB), about what one lane has in flight at a time on a
// sequential read, since the reads spread over the lanes.
constexpr std::size_t kKeptBufferBytes = 2u << 20;

}  // namespace

// Where a lane lives: a service of its event loop, so that it lives exactly
// as long as the loop, and shuts down with it. It is made after the
// reactor's and the timers' services, so that it shuts down before them:
// the lane's states let go of their waits while those services still run.
class LaneHome : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Every event loop a lane runs on is an io_context.
  explicit LaneHome(asio::execution_context& context)
      : service(context), lane(static_cast<asio::io_context&>(context).get_executor(), 0) {}

  static LaneHome& of(const Executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<LaneHome>(context)) {
      asio::steady_timer timer(executor);
      asio::posix::stream_descriptor descriptor(executor);
    }
    return asio::use_service<LaneHome>(context);
  }

  Lane lane;

 private:
  void shutdown() override { lane.ending(); }
};

Lane::Lane(Executor executor, std::size_t index)
    : executor_(std::move(executor)), index_(index), lanes_(std::make_shared<std::vector<Lane*>>(1, this)) {}

Lane& Lane::of(const Executor& executor) { return LaneHome::of(executor).lane; }

// The runtime's own: its lanes with their indexes and the list of all.
std::vector<Lane*> make_lanes(const std::vector<Executor>& executors) {
  std::vector<Lane*> lanes;
  lanes.reserve(executors.size());
  for (std::size_t i = 0; i < executors.size(); ++i) {
    Lane& lane = LaneHome::of(executors[i]).lane;
    lane.index_ = i;
    lanes.push_back(&lane);
  }
  auto shared = std::make_shared<const std::vector<Lane*>>(lanes);
  for (Lane* lane : lanes) lane->lanes_ = shared;
  return lanes;
}

bool Lane::pin() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(index_, &cpus);
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) return false;
  idle_.pinned_ = true;
  return true;
}

ReplyBuffer Lane::take_buffer(std::size_t size) {
  for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
    if (it->capacity() < size) continue;
    ReplyBuffer buffer = std::move(*it);
    buffers_.erase(it);
    buffered_ -= buffer.capacity();
    return buffer;
  }
  return ReplyBuffer(size);
}

void Lane::give_back(ReplyBuffer buffer) {
  if (buffer.capacity() == 0 || buffered_ + buffer.capacity() > kKeptBufferBytes) return;
  buffered_ += buffer.capacity();
  buffers_.push_back(std::move(buffer));
}

std::size_t Lane::new_state_key() {
  static std::atomic<std::size_t> next = 0;
  return next.fetch_add(1, std::memory_order_relaxed);
}

LaneState& Lane::keep_state(std::size_t key, std::unique_ptr<LaneState> state) {
  if (key >= states_.size()) states_.resize(key + 1);
  states_[key] = std::move(state);
  return *states_[key];
}

void Lane::ending() {
  for (auto& state : states_) {
    if (state) state->lane_ending();
  }
}

}  // namespace dravik::runtime
