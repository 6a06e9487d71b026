#include "daemon/pty/reading/auto_accept.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

TEST(PermissionPrompt, Recogniser) {
  struct Case {
    const char* name;
    std::string screen;
    bool want;
  };
  const std::string tool_dialog =
      "│ Tool use │\n│ Do you want to proceed? │\n│ ❯ 1. Yes │\n"
      "│   2. Yes, and don't ask again for this command │\n│   3. No │";
  const Case cases[] = {
      {"marked Yes and don't ask again", tool_dialog, true},
      {"mark moved to option 2",
       "Do you want to proceed?\n  1. Yes\n❯ 2. Yes, and don't ask again\n  3. No", false},
      {"plain deny as option 2", "Do you want to proceed?\n❯ 1. Yes\n  2. No", false},
      {"no question", "Tool use\n❯ 1. Yes\n  2. Yes, and don't ask again", false},
      {"phrase in an earlier row", "Tool use\n\nsomething\nDo you want to proceed?\n❯ 1. Yes",
       true},
      {"question in lower case", "do you want to proceed?\n❯ 1. Yes\n  2. Yes, during this session",
       false},
      {"during this session", "Do you want to proceed?\n❯ 1. Yes\n  2. Yes, during this session",
       true},
      {"allow editing", "Do you want to proceed?\n❯ 1. Yes\n  2. Yes, allow editing", true},
      {"marked 'Yes, and' elsewhere", "Do you want to proceed?\n❯ 1. Yes\n❯ 2. Yes, and more",
       true},
      // The real CLI's dialog: option 2 unmarked, "Yes, and always allow …".
      {"real CLI dialog", test::read_fixture("cli-screens/dialog-permission-default-mode.txt"),
       true},
      // An answer quoting a dialog above nothing else: not a dialog.
      {"quoted in an answer",
       "❯ What does the dialog say?\n\n● It reads:\n  Do you want to proceed?\n  ❯ 1. Yes\n"
       "  2. Yes, and don't ask again\n  3. No\n\n────────\n❯ \n────────",
       false},
      // A prompt that quotes the dialog, still being answered.
      {"quoted in the prompt echo",
       "❯ Explain: Do you want to proceed?\n  ❯ 1. Yes\n  2. Yes, and don't ask again\n\n"
       "* Thinking…\n────────\n❯ \n────────",
       false},
      // A real dialog below an earlier answer that quoted one.
      {"dialog below a quoting answer",
       "● Quoted: Do you want to proceed? ❯ 1. Yes 2. Yes, and\n\n" + tool_dialog, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_permission_prompt(c.screen), c.want) << c.name;
}

TEST(PermissionPrompt, ScanRegionStartsBelowTheLastBlock) {
  EXPECT_EQ(permission_scan_region("no blocks\nhere"), "no blocks\nhere");
  EXPECT_EQ(permission_scan_region("● answer\n  more\n\n────────\nbelow"), "────────\nbelow");
  EXPECT_EQ(permission_scan_region("● answer\n  more"), "");
  // A dialog's marked option is no echoed prompt.
  EXPECT_EQ(permission_scan_region("❯ 1. Yes\n  2. No"), "❯ 1. Yes\n  2. No");
}

}  // namespace
}  // namespace wm

namespace wm {
namespace {

using namespace std::chrono_literals;

// Reads the screen on every tick, as the turn loop does, and answers a
// permission dialog when one shows; stops once the turn's answer is on the
// screen or after a number of ticks.
struct Answered {
  std::vector<std::string> writes;
  std::vector<std::chrono::milliseconds> sleeps;
  std::optional<std::string> error;
};

Answered run_ticks(std::vector<test::ScriptedScreen> screens, bool exited = false) {
  Runtime rt(2);
  test::VirtualClock clock;
  test::ScriptedSession session(clock, std::move(screens));
  if (exited) session.set_exited();
  Answered out;
  for (int tick = 0; tick < 20; ++tick) {
    std::string screen = rt.block_on(session.snapshot());
    Result<bool> r = rt.block_on(answer_if_permission_prompt(session, clock, screen));
    if (!r) {
      out.error = r.error();
      break;
    }
    if (!*r) rt.block_on(clock.sleep(100ms));
  }
  out.writes = session.writes();
  out.sleeps = clock.sleeps();
  return out;
}

TEST(PermissionAnswer, RealDialogAnsweredOnceWithTwoThenEnter) {
  Answered a = run_ticks(
      {{.text = test::fixture_screen("dialog-permission-default-mode.txt"), .on_write = "\r"},
       {.text = test::fixture_screen("bash-collapsed.txt")}});
  EXPECT_EQ(a.writes, (std::vector<std::string>{"2", "\r"}));
  ASSERT_GE(a.sleeps.size(), 2u);
  EXPECT_EQ(a.sleeps[0], 80ms);
  EXPECT_EQ(a.sleeps[1], 200ms);
  EXPECT_FALSE(a.error);
}

TEST(PermissionAnswer, DialogQuotedInAnAnswerTypesNothing) {
  const std::string quoted =
      "❯ Show me the dialog text\n\n● It reads:\n  Do you want to proceed?\n  ❯ 1. Yes\n"
      "  2. Yes, and don't ask again\n  3. No\n\n✻ Baked for 2s · done 1:50 PM\n\n"
      "────────\n❯\u00a0\n────────\n  ⏵⏵ bypass permissions "
      "on "
      "(shift+tab "
      "to "
      "cycle)";
  Answered a = run_ticks({{.text = quoted}});
  EXPECT_TRUE(a.writes.empty());
  EXPECT_FALSE(a.error);
}

TEST(PermissionAnswer, FailedWriteEndsWithItsErrorAndTypesNoMore) {
  Answered a = run_ticks({{.text = test::fixture_screen("dialog-permission-default-mode.txt")}},
                         /*exited=*/true);
  EXPECT_TRUE(a.writes.empty());
  EXPECT_EQ(a.error, "pty write failed: Input/output error");
  EXPECT_TRUE(a.sleeps.empty());
}

}  // namespace
}  // namespace wm
