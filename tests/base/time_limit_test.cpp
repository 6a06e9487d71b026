#include "base/time_limit.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wm {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Where the clock can count a limit to, from an instant near its start (a
// machine's uptime), from just below its end, and from below its epoch (an
// injected clock).
TEST(TimeLimit, DeadlinesUpToWhatTheClockCounts) {
  const TimePoint uptime{std::chrono::hours(24 * 30)};
  const TimePoint end = TimePoint::max();
  const TimePoint early{std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())};
  const uint64_t u64_max = std::numeric_limits<uint64_t>::max();
  // Milliseconds left from `from` to the clock's last instant.
  auto room = [end](TimePoint from) {
    return static_cast<uint64_t>((end.time_since_epoch() - from.time_since_epoch()) / 1ms);
  };
  struct Case {
    TimePoint from;
    uint64_t limit_ms;
    std::optional<TimePoint> deadline;
  };
  const Case cases[] = {
      {uptime, 0, uptime},
      {uptime, 300, uptime + 300ms},
      {uptime, room(uptime), uptime + std::chrono::milliseconds(room(uptime))},
      {uptime, room(uptime) + 1, std::nullopt},
      {uptime, 10'000'000'000'000, std::nullopt},
      {uptime, uint64_t{1} << 63, std::nullopt},
      {uptime, u64_max, std::nullopt},
      {end - 2ms, 2, end},
      {end - 2ms, 3, std::nullopt},
      // From the clock's first instant it counts twice as far.
      {early, 300, early + 300ms},
      {early, 10'000'000'000'000, TimePoint(std::chrono::nanoseconds(776'627'963'145'224'192))},
      {early, u64_max, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from.time_since_epoch().count()) + " + " +
                 std::to_string(c.limit_ms) + "ms");
    EXPECT_EQ(limit_deadline(c.from, c.limit_ms), c.deadline);
  }
}

TEST(TimeLimit, PassedOnlyAfterItsDeadline) {
  const TimePoint from{std::chrono::hours(1)};
  EXPECT_FALSE(limit_passed(from, from, 0));
  EXPECT_TRUE(limit_passed(from, from + 1ns, 0));
  EXPECT_FALSE(limit_passed(from, from + 250ms, 250));
  EXPECT_TRUE(limit_passed(from, from + 250ms + 1ns, 250));
  // A limit the clock cannot count never passes, not even at its last instant.
  for (uint64_t limit : {uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()})
    EXPECT_FALSE(limit_passed(from, TimePoint::max(), limit)) << limit;
}

}  // namespace
}  // namespace wm
