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

// The dialog the CLI (2.1.328) opens when a user's hook asks for a person's
// consent to a call, as the daemon's screen reads it, at each key of the
// refusal: `selected` the row of the selected option.
std::string consent_screen(const std::string& selected_yes, const std::string& selected_no) {
  const std::string ruler(60, '-');
  return "❯ HOOKCASE0Q: what is it?\n\n● Running it.\n\n◍ Say hi\n  ⎿  $ echo hi\n\n" +
         std::string("────────────────────────────────────────\n") + " Bash command\n Say hi\n" +
         ruler + "\n echo hi\n" + ruler +
         "\n │ Hook PreToolUse:Bash requires confirmation for this command:\n"
         " │ A person must approve the shell [settings]\n settings.json to update hooks\n\n"
         " Do you want to proceed?\n " +
         selected_yes + "\n " + selected_no + "\n\n Esc to cancel · Tab to amend";
}

const std::string kConsentAsked = consent_screen("❯ 1. Yes", "  2. No");
const std::string kNoSelected = consent_screen("  1. Yes", "❯ 2. No");
const std::string kFieldOpen =
    consent_screen("  1. Yes", "❯ 2. No, and tell Claude what to do differently");
const std::string kWordsTyped =
    consent_screen("  1. Yes", "❯ 2. No, " + std::string(kConsentRefusal));
const std::string kRefused =
    "❯ HOOKCASE0Q: what is it?\n\n● Running it.\n\n\x1d Did not run 1 call\n\x1d ⎿  $ echo hi\n"
    "\x1d ⎿  Not run · rejected\n\n● It was not run.\n\n✻ Baked for 1s · done 3:18 AM\n\n"
    "────────\n❯\u00a0\n────────\n"
    "  ⏵⏵ bypass permissions on (shift+tab to cycle)";

TEST(ConsentPrompt, Recogniser) {
  struct Case {
    const char* name;
    std::string screen;
    bool consent;
  };
  const Case cases[] = {
      {"a hook asks for consent", kConsentAsked, true},
      // The refusal under way: no second one starts over it.
      {"its second option selected", kNoSelected, false},
      {"plain deny as option 2", "Do you want to proceed?\n❯ 1. Yes\n  2. No", true},
      // The CLI's own dialog, which offers to keep the answer: accepted.
      {"the CLI's own dialog", test::read_fixture("cli-screens/dialog-permission-default-mode.txt"),
       false},
      {"three options", "Do you want to proceed?\n❯ 1. Yes\n  2. No\n  3. No, and stop", false},
      {"no question", "❯ 1. Yes\n  2. No", false},
      {"quoted in an answer",
       "❯ What does the dialog say?\n\n● It reads:\n  Do you want to proceed?\n  ❯ 1. Yes\n"
       "  2. No\n\n────────\n❯ \n────────",
       false},
      {"refused and gone", kRefused, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_consent_prompt(c.screen), c.consent) << c.name;
}

struct Refusal {
  std::optional<std::string> error;
  std::vector<std::string> writes;
};

Refusal refuse(std::vector<test::ScriptedScreen> screens) {
  Runtime rt(2);
  test::VirtualClock clock;
  test::ScriptedSession session(clock, std::move(screens));
  auto r = rt.block_on(refuse_consent_prompt(session, clock));
  Refusal out;
  if (!r) out.error = r.error();
  out.writes = session.writes();
  return out;
}

const std::string kPaste = "\x1b[200~" + std::string(kConsentRefusal) + "\x1b[201~";

// "No", Tab to add words, the words, Enter: each once the screen shows the
// key before it took. An Enter the CLI took before the words (the field
// empty again, the dialog staying) is typed again with them.
TEST(ConsentPrompt, RefusedWithWordsForTheModel) {
  Refusal once = refuse({{.text = kConsentAsked, .on_write = "\x1b[B"},
                         {.text = kNoSelected, .on_write = "\t"},
                         {.text = kFieldOpen, .on_write = "\x1b[201~"},
                         {.text = kWordsTyped, .on_write = "\r"},
                         {.text = kRefused}});
  EXPECT_FALSE(once.error) << *once.error;
  EXPECT_EQ(once.writes, (std::vector<std::string>{"\x1b[B", "\t", kPaste, "\r"}));

  Refusal again = refuse({{.text = kConsentAsked, .on_write = "\x1b[B"},
                          {.text = kNoSelected, .on_write = "\t"},
                          {.text = kFieldOpen, .on_write = "\x1b[201~"},
                          {.text = kWordsTyped, .on_write = "\r"},
                          {.text = kFieldOpen, .on_write = "\x1b[201~"},
                          {.text = kWordsTyped, .on_write = "\r"},
                          {.text = kRefused}});
  EXPECT_FALSE(again.error) << *again.error;
  EXPECT_EQ(again.writes, (std::vector<std::string>{"\x1b[B", "\t", kPaste, "\r", kPaste, "\r"}));
}

// A key whose effect never shows ends the refusal with nothing more typed:
// never Tab or words over "1. Yes", never Enter over a field without them.
TEST(ConsentPrompt, AKeyThatDoesNotShowStopsIt) {
  struct Case {
    const char* name;
    std::vector<test::ScriptedScreen> screens;
    std::vector<std::string> writes;
    const char* error;
  };
  const Case cases[] = {
      {"the selection stays on Yes", {{.text = kConsentAsked}}, {"\x1b[B"}, "select"},
      {"no field opens",
       {{.text = kConsentAsked, .on_write = "\x1b[B"}, {.text = kNoSelected}},
       {"\x1b[B", "\t"},
       "field"},
      {"the words never show",
       {{.text = kConsentAsked, .on_write = "\x1b[B"},
        {.text = kNoSelected, .on_write = "\t"},
        {.text = kFieldOpen}},
       {"\x1b[B", "\t", kPaste},
       "words"},
      {"it never closes",
       {{.text = kConsentAsked, .on_write = "\x1b[B"},
        {.text = kNoSelected, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped}},
       {"\x1b[B", "\t", kPaste, "\r"},
       "close"},
  };
  for (const auto& c : cases) {
    Refusal r = refuse(c.screens);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_TRUE(r.error->starts_with("daemon_dialog_open: ")) << c.name << ": " << *r.error;
    EXPECT_NE(r.error->find(c.error), std::string::npos) << c.name << ": " << *r.error;
    EXPECT_EQ(r.writes, c.writes) << c.name;
  }
}

}  // namespace
}  // namespace wm
