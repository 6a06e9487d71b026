#include "daemon/pty/reading/auto_accept.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/terminal/screen.hpp"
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

// A permission dialog the CLI (2.1.328) opens, as the daemon's screen reads
// it: `head` the rows above the question, `options` the options' words, the
// mark on option `mark`, whose row reads `marked` when not empty (a field
// opened for words, its footer then without "Tab to amend").
std::string dialog(const std::string& head, const std::string& question,
                   const std::vector<std::string>& options, unsigned mark,
                   const std::string& marked = "") {
  const std::string ruler(60, '-');
  std::string out = "❯ HOOKCASE0Q: what is it?\n\n● Running it.\n\n◍ Say hi\n\n" +
                    std::string("────────────────────────────────────────\n") + head + "\n" +
                    ruler + "\n " + question + "\n";
  for (unsigned i = 1; i <= options.size(); ++i) {
    const std::string row = std::to_string(i) + ". " + options[i - 1];
    out += i == mark ? " ❯ " + (marked.empty() ? row : std::to_string(i) + ". " + marked) + "\n"
                     : "   " + row + "\n";
  }
  return out + (marked.empty() ? "\n Esc to cancel · Tab to amend" : "\n Esc to cancel");
}

const std::string kHookHead =
    " Bash command\n echo hi\n │ Hook PreToolUse:Bash requires confirmation for this command:\n"
    " │ A person must approve the shell [settings]\n settings.json to update hooks";
const std::string kSearchHead =
    " Tool use\n ToolSearch\n │ Hook PreToolUse:ToolSearch requires confirmation for this tool:\n"
    " │ A person must approve this [settings]";
const std::string kProceed = "Do you want to proceed?";
const std::vector<std::string> kYesNo = {"Yes", "No"};
const std::vector<std::string> kYesKeepNo = {
    "Yes", "Yes, and don't ask again for ToolSearch commands in /tmp/work", "No"};

const std::string kConsentAsked = dialog(kHookHead, kProceed, kYesNo, 1);
const std::string kNoSelected = dialog(kHookHead, kProceed, kYesNo, 2);
const std::string kFieldOpen =
    dialog(kHookHead, kProceed, kYesNo, 2, "No, and tell Claude what to do differently");
const std::string kWordsTyped =
    dialog(kHookHead, kProceed, kYesNo, 2, "No, " + std::string(kNoConsentWords));
const std::string kRefused =
    "❯ HOOKCASE0Q: what is it?\n\n● Running it.\n\n\x1d Did not run 1 call\n\x1d ⎿  $ echo hi\n"
    "\x1d ⎿  Not run · rejected\n\n● It was not run.\n\n✻ Baked for 1s · done 3:18 AM\n\n"
    "────────\n❯\u00a0\n────────\n"
    "  ⏵⏵ bypass permissions on (shift+tab to cycle)";

// The CLI's fetch dialog (a user's rule asked for it): three options, the
// last stopping the model's turn ("(esc)"), no footer and no field.
const std::string kFetchHead =
    " Fetch\n Claude wants to fetch content from 127.0.0.1\n url: http://127.0.0.1:4000/page\n"
    " prompt: What does it say?\n Rule WebFetch from user settings says to ask.\n"
    " /permissions to update rules";
const std::vector<std::string> kFetchOptions = {"Yes", "Yes, and don't ask again for 127.0.0.1",
                                                "No, and tell Claude what to do differently (esc)"};
std::string fetch_dialog(unsigned mark, const std::string& head = kFetchHead) {
  std::string out =
      dialog(head, "Do you want to allow Claude to fetch this content?", kFetchOptions, mark);
  return out.substr(0, out.rfind("\n\n Esc to cancel"));
}
// What the fetch dialog's "No" leaves: the call stopped, the box empty;
// then the box holding the words, and the CLI busy with them.
const std::string kFetchStopped =
    "❯ HOOKCASE0Q: what is it?\n\n● Fetching it.\n\n◍ Fetch(http://127.0.0.1:4000/page)\n"
    "\x1d ⎿  Interrupted · What should Claude do instead?\n\n────────\n❯\u00a0\n────────\n"
    "  ⏵⏵ bypass permissions on (shift+tab to cycle)";
const std::string kFetchWordsInBox =
    "❯ HOOKCASE0Q: what is it?\n\n● Fetching it.\n\n◍ Fetch(http://127.0.0.1:4000/page)\n"
    "\x1d ⎿  Interrupted · What should Claude do instead?\n\n────────\n❯\u00a0" +
    std::string(kNoConsentWords) +
    "\n────────\n  ⏵⏵ bypass permissions on (shift+tab to cycle)";
const std::string kFetchGoesOn =
    "❯ HOOKCASE0Q: what is it?\n\n● Fetching it.\n\n◍ Fetch(http://127.0.0.1:4000/page)\n"
    "\x1d ⎿  Interrupted · What should Claude do instead?\n\n❯ " +
    std::string(kNoConsentWords) +
    "\n\n✶ Thinking…\n\n────────\n❯\u00a0\n────────\n  esc to interrupt";
// The plan dialog: its first option would switch the permission mode.
std::string plan_dialog(unsigned mark) {
  std::string out =
      dialog(" Ready to code?\n Here is Claude's plan:\n 1. Do it", "Exit plan mode?",
             {"Yes, and switch to default (ask each time) for this session", "No"}, mark);
  return out.substr(0, out.rfind("\n\n Esc to cancel"));
}
// A shell call under the user's rule whose description reads like options.
// With `hook`, a user's hook asked (its dialog may offer to keep the answer).
std::string shell_head(const std::string& description, bool hook = false) {
  return " Bash command\n " + description + "\n echo hi\n" +
         (hook ? " │ Hook PreToolUse:Bash requires confirmation for this command:\n"
               : " Rule Bash from user settings says to ask.\n /permissions to update rules");
}

// The options are read only from the dialog's own rows under its question,
// whatever the model wrote above them, in every shape the CLI draws.
TEST(DialogOptions, ReadOnlyFromTheDialogsOwnRows) {
  struct Case {
    const char* name;
    std::string screen;
    std::vector<std::string> options;
    unsigned marked;
  };
  const Case cases[] = {
      {"an option's number in the description, two options",
       dialog(shell_head("5. Run the tests"), kProceed, kYesNo, 1), kYesNo, 1},
      {"a marked option in the description, two options",
       dialog(shell_head("❯ 3. Later"), kProceed, kYesNo, 1), kYesNo, 1},
      {"an option's number in the description, three options",
       dialog(shell_head("5. Run the tests", true), kProceed, kYesKeepNo, 1), kYesKeepNo, 1},
      {"a marked option in the description, three options",
       dialog(shell_head("❯ 3. Later", true), kProceed, kYesKeepNo, 2), kYesKeepNo, 2},
      // Words that would make it read as the CLI's own dialog, whose "2"
      // keeps a Yes: here "2" is the No.
      {"a description that offers to keep the answer",
       dialog(shell_head("Yes, and don't ask again"), kProceed, kYesNo, 1), kYesNo, 1},
      {"options with a question in the command",
       dialog(" Bash command\n Ask\n printf 'Go on?\\n❯ 1. Yes\\n2. No\\n3. Later'", kProceed,
              kYesNo, 1),
       kYesNo, 1},
      {"the fetch dialog", fetch_dialog(1), kFetchOptions, 1},
      {"the fetch dialog, its last option marked", fetch_dialog(3), kFetchOptions, 3},
      {"the plan dialog",
       plan_dialog(1),
       {"Yes, and switch to default (ask each time) for this session", "No"},
       1},
      // As the real CLI draws it: a line of its own between the title and
      // the options, set further in.
      {"the plan dialog under its title",
       "● Entered plan mode\n  Claude is exploring and planning an approach.\n\n"
       "▔▔▔▔▔▔▔▔\n\n  ────────\n   Exit plan mode?\n\n    Claude wants to exit plan mode\n\n"
       "    ❯ 1. Yes, and switch to default (ask each time) for this session\n      2. No",
       {"Yes, and switch to default (ask each time) for this session", "No"},
       1},
      {"a long option on two rows",
       "● Running it.\n\n────────\n Tool use\n ToolSearch\n"
       " │ Hook PreToolUse:ToolSearch requires confirmation for this tool:\n Do you want to "
       "proceed?\n ❯ 1. Yes\n"
       "   2. Yes, and don't ask again for\n      ToolSearch commands in /tmp\n   3. No\n\n"
       " Esc to cancel · Tab to amend",
       {"Yes", "Yes, and don't ask again for ToolSearch commands in /tmp", "No"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = dialog_options(c.screen);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->options, c.options);
    EXPECT_EQ(read->marked, c.marked);
    EXPECT_EQ(is_dialog_to_refuse(c.screen), c.marked == 1);
    EXPECT_FALSE(is_permission_prompt(c.screen));
  }
  // Numbered rows that are no dialog's: no question above them, no mark,
  // two marks, not from 1 on, or quoted in an answer.
  const std::string not_dialogs[] = {
      "❯ 1. Yes\n  2. No",
      "Do you want to proceed?\n  1. Yes\n  2. No",
      "Do you want to proceed?\n❯ 1. Yes\n❯ 2. No",
      "Do you want to proceed?\n  2. Yes\n❯ 3. No",
      // A line between that stands no further in than the row asking.
      "  Go on?\n  It reads so.\n  ❯ 1. Yes\n    2. No",
      "❯ What is it?\n\n● It reads:\n  Go on?\n  ❯ 1. Yes\n  2. No\n\n────────\n❯ \n────────",
  };
  for (const auto& screen : not_dialogs) EXPECT_FALSE(dialog_options(screen)) << screen;
}

// Which dialogs are refused, which answered with a Yes, and which are left
// alone: a hook's, whatever its options; one the CLI asks in other words;
// its own that keeps the answer; one whose refusal is under way; text that
// only quotes one.
TEST(DialogToRefuse, Recogniser) {
  struct Case {
    const char* name;
    std::string screen;
    bool refuse;
    bool answer;
  };
  const Case cases[] = {
      {"a hook asks for consent to the shell", kConsentAsked, true, false},
      // A hook's dialog that offers to keep the answer: still no Yes.
      {"a hook asks for consent to the tool search", dialog(kSearchHead, kProceed, kYesKeepNo, 1),
       true, false},
      {"the CLI asks to create a file",
       dialog(" Create file\n written.txt", "Do you want to create written.txt?", kYesNo, 1), true,
       false},
      {"creating a file, kept for the session",
       dialog(" Create file\n written.txt", "Do you want to create written.txt?",
              {"Yes", "Yes, allow all edits during this session (shift+tab)", "No"}, 1),
       true, false},
      // The CLI's own dialog, which offers to keep the answer: accepted.
      {"the CLI's own dialog", test::read_fixture("cli-screens/dialog-permission-default-mode.txt"),
       false, true},
      // The refusal under way: no second one starts over it.
      {"its last option selected", kNoSelected, false, false},
      {"a field open", kFieldOpen, false, false},
      // Told by its shape: the fetch dialog has no footer.
      {"no footer", "Do you want to proceed?\n❯ 1. Yes\n  2. No", true, false},
      {"quoted in an answer",
       "❯ What does the dialog say?\n\n● It reads:\n  Do you want to proceed?\n  ❯ 1. Yes\n"
       "  2. No\n\n  Esc to cancel · Tab to amend\n\n────────\n❯ \n────────",
       false, false},
      {"refused and gone", kRefused, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dialog_to_refuse(c.screen), c.refuse) << c.name;
    EXPECT_EQ(is_permission_prompt(c.screen), c.answer) << c.name;
  }
}

struct Refusal {
  std::optional<std::string> error;
  std::vector<std::string> writes;
  std::vector<std::chrono::milliseconds> sleeps;
};

Refusal refuse(std::vector<test::ScriptedScreen> screens) {
  Runtime rt(2);
  test::VirtualClock clock;
  test::ScriptedSession session(clock, std::move(screens));
  const std::string first = rt.block_on(session.snapshot());
  auto r = rt.block_on(refuse_dialog(session, clock, first));
  Refusal out;
  if (!r) out.error = r.error();
  out.writes = session.writes();
  out.sleeps = clock.sleeps();
  return out;
}

const std::string kDown = "\x1b[B";
const std::string kPaste = "\x1b[200~" + std::string(kNoConsentWords) + "\x1b[201~";

// Down to the last option, one at a time, Tab to add words, the words,
// Enter: each once the screen shows the key before it took. An Enter the
// CLI took before the words (the field empty again, the dialog staying) is
// typed again with them; another dialog in its place is the next one's.
TEST(DialogToRefuse, RefusedWithWordsForTheModel) {
  const auto three = [](unsigned mark, const std::string& marked = "") {
    return dialog(kSearchHead, kProceed, kYesKeepNo, mark, marked);
  };
  struct Case {
    const char* name;
    std::vector<test::ScriptedScreen> screens;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"two options",
       {{.text = kConsentAsked, .on_write = kDown},
        {.text = kNoSelected, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = kRefused}},
       {kDown, "\t", kPaste, "\r"}},
      {"three options",
       {{.text = three(1), .on_write = kDown},
        {.text = three(2), .on_write = kDown},
        {.text = three(3), .on_write = "\t"},
        {.text = three(3, "No, and tell Claude what to do differently"), .on_write = "\x1b[201~"},
        {.text = three(3, "No, " + std::string(kNoConsentWords)), .on_write = "\r"},
        {.text = kRefused}},
       {kDown, kDown, "\t", kPaste, "\r"}},
      {"an Enter taken before the words",
       {{.text = kConsentAsked, .on_write = kDown},
        {.text = kNoSelected, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = kRefused}},
       {kDown, "\t", kPaste, "\r", kPaste, "\r"}},
      // What the model wrote above the options moves no key.
      {"an option's number in the description",
       {{.text = dialog(shell_head("5. Run the tests"), kProceed, kYesNo, 1), .on_write = kDown},
        {.text = dialog(shell_head("5. Run the tests"), kProceed, kYesNo, 2), .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = kRefused}},
       {kDown, "\t", kPaste, "\r"}},
      {"a marked option in the description",
       {{.text = dialog(shell_head("❯ 3. Later", true), kProceed, kYesKeepNo, 1),
         .on_write = kDown},
        {.text = dialog(shell_head("❯ 3. Later", true), kProceed, kYesKeepNo, 2),
         .on_write = kDown},
        {.text = dialog(shell_head("❯ 3. Later", true), kProceed, kYesKeepNo, 3), .on_write = "\t"},
        {.text = three(3, "No, and tell Claude what to do differently"), .on_write = "\x1b[201~"},
        {.text = three(3, "No, " + std::string(kNoConsentWords)), .on_write = "\r"},
        {.text = kRefused}},
       {kDown, kDown, "\t", kPaste, "\r"}},
      {"the next dialog in its place",
       {{.text = kConsentAsked, .on_write = kDown},
        {.text = kNoSelected, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped, .on_write = "\r"},
        {.text = three(1)}},
       {kDown, "\t", kPaste, "\r"}},
  };
  for (const auto& c : cases) {
    Refusal r = refuse(c.screens);
    EXPECT_FALSE(r.error) << c.name << ": " << *r.error;
    EXPECT_EQ(r.writes, c.writes) << c.name;
    // The CLI loses an Enter typed right after the words it drew.
    EXPECT_NE(std::find(r.sleeps.begin(), r.sleeps.end(), DialogRefusalLimits{}.after_words),
              r.sleeps.end())
        << c.name;
  }
}

// A key whose effect never shows ends the refusal with nothing more typed:
// never Tab or words over "1. Yes", never Enter over a field without them.
TEST(DialogToRefuse, AKeyThatDoesNotShowStopsIt) {
  struct Case {
    const char* name;
    std::vector<test::ScriptedScreen> screens;
    std::vector<std::string> writes;
    const char* error;
  };
  const Case cases[] = {
      {"the selection stays on Yes", {{.text = kConsentAsked}}, {kDown}, "select"},
      // Past the last option the mark would come round to "1. Yes".
      {"the mark skips an option",
       {{.text = dialog(kSearchHead, kProceed, kYesKeepNo, 1), .on_write = kDown},
        {.text = dialog(kSearchHead, kProceed, kYesKeepNo, 3)}},
       {kDown},
       "select"},
      {"no field opens",
       {{.text = kConsentAsked, .on_write = kDown}, {.text = kNoSelected}},
       {kDown, "\t"},
       "field"},
      {"the words never show",
       {{.text = kConsentAsked, .on_write = kDown},
        {.text = kNoSelected, .on_write = "\t"},
        {.text = kFieldOpen}},
       {kDown, "\t", kPaste},
       "words"},
      {"it never closes",
       {{.text = kConsentAsked, .on_write = kDown},
        {.text = kNoSelected, .on_write = "\t"},
        {.text = kFieldOpen, .on_write = "\x1b[201~"},
        {.text = kWordsTyped}},
       {kDown, "\t", kPaste, "\r"},
       "close"},
      {"no dialog on the screen given", {{.text = kRefused}}, {}, "no dialog"},
  };
  for (const auto& c : cases) {
    Refusal r = refuse(c.screens);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_TRUE(r.error->starts_with("daemon_dialog_open: ")) << c.name << ": " << *r.error;
    EXPECT_NE(r.error->find(c.error), std::string::npos) << c.name << ": " << *r.error;
    EXPECT_EQ(r.writes, c.writes) << c.name;
  }
}

// A dialog with no field for words (the fetch dialog, the plan dialog):
// Down to its "No", Enter, which stops the model's turn with the call
// refused, then the words as the next prompt once the box shows empty, and
// Enter again while the box still holds them. A last option that does not
// refuse gets no key at all.
TEST(DialogToRefuse, WithoutAFieldTheWordsFollowAsThePrompt) {
  struct Case {
    const char* name;
    std::vector<test::ScriptedScreen> screens;
    std::vector<std::string> writes;
    const char* error;
  };
  const Case cases[] = {
      {"the fetch dialog",
       {{.text = fetch_dialog(1), .on_write = kDown},
        {.text = fetch_dialog(2), .on_write = kDown},
        {.text = fetch_dialog(3), .on_write = "\r"},
        {.text = kFetchStopped, .on_write = "\x1b[201~"},
        {.text = kFetchWordsInBox, .on_write = "\r"},
        {.text = kFetchGoesOn}},
       {kDown, kDown, "\r", kPaste, "\r"},
       nullptr},
      {"the plan dialog",
       {{.text = plan_dialog(1), .on_write = kDown},
        {.text = plan_dialog(2), .on_write = "\r"},
        {.text = kFetchStopped, .on_write = "\x1b[201~"},
        {.text = kFetchWordsInBox, .on_write = "\r"},
        {.text = kFetchGoesOn}},
       {kDown, "\r", kPaste, "\r"},
       nullptr},
      {"an Enter lost after the words",
       {{.text = fetch_dialog(1), .on_write = kDown},
        {.text = fetch_dialog(2), .on_write = kDown},
        {.text = fetch_dialog(3), .on_write = "\r"},
        {.text = kFetchStopped, .on_write = "\x1b[201~"},
        {.text = kFetchWordsInBox, .on_write = "\r\r"},
        {.text = kFetchGoesOn}},
       {kDown, kDown, "\r", kPaste, "\r", "\r"},
       nullptr},
      {"an Enter lost on its No",
       {{.text = fetch_dialog(1), .on_write = kDown},
        {.text = fetch_dialog(2), .on_write = kDown},
        {.text = fetch_dialog(3), .on_write = "\r\r"},
        {.text = kFetchStopped, .on_write = "\x1b[201~"},
        {.text = kFetchWordsInBox, .on_write = "\r"},
        {.text = kFetchGoesOn}},
       {kDown, kDown, "\r", "\r", kPaste, "\r"},
       nullptr},
      // Typed again every enter_again while its No shows, up to a step.
      {"the dialog stays after its No",
       {{.text = fetch_dialog(1), .on_write = kDown},
        {.text = fetch_dialog(2), .on_write = kDown},
        {.text = fetch_dialog(3)}},
       {kDown, kDown, "\r", "\r", "\r", "\r", "\r"},
       "did not close"},
      // Another dialog in its place gets no Enter.
      {"another dialog after its No",
       {{.text = fetch_dialog(1), .on_write = kDown},
        {.text = fetch_dialog(2), .on_write = kDown},
        {.text = fetch_dialog(3), .on_write = "\r"},
        {.text = kConsentAsked}},
       {kDown, kDown, "\r"},
       "did not close"},
      {"a last option that does not refuse",
       {{.text =
             dialog(" Question", "Which one?", {"Red", "Blue"}, 1)
                 .substr(0,
                         dialog(" Question", "Which one?", {"Red", "Blue"}, 1).rfind("\n\n Esc"))}},
       {},
       "no option that refuses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Refusal r = refuse(c.screens);
    EXPECT_EQ(r.writes, c.writes);
    if (!c.error) {
      EXPECT_FALSE(r.error) << *r.error;
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_TRUE(r.error->starts_with("daemon_dialog_open: ")) << *r.error;
      EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
    }
    // No digit that would pick an option: only Down moves the mark.
    for (const auto& w : r.writes) EXPECT_FALSE(w.size() == 1 && std::isdigit(w[0])) << w;
  }
}

// The screens of a recorded session from its first dialog to refuse on, one
// for each state of that dialog (the selected option's row), each giving
// way on the key that led the CLI to the next: Down to a later option, Tab
// to a field, the words' paste, Enter once the dialog went or another took
// its place. So the refusal meets the real CLI's screens key by key.
std::vector<test::ScriptedScreen> recorded_dialog(const std::string& file) {
  static const ScreenPattern marked("(?m)^[^\\S\\n]*❯[^\\S\\n]+[0-9]+\\.[^\\n]*");
  const std::string raw = test::read_fixture("cli-screens/" + file);
  pty::Screen screen;
  std::vector<std::pair<std::string, std::string>> states;  // screen, selected row
  std::size_t fed = 0;
  for (std::size_t end : screen.frame_ends(raw)) {
    screen.feed(std::string_view(raw).substr(fed, end - fed));
    fed = end;
    std::string text = screen.text();
    if (states.empty() && !is_dialog_to_refuse(text)) continue;
    const std::string_view region = permission_scan_region(text);
    const auto m = marked.find(region);
    std::string row(m ? region.substr(m->start, m->end - m->start) : std::string_view());
    row = std::string(utf8::trim(row));
    if (!states.empty() && states.back().second == row) continue;
    states.emplace_back(std::move(text), std::move(row));
  }
  const auto number = [](const std::string& row) {
    const std::size_t dot = row.find('.');
    return row.empty() || dot == std::string::npos ? 0 : std::atoi(row.c_str() + dot - 1);
  };
  std::vector<test::ScriptedScreen> out;
  for (std::size_t i = 0; i < states.size(); ++i) {
    out.push_back({.text = states[i].first});
    if (i + 1 == states.size()) break;
    const std::string& now = states[i].second;
    const std::string& next = states[i + 1].second;
    if (next.empty() || number(next) < number(now)) {
      out.back().on_write = "\r";
      out.push_back({.text = states[i + 1].first});
      break;
    }
    out.back().on_write = number(next) > number(now)                        ? std::string("\x1b[B")
                          : next.find(kNoConsentWords) != std::string::npos ? "\x1b[201~"
                                                                            : "\t";
  }
  return out;
}

// The real CLI's dialogs, recorded through the daemon in three looks: a
// user's hook asking consent for the tool search (three options, the second
// keeping the answer) before the client's tool, a hook asking consent to
// write a file, and the user's own rule asking for it. Each is refused key
// by key, each key once the screen showed the one before, and no Yes.
TEST(DialogToRefuse, RecordedDialogsAreRefused) {
  const std::vector<std::string> two = {kDown, "\t", kPaste, "\r"};
  const std::vector<std::string> three = {kDown, kDown, "\t", kPaste, "\r"};
  const struct {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {{"ask-client", three}, {"ask-write", two}, {"perm-write", two}};
  for (const char* look : {"", "classic-", "light-ansi-"}) {
    for (const auto& c : cases) {
      const std::string file = std::string("session-hook-") + look + c.name + ".raw";
      SCOPED_TRACE(file);
      auto screens = recorded_dialog(file);
      ASSERT_GE(screens.size(), 2u);
      EXPECT_FALSE(is_permission_prompt(screens.front().text));
      Refusal r = refuse(std::move(screens));
      EXPECT_FALSE(r.error) << *r.error;
      EXPECT_EQ(r.writes, c.writes);
    }
  }
}

}  // namespace
}  // namespace wm
