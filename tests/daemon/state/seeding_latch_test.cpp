#include "daemon/state/seeding_latch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <ostream>
#include <string>

namespace wm {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTimedOut =
    "daemon is still initializing (startup seeding in progress); retry shortly";
constexpr const char* kSenderGone = "daemon initializing (seeding latch closed); retry shortly";

enum class Before { Nothing, Open, DropSender };
enum class During { Nothing, Open };

struct SeedCase {
  const char* name;
  Before before;
  During during;
  std::chrono::milliseconds limit;
  std::optional<std::string> error;  // nullopt: success
  std::chrono::milliseconds at_least;
  std::chrono::milliseconds below;  // the wait ends before this much time
};

void PrintTo(const SeedCase& c, std::ostream* os) {
  *os << c.name;
}

class SeedingLatchWait : public testing::TestWithParam<SeedCase> {};

TEST_P(SeedingLatchWait, Outcome) {
  const auto& c = GetParam();
  Runtime rt(2);
  auto [tx, rx] = make_latch();
  std::optional<SeedingLatchSender> sender(std::move(tx));
  if (c.before == Before::Open) open_seeding_latch(*sender);
  if (c.before == Before::DropSender) sender.reset();

  auto start = Clock::now();
  auto fut = asio::co_spawn(rt.executor(), wait_seeding_latch(rx, c.limit), asio::use_future);
  if (c.during == During::Open) {
    // Opened while the waiter is parked: it must succeed now, not at its limit.
    ASSERT_EQ(fut.wait_for(30ms), std::future_status::timeout);
    open_seeding_latch(*sender);
  }
  auto result = fut.get();
  auto took = Clock::now() - start;

  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    EXPECT_TRUE(result.has_value()) << result.error();
  }
  EXPECT_GE(took, c.at_least);
  EXPECT_LT(took, c.below);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedingLatchWait,
    testing::Values(
        SeedCase{"OpenedBefore", Before::Open, During::Nothing, 5000ms, std::nullopt, 0ms, 1000ms},
        SeedCase{"OpenedBeforeZeroLimit", Before::Open, During::Nothing, 0ms, std::nullopt, 0ms,
                 1000ms},
        SeedCase{"OpenedDuringWait", Before::Nothing, During::Open, 5000ms, std::nullopt, 30ms,
                 2000ms},
        SeedCase{"TimesOut", Before::Nothing, During::Nothing, 80ms, kTimedOut, 80ms, 3000ms},
        SeedCase{"ZeroLimitClosed", Before::Nothing, During::Nothing, 0ms, kTimedOut, 0ms, 1000ms},
        SeedCase{"SenderDropped", Before::DropSender, During::Nothing, 5000ms, kSenderGone, 0ms,
                 1000ms}),
    [](const testing::TestParamInfo<SeedCase>& info) { return std::string(info.param.name); });

// The sender going away while a waiter is parked ends that wait at once.
TEST(SeedingLatch, SenderDroppedDuringWait) {
  Runtime rt(2);
  auto [tx, rx] = make_latch();
  std::optional<SeedingLatchSender> sender(std::move(tx));
  auto start = Clock::now();
  auto fut = asio::co_spawn(rt.executor(), wait_seeding_latch(rx, 5000ms), asio::use_future);
  ASSERT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  sender.reset();
  auto result = fut.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kSenderGone);
  EXPECT_LT(Clock::now() - start, 2000ms);
}

}  // namespace
}  // namespace wm
