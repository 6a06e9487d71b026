/*
 * Tests Broadcast<int>, a bounded ring that each subscribed receiver reads at its own pace. A slow
 * receiver is told through Lagged how many values it missed. Values sent before subscribing are
 * not replayed. send returns the number of receivers. A receiver sees Closed once every sender
 * handle is gone and its buffer is drained. drain turns each result into text and stops early when
 * a receive waits longer than the idle time.
 */
#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace wm {
namespace {

using namespace std::chrono_literals;

struct Describe {
  std::string operator()(int v) const { return std::to_string(v); }
  std::string operator()(Lagged l) const { return "lagged " + std::to_string(l.n); }
  std::string operator()(Closed) const { return "closed"; }
  std::string operator()(std::monostate) const { return {}; }  // the idle timer
};

// Receives `count` items, or fewer when the receiver waits longer than `idle`.
Task<std::vector<std::string>> drain(Broadcast<int>::Receiver& rx, std::size_t count,
                                     std::chrono::milliseconds idle = 2s) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> out;
  while (out.size() < count) {
    asio::steady_timer t(co_await asio::this_coro::executor, idle);
    // The operator flattens recv()'s variant into its own.
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    auto text = std::visit(Describe{}, r);
    // Only the timer's monostate gives an empty string, so the loop stops when no item arrives
    // within idle.
    if (text.empty()) break;
    out.push_back(text);
  }
  co_return out;
}

struct LagCase {
  std::size_t capacity;
  int sent;
  std::vector<std::string> expected;
};

void PrintTo(const LagCase& c, std::ostream* os) {
  *os << "capacity " << c.capacity << ", sent " << c.sent;
}

class BroadcastLag : public testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, SlowReceiverLearnsExactlyHowManyItMissed) {
  const auto& c = GetParam();
  Runtime rt(2);
  Broadcast<int> tx(c.capacity);
  auto rx = tx.subscribe();
  for (int i = 0; i < c.sent; ++i) tx.send(i);
  tx.send(100);  // marks the end
  // Draining one more than expected takes in the end mark 100, so any value missing or extra
  // between the lag report and the mark would show.
  auto got = rt.block_on(drain(rx, c.expected.size() + 1));
  auto want = c.expected;
  want.push_back("100");
  EXPECT_EQ(got, want);
}

// Tracing capacity 4 with 10 sent: with the end mark there are 11 values and the ring keeps the
// last four (7, 8, 9, 100), so the receiver first reads lagged 7 (values 0 to 6). A ring of one
// with 5 sent keeps only 100, after lagged 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastLag,
    testing::Values(LagCase{4, 3, {"0", "1", "2"}},               // within capacity
                    LagCase{4, 4, {"lagged 1", "1", "2", "3"}},   // one over (with end mark)
                    LagCase{4, 10, {"lagged 7", "7", "8", "9"}},  // far behind
                    LagCase{1, 5, {"lagged 5"}}));                // ring of one

TEST(Broadcast, NoReplayOfValuesSentBeforeSubscribing) {
  Runtime rt(2);
  Broadcast<int> tx(8);
  // With no receiver yet, send reports 0, and the values are not kept for later subscribers.
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.send(2), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.send(3), 1u);
  EXPECT_EQ(rt.block_on(drain(rx, 2, 50ms)), std::vector<std::string>{"3"});
}

TEST(Broadcast, EveryReceiverGetsEveryValue) {
  Runtime rt(3);
  Broadcast<int> tx(16);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto fa = asio::co_spawn(rt.executor(), drain(a, 3), asio::use_future);
  auto fb = asio::co_spawn(rt.executor(), drain(b, 3), asio::use_future);
  // Sent from a plain thread while the receivers may already wait.
  std::thread([&] {
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.send(i), 2u);
  }).join();
  std::vector<std::string> want{"1", "2", "3"};
  EXPECT_EQ(fa.get(), want);
  EXPECT_EQ(fb.get(), want);
  { auto gone = std::move(a); }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, ClosedAfterTheLastHandleIsGoneAndTheReceiverDrained) {
  Runtime rt(2);
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  auto copy = std::make_optional(*tx);
  tx->send(1);
  tx->send(2);
  tx.reset();  // a copy still holds it open
  copy->send(3);
  copy.reset();
  // After the three values, each further receive reports closed at once rather than waiting.
  EXPECT_EQ(rt.block_on(drain(rx, 5)),
            (std::vector<std::string>{"1", "2", "3", "closed", "closed"}));
}

TEST(Broadcast, WaitingReceiverWakesOnClose) {
  Runtime rt(2);
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  auto f = asio::co_spawn(rt.executor(), drain(rx, 1), asio::use_future);
  // Dropping the only sender from another thread wakes the receiver that is already waiting in
  // recv.
  std::thread([&] { tx.reset(); }).join();
  EXPECT_EQ(f.get(), std::vector<std::string>{"closed"});
}

// Giving up on a recv (here through a timer) keeps the receiver's place.
TEST(Broadcast, CancelledRecvLosesNothing) {
  Runtime rt(2);
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  // The 10 ms idle timer cancels this recv; the later 7 must still reach the same receiver.
  EXPECT_TRUE(rt.block_on(drain(rx, 1, 10ms)).empty());
  tx.send(7);
  EXPECT_EQ(rt.block_on(drain(rx, 1)), std::vector<std::string>{"7"});
}

}  // namespace
}  // namespace wm
