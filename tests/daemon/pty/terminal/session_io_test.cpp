// The scripted session and virtual clock that the turn logic's tests run on.
#include <gtest/gtest.h>

#include "support/scripted_session.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

// Traces the script: the paste-start write has no "\r", so "idle" stays, while the write ending in
// "\r" matches idle's on_write and shows "busy". Busy holds for its 2s after value, so 1999ms
// still reads "busy" and 1ms more tips it to "thinking". One 30s sleep then runs past thinking's
// 1s and lands on "done", which has no timer.
TEST(ScriptedSession, ScreensAdvanceOnVirtualTimeAndOnMatchingWrites) {
  Runtime rt(2);
  VirtualClock clock;
  ScriptedSession s(clock, {{.text = "idle", .on_write = "\r"},
                            {.text = "busy", .after = 2s},
                            {.text = "thinking", .after = 1s},
                            {.text = "done"}});
  auto seen = rt.block_on([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(co_await s.snapshot());
    auto r1 = co_await s.write("\x1b[200~hi");
    out.push_back(co_await s.snapshot());  // no "\r" yet
    auto r2 = co_await s.write("\x1b[201~\r");
    out.push_back(co_await s.snapshot());
    co_await clock.sleep(1999ms);
    out.push_back(co_await s.snapshot());
    co_await clock.sleep(1ms);
    out.push_back(co_await s.snapshot());
    co_await clock.sleep(30s);  // both timed screens pass in one step
    out.push_back(co_await s.snapshot());
    EXPECT_TRUE(r1 && r2);
    co_return out;
  }());
  // One snapshot per step, in the order taken; the second "idle" shows that a write without the
  // matching key leaves the screen alone.
  EXPECT_EQ(seen, (std::vector<std::string>{"idle", "idle", "busy", "busy", "thinking", "done"}));
  EXPECT_EQ(s.writes(), (std::vector<std::string>{"\x1b[200~hi", "\x1b[201~\r"}));
  // Virtual time is the sum of the requested sleeps, 1999 + 1 + 30000 = 32000 ms, and sleeps()
  // keeps the 30s request whole.
  EXPECT_EQ(clock.elapsed(), 32000ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1999ms, 1ms, 30s}));
}

// Mirrors the real session's two failure modes. Before start, writes fail with "pty not started",
// the screen reads empty and alive() is false. After exit, writes fail with the I/O error text
// while the last screen stays readable, and failed writes are not recorded.
TEST(ScriptedSession, NotStartedAndExitedSessionsFailLikeTheRealOne) {
  Runtime rt(2);
  VirtualClock clock;
  ScriptedSession s(clock, {{.text = "last screen"}});
  s.set_started(false);
  auto before = rt.block_on([&]() -> Task<std::tuple<Result<void>, std::string, bool>> {
    auto w = co_await s.write("x");
    auto text = co_await s.snapshot();
    auto alive = co_await s.alive();
    co_return std::tuple{w, text, alive};
  }());
  EXPECT_EQ(std::get<0>(before).error(), "pty not started");
  EXPECT_EQ(std::get<1>(before), "");
  EXPECT_FALSE(std::get<2>(before));

  s.set_started(true);
  s.set_exited();
  auto after = rt.block_on([&]() -> Task<std::tuple<Result<void>, std::string, bool>> {
    auto w = co_await s.write("x");
    auto text = co_await s.snapshot();
    auto alive = co_await s.alive();
    co_return std::tuple{w, text, alive};
  }());
  EXPECT_EQ(std::get<0>(after).error(), "pty write failed: Input/output error");
  EXPECT_EQ(std::get<1>(after), "last screen");
  EXPECT_FALSE(std::get<2>(after));
  EXPECT_TRUE(s.writes().empty());
}

// Screens loaded from fixture files lose their final line feed, so they compare equal to snapshot
// text that ends without one.
TEST(ScriptedSession, FixtureScreensReadWithoutTheirFinalLineFeed) {
  auto text = fixture_screen("turn-done-short.txt");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace wm::test
