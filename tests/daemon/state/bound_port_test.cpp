#include "daemon/state/bound_port.hpp"

#include <gtest/gtest.h>

#include <future>

namespace wm {
namespace {

using namespace std::chrono_literals;

// One test: the bound port is process-wide and set once.
TEST(BoundPort, WaitersSeeTheBindOnceItHappens) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(wait_bound_port(30ms)), std::nullopt);
  auto waiting = asio::co_spawn(rt.executor(), wait_bound_port(10s), asio::use_future);
  store_bound_port(7433);
  EXPECT_EQ(waiting.get(), std::optional<uint16_t>(7433));
  EXPECT_EQ(rt.block_on(wait_bound_port(0ms)), std::optional<uint16_t>(7433));
  EXPECT_EQ(daemon_port(), 7433);
}

}  // namespace
}  // namespace wm
