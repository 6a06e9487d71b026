/*
 * Tests the Sender/Receiver pair from make_channel. Items queued before every sender is gone are
 * still delivered, and then each receive reports closed. Sends from a plain thread wake a waiting
 * coroutine. Dropping the receiver fails later sends and releases queued items. recv_until gives
 * Timeout, an item or Closed. A cancelled recv leaves items queued. A bounded channel's send_wait
 * holds the producer at the capacity and fails once the receiver is gone.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wm {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversBufferedItemsAfterEverySenderIsGone) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<std::string>();
  {
    auto tx2 = tx;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx2.send("b"));
  }
  EXPECT_TRUE(tx.send("c"));
  { auto last = std::move(tx); }
  // By now tx2 and the moved-to copy of tx are both destroyed, so after a, b and c the loop ends
  // when recv returns empty.
  auto got = rt.block_on([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    // Once closed and drained, every receive says so.
    auto again = co_await rx.recv_until(Clock::now() + 1s);
    if (std::holds_alternative<Closed>(again)) out.push_back("closed");
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "closed"}));
}

TEST(Channel, WaitingReceiverWakesOnSendFromAThreadAndOnClose) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>();
  auto collect = [](Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  };
  auto f = asio::co_spawn(rt.executor(), collect(rx), asio::use_future);
  std::thread([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(i);
  }).join();
  // The thread moved tx in and destroyed it on exit, which closes the channel and ends collect's
  // loop.
  auto got = f.get();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, DroppedReceiverMakesSendFail) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(item));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1) << "items left in the queue are released with the receiver";
}

TEST(Channel, TryRecvAndMoveOnlyItems) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  // try_recv never waits: on an empty channel it returns empty at once.
  EXPECT_FALSE(rx.try_recv());
  tx.send(std::make_unique<int>(5));
  auto v = rx.try_recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
  EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, RecvUntilTimesOutAndKeepsWaitingPossible) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>();
  auto r = rt.block_on(rx.recv_until(Clock::now() + 20ms));
  // No item arrives within 20 ms, so the wait ends with Timeout while the channel stays open.
  EXPECT_TRUE(std::holds_alternative<Timeout>(r));
  // A deadline already past still hands out a queued item.
  tx.send(4);
  r = rt.block_on(rx.recv_until(Clock::now() - 1s));
  ASSERT_TRUE(std::holds_alternative<int>(r));
  EXPECT_EQ(std::get<int>(r), 4);
}

TEST(Channel, CancelledRecvLeavesTheItemQueued) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(
      io, rx.recv(),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int>) {
        aborted = e != nullptr;
      }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  tx.send(9);
  // The last poll ran out of work and left the io_context stopped; without restart the next poll
  // would run nothing.
  io.restart();
  io.poll();
  // 9 is still queued, so the cancelled recv neither took it nor left behind a waiter that would.
  EXPECT_EQ(rx.try_recv(), std::optional<int>(9));
}

// A producer thread pushes many items in bursts while the consumer waits with
// deadlines so short that most waits time out, many of them just as an item
// arrives. Every item must come out exactly once and in order.
TEST(Channel, RecvUntilRacingSendsLosesAndDuplicatesNothing) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>();
  constexpr int kItems = 20000;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      if (i % 100 == 99) std::this_thread::sleep_for(200us);  // pacing, so waits time out
    }
  });
  struct Outcome {
    std::vector<int> items;
    int timeouts = 0;
  };
  auto out = rt.block_on([&rx = rx]() -> Task<Outcome> {
    Outcome o;
    for (;;) {
      // With 20 µs deadlines, many waits expire just as an item is sent. An item both delivered
      // and reported as a timeout, or dropped, would break the checks below.
      auto r = co_await rx.recv_until(Clock::now() + 20us);
      if (auto* v = std::get_if<int>(&r)) {
        o.items.push_back(*v);
      } else if (std::holds_alternative<Timeout>(r)) {
        ++o.timeouts;
      } else {
        break;  // closed: the producer is done
      }
    }
    co_return o;
  }());
  // The consumer sees Closed only after the producer thread has finished and destroyed tx, so this
  // join does not wait.
  producer.join();
  ASSERT_EQ(out.items.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(out.items[i], i) << "at " << i;
  EXPECT_GT(out.timeouts, 0) << "the race between deadline and send was never exercised";
}

// A bounded channel: the waiting send holds the producer while the channel is
// full, resumes it as the consumer takes items, and never loses or reorders.
TEST(Channel, SendWaitHoldsTheProducerAtTheCapacity) {
  Runtime rt(2);
  // With capacity 2, send_wait returns only once its item fits, so with no consumer, queued stops
  // at two.
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<int> queued{0};
  auto producer = asio::co_spawn(
      rt.executor(),
      [](Sender<int> tx, std::atomic<int>* queued) -> Task<bool> {
        for (int i = 0; i < 50; ++i) {
          bool ok = co_await tx.send_wait(i);
          if (!ok) co_return false;
          ++*queued;
        }
        co_return true;
      }(std::move(tx), &queued),
      asio::use_future);
  // Nothing is taken yet: the producer stops at the capacity.
  auto deadline = Clock::now() + 5s;
  while (queued.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The extra 20 ms gives the producer time to overrun the capacity, if it would, before queued is
  // checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queued.load(), 2);
  auto got = rt.block_on([&rx = rx]() -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  // The consumer's loop ends only after the producer made all 50 sends and its sender, moved into
  // the coroutine, was destroyed.
  EXPECT_TRUE(producer.get());
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, SendWaitFailsWhenTheReceiverLeavesWhileItWaits) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(rt.block_on(tx.send_wait(1)));
  auto waiting = asio::co_spawn(rt.executor(), tx.send_wait(2), asio::use_future);
  // The second send_wait is still waiting because the one slot holds 1.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  // Dropping the receiver wakes the waiting send with false, and later sends fail at once.
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(rt.block_on(tx.send_wait(3)));
}

}  // namespace
}  // namespace wm
