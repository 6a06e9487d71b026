#include "base/change_signal.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace wm {
namespace {

using namespace std::chrono_literals;

// A bump from a plain thread wakes every waiter on the count they saw; a
// count already past returns at once; a quiet signal returns at the deadline
// with the count unchanged.
TEST(ChangeSignal, WakesOnABumpAndOtherwiseAtTheDeadline) {
  Runtime rt(3);
  ChangeSignal signal;
  EXPECT_EQ(signal.count(), 0u);
  std::vector<std::future<std::uint64_t>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(
        asio::co_spawn(rt.executor(), signal.wait_past(0, Clock::now() + 30s), asio::use_future));
  }
  std::thread([&] { signal.notify(); }).join();
  for (auto& w : waits) EXPECT_EQ(w.get(), 1u);

  const auto start = Clock::now();
  EXPECT_EQ(rt.block_on(signal.wait_past(0, Clock::now() + 30s)), 1u);
  EXPECT_LT(Clock::now() - start, 5s);

  EXPECT_EQ(rt.block_on(signal.wait_past(1, Clock::now() + 20ms)), 1u);
  EXPECT_EQ(rt.block_on(signal.wait_past(1, Clock::now() - 1s)), 1u);
}

}  // namespace
}  // namespace wm
