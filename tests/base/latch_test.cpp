/*
 * Exercises a one-shot latch split into sender and receiver handles. Copies of either handle share
 * one state, and a wait resolves as Opened, TimedOut or SenderGone. Once opened, the latch stays
 * open whatever later happens to the senders or the deadlines.
 */
#include "base/latch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace wm {
namespace {

using namespace std::chrono_literals;

TEST(Latch, OpensOnceForEveryWaiterAndCopy) {
  Runtime rt(3);
  auto [tx, rx] = make_latch();
  EXPECT_FALSE(rx.is_open());
  std::vector<std::future<LatchWait>> waits;
  for (int i = 0; i < 5; ++i) {
    // Each waiter gets its own receiver copy, and all five still see the single open.
    waits.push_back(asio::co_spawn(rt.executor(), LatchReceiver(rx).wait_until(Clock::now() + 30s),
                                   asio::use_future));
  }
  auto tx2 = tx;  // a copy of the shared sender handle
  // Opening from a plain thread outside the runtime must still wake the coroutines waiting on its
  // executor.
  std::thread([&] { tx2.open(); }).join();
  for (auto& w : waits) EXPECT_EQ(w.get(), LatchWait::Opened);
  EXPECT_TRUE(rx.is_open());
  EXPECT_TRUE(tx.is_open());
  tx.open();  // harmless
  // Open for good: even a dropped sender and a deadline in the past do not matter now.
  { auto gone = std::move(tx); }
  tx2 = LatchSender();
  EXPECT_EQ(rt.block_on(rx.wait_until(Clock::now() - 1s)), LatchWait::Opened);
}

TEST(Latch, SenderGoneOnlyWhenTheLastCopyIsGone) {
  Runtime rt(2);
  auto [tx, rx] = make_latch();
  std::optional<LatchSender> copy(tx);
  auto w = asio::co_spawn(rt.executor(), rx.wait_until(Clock::now() + 30s), asio::use_future);
  { auto gone = std::move(tx); }
  EXPECT_EQ(w.wait_for(20ms), std::future_status::timeout) << "a copy still holds the sender";
  copy.reset();
  EXPECT_EQ(w.get(), LatchWait::SenderGone);
}

TEST(Latch, WaitTimesOutAtTheDeadline) {
  Runtime rt(2);
  auto [tx, rx] = make_latch();
  auto start = Clock::now();
  EXPECT_EQ(rt.block_on(rx.wait_until(start + 30ms)), LatchWait::TimedOut);
  EXPECT_GE(Clock::now() - start, 30ms);
  // A deadline of exactly now already counts as passed.
  EXPECT_EQ(rt.block_on(rx.wait_until(Clock::now())), LatchWait::TimedOut);
  // A default-constructed receiver has no sender at all, so even a distant deadline yields
  // SenderGone rather than TimedOut.
  EXPECT_EQ(rt.block_on(LatchReceiver().wait_until(Clock::now() + 30s)), LatchWait::SenderGone);
}

}  // namespace
}  // namespace wm
