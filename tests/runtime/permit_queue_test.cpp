#include "runtime/permit_queue.hpp"

#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace dravik::runtime {
namespace {

namespace asio = boost::asio;

// Runs what is ready. An io_context that ran out of work stops, so it is
// restarted first.
void run_ready(asio::io_context& context) {
  context.restart();
  context.poll();
}

// Waits for a permit, records its number once granted (or -1 when its
// wait was cancelled) and keeps the permit in `held`. A plain function, so
// that its arguments live in the coroutine's own frame.
asio::awaitable<void> wait_for_permit(std::shared_ptr<PermitQueue> queue, int number, std::vector<int>* granted,
                                      std::vector<PermitQueue::Permit>* held, PermitQueue::Place place) {
  std::optional<PermitQueue::Permit> permit = co_await queue->acquire(place);
  granted->push_back(permit ? number : -1);
  if (permit) held->push_back(std::move(*permit));
}

void spawn_waiter(asio::io_context& context, const std::shared_ptr<PermitQueue>& queue, int number,
                  std::vector<int>& granted, std::vector<PermitQueue::Permit>& held,
                  asio::cancellation_signal* cancel = nullptr,
                  PermitQueue::Place place = PermitQueue::Place::InOrder) {
  if (cancel) {
    asio::co_spawn(context, wait_for_permit(queue, number, &granted, &held, place),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(context, wait_for_permit(queue, number, &granted, &held, place), asio::detached);
  }
  run_ready(context);
}

struct OrderCase {
  const char* name;
  PermitQueue::Order order;
  int last;                   // the waiter (1..3) that stands last, or 0
  std::vector<int> expected;  // the waiters 1..3, in the order they get the permit given back
};

class PermitQueueOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PermitQueueOrder, AGivenBackPermitGoesStraightToTheNextWaiterInTheQueuesOrder) {
  asio::io_context context;
  auto queue = PermitQueue::make(1, GetParam().order);
  std::vector<int> granted;
  std::vector<PermitQueue::Permit> held;
  spawn_waiter(context, queue, 0, granted, held);  // takes the only permit
  for (int waiter = 1; waiter <= 3; ++waiter) {
    spawn_waiter(context, queue, waiter, granted, held, nullptr,
                 waiter == GetParam().last ? PermitQueue::Place::Last : PermitQueue::Place::InOrder);
  }
  ASSERT_EQ(granted, std::vector<int>{0});
  EXPECT_TRUE(queue->waiting());
  for (int round = 0; round < 3; ++round) {
    // Giving the held permit back hands it on; a newcomer never overtakes.
    held.front().release();
    held.erase(held.begin());
    run_ready(context);
  }
  std::vector<int> expected{0};
  expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
  EXPECT_EQ(granted, expected);
  EXPECT_FALSE(queue->waiting());
}

INSTANTIATE_TEST_SUITE_P(Orders, PermitQueueOrder,
                         ::testing::Values(OrderCase{"Fifo", PermitQueue::Order::Fifo, 0, {1, 2, 3}},
                                           OrderCase{"Lifo", PermitQueue::Order::Lifo, 0, {3, 2, 1}},
                                           OrderCase{"FifoWithOneLast", PermitQueue::Order::Fifo, 1, {2, 3, 1}},
                                           OrderCase{"LifoWithOneLast", PermitQueue::Order::Lifo, 3, {2, 1, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PermitQueue, ACancelledWaitEndsWithoutAPermitAndLosesNone) {
  asio::io_context context;
  auto queue = PermitQueue::make(2);
  std::vector<int> granted;
  std::vector<PermitQueue::Permit> held;
  asio::cancellation_signal cancel;
  spawn_waiter(context, queue, 0, granted, held);
  spawn_waiter(context, queue, 1, granted, held);
  spawn_waiter(context, queue, 2, granted, held, &cancel);
  spawn_waiter(context, queue, 3, granted, held);
  cancel.emit(asio::cancellation_type::terminal);
  run_ready(context);
  ASSERT_EQ(granted, (std::vector<int>{0, 1, -1}));
  // Both permits come back and reach the waiter behind the cancelled one
  // and a newcomer: none was kept by the cancelled wait.
  held.clear();
  run_ready(context);
  spawn_waiter(context, queue, 4, granted, held);
  EXPECT_EQ(granted, (std::vector<int>{0, 1, -1, 3, 4}));
}

}  // namespace
}  // namespace dravik::runtime
