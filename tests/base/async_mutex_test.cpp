/*
 * Tests AsyncMutex, a coroutine lock whose waiters queue in arrival order. try_lock gives an
 * optional guard, lock() is awaited, and releasing a guard hands the lock straight to the next
 * waiter. The cases cover fairness, guard moves, cancellation while queued, a lock raced against a
 * timer, destruction with waiters pending, and exclusion across the threads of a Runtime.
 */
#include "base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace wm {
namespace {

using namespace std::chrono_literals;

// Takes the lock, notes `id`, yields while holding it, then releases it.
Task<void> take_and_note(AsyncMutex& m, int id, std::vector<int>& order) {
  auto g = co_await m.lock();
  order.push_back(id);
  // Yielding while still holding the guard lets the other queued coroutines run, so the order
  // vector records lock order rather than spawn order.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  // The ids are unsorted, so seeing 3, 1, 4, 5, 2 afterwards can only come from arrival order.
  for (int id : {3, 1, 4, 5, 2}) asio::co_spawn(io, take_and_note(m, id, order), asio::detached);
  io.poll();  // all five are queued now
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock()) << "the lock is held";
  held.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 5, 2}));
  EXPECT_TRUE(m.try_lock()) << "the last guard released the lock";
}

TEST(AsyncMutex, TryLockDoesNotJumpTheQueue) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  asio::co_spawn(io, take_and_note(m, 1, order), asio::detached);
  io.poll();
  held.reset();  // handed straight to the waiter, which has not run yet
  // An empty try_lock here shows that the release passed ownership to the queued waiter instead of
  // leaving the lock free for a newcomer.
  EXPECT_FALSE(m.try_lock());
  io.run();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, GuardMoveAndEarlyUnlock) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  // Moving the guard moves ownership: the source stops owning, so only one guard can release the
  // lock.
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  g.reset();  // a moved-from guard releases nothing
  EXPECT_FALSE(m.try_lock());
  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  EXPECT_TRUE(m.try_lock());
}

// A waiter that is cancelled while queued leaves the queue without the lock.
TEST(AsyncMutex, CancelledWaiterNeverAcquires) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  std::string cancelled_result;
  asio::co_spawn(io, take_and_note(m, 1, order),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                     cancelled_result = "completed";
                   } catch (const boost::system::system_error& err) {
                     cancelled_result = err.code() == asio::error::operation_aborted
                                            ? "aborted"
                                            : err.code().message();
                   }
                 }));
  asio::co_spawn(io, take_and_note(m, 2, order), asio::detached);
  io.poll();
  // The terminal cancellation reaches waiter 1 while it is still queued; the next poll runs its
  // completion handler with operation_aborted.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(cancelled_result, "aborted");
  held.reset();
  io.run();
  // Only id 2 appears, so the cancelled waiter never got the lock, even after the lock was
  // released.
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_TRUE(m.try_lock()) << "no stale waiter kept the lock";
}

// The usual way to bound a wait: lock() || timer. The lock wait must end
// with the timer and the lock must stay usable afterwards.
TEST(AsyncMutex, LockRacedAgainstTimerLeavesTheQueue) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto got = rt.block_on([&]() -> Task<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    // The timer fires after 20 ms while the lock is still held, so index 1 wins and the ||
    // operator cancels the pending lock().
    auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(got);
  held.reset();
  // This succeeds only if the cancelled lock() left no waiter in the queue to be handed the lock.
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, DestroyedWithWaitersAbortsThem) {
  asio::io_context io;
  std::string result;
  std::optional<AsyncMutex::Guard> held;  // outlives the mutex
  {
    AsyncMutex m;
    held = m.try_lock();
    asio::co_spawn(io, m.lock(), [&](std::exception_ptr e, AsyncMutex::Guard) {
      try {
        if (e) std::rethrow_exception(e);
        result = "acquired";
      } catch (const boost::system::system_error& err) {
        result = err.code() == asio::error::operation_aborted ? "aborted" : "other";
      }
    });
    io.poll();
  }
  // Destroying the mutex with a queued waiter ends that wait with operation_aborted; run delivers
  // the completion.
  io.run();
  EXPECT_EQ(result, "aborted");
  held.reset();
}

// Many coroutines on several threads; each increments a plain counter in two
// steps with a suspension in between, which only mutual exclusion keeps whole.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt(4);
  AsyncMutex m;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 16;
  constexpr int kRounds = 300;
  auto worker = [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRounds; ++i) {
      auto g = co_await m.lock();
      // inside counts the current holders; a non-zero value before the increment means two
      // coroutines held the lock at once.
      if (inside.fetch_add(1) != 0) overlap = true;
      long seen = counter;
      // The suspension between the read and the write lets other workers run; without exclusion
      // their increments would be overwritten and the total would fall short of 16 × 300 = 4800.
      co_await asio::post(ex, asio::use_awaitable);
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i)
    done.push_back(asio::co_spawn(rt.executor(), worker(), asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

}  // namespace
}  // namespace wm
