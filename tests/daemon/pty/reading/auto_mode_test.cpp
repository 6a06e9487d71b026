#include "daemon/pty/reading/auto_mode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm {
// A name of its own: the folder's tests share a unity build.
namespace auto_mode_test {
namespace {

using namespace std::chrono_literals;

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

const std::string kUnchecked = test::fixture_screen("dialog-auto-mode-unchecked.txt");
const std::string kApproval = test::fixture_screen("dialog-auto-mode-approval.txt");
const std::string kFieldOpen = test::fixture_screen("dialog-auto-mode-approval-field.txt");
const std::string kWordsTyped = replaced(kFieldOpen, "No, and tell Claude what to do differently",
                                         "No, " + std::string(kNoConsentWords));
const std::string kRuler = "────────";
const std::string kIdleBox =
    kRuler + "\n❯\u00a0\n" + kRuler + "\n  ⏵⏵ auto mode on (shift+tab to cycle)";
// The turn gone on: the call refused, the model's next block, the idle box.
const std::string kGoneOn =
    "❯ TOUCHQ: touch it\n\n● Running it.\n\n\x1d Did not run 1 call\n"
    "\x1d ⎿  $ touch /tmp/auto/touched\n\x1d ⎿  Not run · rejected\n\n"
    "● It was not run.\n\n✻ Baked for 1s · done 3:18 AM\n\n" +
    kIdleBox;
const std::string kKeysRow =
    "  Enter to stay in auto mode · shift+Tab to leave for accept edits mode and stop · Esc to "
    "cancel";

// Which screens count as the auto-mode dialog, which as its approval, and
// which as neither: the text of either quoted in an answer or a prompt, the
// CLI's other permission dialogs, an approval with its field open or the
// mark on "Yes", an idle box.
TEST(AutoModeDialogs, Recogniser) {
  struct Case {
    const char* name;
    std::string screen;
    bool unchecked;
    bool approval;
  };
  const Case cases[] = {
      {"the check cannot get through", kUnchecked, true, false},
      {"its approval of a call", kApproval, false, true},
      {"the approval's field open", kFieldOpen, false, false},
      {"the approval, the mark on Yes", replaced(kApproval, " ❯ No\n   Yes", "   No\n ❯ Yes"),
       false, false},
      {"an answer quoting the dialog's keys",
       "❯ What does it say?\n\n● It reads:\n\n" + kKeysRow + "\n\n✻ Baked for 1s\n\n" + kIdleBox,
       false, false},
      {"an answer quoting the approval",
       "❯ What does it say?\n\n● It reads:\n  Do you want to proceed?\n  ❯ No\n    Yes\n\n"
       "  Esc to cancel · Tab to amend\n\n" +
           kIdleBox,
       false, false},
      {"a prompt quoting the dialog, still in the box",
       "────────\n❯ Why does it say\n" + kKeysRow +
           "\n────────\n  ⏵⏵ auto mode on",
       false, false},
      {"the CLI's own numbered dialog",
       test::read_fixture("cli-screens/dialog-permission-default-mode.txt"), false, false},
      {"the bypass-mode warning", test::read_fixture("cli-screens/dialog-bypass-warning.txt"),
       false, false},
      {"an idle box", kIdleBox, false, false},
      {"an idle session", test::read_fixture("cli-screens/idle-subscription.txt"), false, false},
      {"the turn gone on", kGoneOn, false, false},
      // Drawn in part: no keys row yet.
      {"the dialog drawn in part", kUnchecked.substr(0, kUnchecked.find("  To get")), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_auto_mode_unchecked(c.screen), c.unchecked) << c.name;
    EXPECT_EQ(is_unnumbered_approval(c.screen), c.approval) << c.name;
    // Neither is a dialog of the kind the daemon answers with a Yes.
    if (c.unchecked || c.approval) {
      EXPECT_FALSE(is_permission_prompt(c.screen)) << c.name;
    }
  }
}

struct Answered {
  Result<bool> result;
  std::vector<std::string> writes;
  std::vector<std::chrono::milliseconds> sleeps;
};

Answered answer(std::vector<test::ScriptedScreen> screens) {
  Runtime rt(2);
  test::VirtualClock clock;
  test::ScriptedSession session(clock, std::move(screens));
  const std::string first = rt.block_on(session.snapshot());
  Answered out{rt.block_on(answer_if_auto_mode(session, clock, first)), {}, {}};
  out.writes = session.writes();
  out.sleeps = clock.sleeps();
  return out;
}

const std::string kPaste = "\x1b[200~" + std::string(kNoConsentWords) + "\x1b[201~";

// The keys for each, each typed once the screen showed the one before it
// took: Enter to stay in auto mode (never shift+Tab, never Esc, which would
// interrupt the turn); on the approval Tab to open the field of "No", the
// words, Enter (Enter alone on "No" would interrupt the turn too). An Enter
// the CLI took before the words is typed again with them.
TEST(AutoModeDialogs, AnsweredKeyByKey) {
  struct Case {
    const char* name;
    std::vector<test::ScriptedScreen> screens;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"stays in auto mode", {{.text = kUnchecked, .on_write = "\r"}, {.text = kApproval}}, {"\r"}},
      {"the approval refused",
       {{.text = kApproval, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = kGoneOn}},
       {"\t", kPaste, "\r"}},
      {"an Enter taken before the words",
       {{.text = kApproval, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = kGoneOn}},
       {"\t", kPaste, "\r", kPaste, "\r"}},
      {"nothing to answer", {{.text = kGoneOn}}, {}},
      // The CLI drops a key typed right after it drew the dialog: typed
      // again while the dialog shows it was not taken.
      {"an Enter dropped",
       {{.text = kUnchecked, .after = 1000ms},
        {.text = kUnchecked, .on_write = "\r"},
        {.text = kApproval}},
       {"\r", "\r"}},
      {"a Tab dropped",
       {{.text = kApproval, .after = 1000ms},
        {.text = kApproval, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = kGoneOn}},
       {"\t", "\t", kPaste, "\r"}},
  };
  for (const auto& c : cases) {
    Answered a = answer(c.screens);
    ASSERT_TRUE(a.result) << c.name << ": " << a.result.error();
    EXPECT_EQ(*a.result, !c.writes.empty()) << c.name;
    EXPECT_EQ(a.writes, c.writes) << c.name;
  }
}

// A key whose effect never shows ends it with nothing more typed, and the
// call fails as a dialog left open: never words or Enter over a field that
// did not open.
TEST(AutoModeDialogs, AKeyThatDoesNotShowStopsIt) {
  struct Case {
    const char* name;
    std::vector<test::ScriptedScreen> screens;
    std::vector<std::string> writes;
    const char* error;
  };
  const Case cases[] = {
      // Typed again while the CLI shows it dropped the key, three times.
      {"the dialog stays after Enter", {{.text = kUnchecked}}, {"\r", "\r", "\r"}, "stayed"},
      {"no field opens", {{.text = kApproval}}, {"\t", "\t", "\t"}, "field"},
      {"the words never show",
       {{.text = kApproval, .on_write = "\t"}, {.text = kFieldOpen}},
       {"\t", kPaste},
       "words"},
      {"it never closes",
       {{.text = kApproval, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped}},
       {"\t", kPaste, "\r"},
       "close"},
  };
  for (const auto& c : cases) {
    Answered a = answer(c.screens);
    ASSERT_FALSE(a.result) << c.name;
    EXPECT_TRUE(a.result.error().starts_with("daemon_dialog_open: ")) << a.result.error();
    EXPECT_NE(a.result.error().find(c.error), std::string::npos)
        << c.name << ": " << a.result.error();
    EXPECT_EQ(a.writes, c.writes) << c.name;
  }
}

}  // namespace
}  // namespace auto_mode_test
}  // namespace wm
