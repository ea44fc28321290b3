// The runtime that main blocks on until its task yields the process status.
#include "runtime/runtime.hpp"

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace dravik::runtime {
namespace {

TEST(Runtime, BlockOnYieldsTheTaskStatus) {
  Runtime runtime(4);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

// A service whose destruction is recorded outside it, so that a test can
// ask whether a lane's services still exist without touching the lane.
class Liveness : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  Liveness(asio::execution_context& context, std::shared_ptr<bool> destroyed)
      : service(context), destroyed_(std::move(destroyed)) {}
  ~Liveness() override { *destroyed_ = true; }

 private:
  void shutdown() override {}
  std::shared_ptr<bool> destroyed_;
};

// Owned by a handler that never runs: when it is dropped, it records
// whether the other lane's services were already gone.
struct LaneWitness {
  LaneWitness(std::shared_ptr<bool> other, std::shared_ptr<bool> late)
      : other_lane_destroyed(std::move(other)), dropped_after_it(std::move(late)) {}
  LaneWitness(LaneWitness&&) noexcept = default;
  ~LaneWitness() {
    if (other_lane_destroyed) *dropped_after_it = *other_lane_destroyed;
  }

  std::shared_ptr<bool> other_lane_destroyed;
  std::shared_ptr<bool> dropped_after_it;
};

// A task may end while handlers it posted to other lanes have not run; they
// are dropped when the runtime goes, and what they own may be bound to
// another lane. Here a handler left on the last lane owns the only
// reference to a timer of the first lane: dropping it must not touch a lane
// already destroyed (the sanitizer build reports it if it does). In every
// build, handlers left on the first and the last lane each own a witness
// that checks, as it is dropped, that the other lane's services still
// exist: whichever order the lanes go in, one of them would see the other
// destroyed if a lane were destroyed before every lane was shut down.
TEST(Runtime, HandlersLeftOnALaneMayOwnObjectsOfAnotherLane) {
  auto runtime = std::make_unique<Runtime>(3);
  EXPECT_EQ(runtime->block_on([]() -> asio::awaitable<int> { co_return 0; }()), 0);
  const auto lanes = runtime->lanes();
  auto timer = std::make_shared<asio::steady_timer>(lanes.front(), asio::steady_timer::time_point::max());
  // The lanes have stopped: these handlers never run.
  asio::post(lanes.back(), [timer = std::move(timer)] { timer->cancel(); });

  const auto destroyed = [&](const Executor& lane) {
    auto flag = std::make_shared<bool>(false);
    asio::make_service<Liveness>(asio::query(lane, asio::execution::context), flag);
    return flag;
  };
  const auto first_destroyed = destroyed(lanes.front());
  const auto last_destroyed = destroyed(lanes.back());
  const auto first_dropped_late = std::make_shared<bool>(false);
  const auto last_dropped_late = std::make_shared<bool>(false);
  asio::post(lanes.back(), [witness = LaneWitness(first_destroyed, last_dropped_late)] {});
  asio::post(lanes.front(), [witness = LaneWitness(last_destroyed, first_dropped_late)] {});
  runtime.reset();
  ASSERT_TRUE(*first_destroyed && *last_destroyed);
  EXPECT_FALSE(*last_dropped_late) << "a handler of the last lane was dropped after the first lane was destroyed";
  EXPECT_FALSE(*first_dropped_late) << "a handler of the first lane was dropped after the last lane was destroyed";
}

}  // namespace
}  // namespace dravik::runtime
