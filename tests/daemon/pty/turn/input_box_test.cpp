// The CLI's input box read off real screens, and the keys that empty it:
// typed only for what the screen shows.
#include "daemon/pty/turn/input_box.hpp"

#include <gtest/gtest.h>

#include "support/scripted_session.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using wm::test::fixture_screen;
using wm::test::ScriptedScreen;
using wm::test::ScriptedSession;
using wm::test::VirtualClock;

// Each fixture maps to the box read from it, or to nullopt when a dialog covers the screen. Only
// shell, text and turn_running are compared.
TEST(InputBox, ReadFromRealScreens) {
  struct Case {
    const char* screen;
    std::optional<InputBox> want;
  };
  const Case cases[] = {
      {"idle-subscription.txt", InputBox{}},
      {"idle-default-mode.txt", InputBox{}},
      {"input-half-typed.txt", InputBox{.text = "half typed\nsecond line"}},
      {"input-shell-mode.txt", InputBox{.shell = true, .text = "", .turn_running = false}},
      {"long-paste-after-paste.txt", InputBox{.text = "[Pasted text #1]"}},
      {"turn-busy.txt", InputBox{.shell = false, .text = "", .turn_running = true}},
      {"dialog-rewind.txt", std::nullopt},
      {"dialog-trust-folder.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    auto got = read_input_box(fixture_screen(c.screen));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->shell, c.want->shell);
    EXPECT_EQ(got->text, c.want->text);
    EXPECT_EQ(got->turn_running, c.want->turn_running);
  }
  // An empty screen has no box.
  EXPECT_FALSE(read_input_box(""));
  // A box quoted in the model's block stands indented; the CLI's own starts
  // at the left edge.
  std::string ruler;
  // Forty box-drawing characters make the ruler lines above and below a box.
  for (int i = 0; i < 40; ++i) ruler += "─";
  const std::string quoted = "● Its box:\n  " + ruler + "\n  ❯ npm run build\n  " + ruler;
  // Only the indented copy is present, so no box is found.
  EXPECT_FALSE(read_input_box(quoted));
  // Appending a box that starts at the left edge makes the reader return that one, with text
  // "typed", and not the quoted copy.
  const auto own = read_input_box(quoted + "\n" + ruler + "\n❯ typed\n" + ruler);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->text, "typed");
}

// Each case scripts screens that change only when a matching key is written. writes lists every
// key settle_input sent, and error is its failure text. For example, the half-typed box moves on
// only after two Ctrl-U keys, each sent as its own write. A dialog that survives Esc fails after
// one key. A box that never empties fails after 64 Ctrl-U keys. A screen with no box gets Esc and
// Ctrl-U once and still settles.
TEST(InputBox, SettleTypesOnlyWhatTheScreenAsksFor) {
  struct Case {
    const char* name;
    std::vector<ScriptedScreen> screens;
    std::vector<std::string> writes;
    std::string error;  // empty: settled
  };
  const auto idle = fixture_screen("idle-subscription.txt");
  const auto rewind = fixture_screen("dialog-rewind.txt");
  const std::vector<Case> cases = {
      {"idle and empty: no key", {{.text = idle}}, {}, ""},
      {"rewind dialog: Esc, then idle",
       {{.text = rewind, .on_write = "\x1b"}, {.text = idle}},
       {"\x1b"},
       ""},
      {"dialog that stays",
       {{.text = rewind}},
       {"\x1b"},
       "daemon_dialog_open: the CLI keeps a dialog open after Esc"},
      {"half-typed text: Ctrl-U until empty",
       {{.text = fixture_screen("input-half-typed.txt"), .on_write = "\x15\x15"}, {.text = idle}},
       {"\x15", "\x15"},
       ""},
      {"empty shell mode: Backspace",
       {{.text = fixture_screen("input-shell-mode.txt"), .on_write = "\x7f"}, {.text = idle}},
       {"\x7f"},
       ""},
      {"a turn still running: one Esc",
       {{.text = fixture_screen("turn-busy.txt"), .on_write = "\x1b"},
        {.text = fixture_screen("turn-done-short.txt")}},
       {"\x1b"},
       ""},
      {"no box on the screen: Esc and Ctrl-U once", {{.text = "Loading…"}}, {"\x1b", "\x15"}, ""},
      {"box that never empties",
       {{.text = fixture_screen("input-half-typed.txt")}},
       std::vector<std::string>(64, "\x15"),
       "daemon_input_not_cleared: the CLI's input box is not empty after 64 keys"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock and session for each case keeps writes and screen position from carrying over.
    VirtualClock clock;
    ScriptedSession session(clock, c.screens);
    auto r = rt.block_on(settle_input(session, clock));
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    EXPECT_EQ(session.writes(), c.writes);
  }

  // A session that is not started fails settle_input with the pty's own error text, not a settle
  // error.
  VirtualClock clock;
  ScriptedSession gone(clock, {{.text = ""}});
  gone.set_started(false);
  auto r = rt.block_on(settle_input(gone, clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pty not started");
}

}  // namespace
}  // namespace wm::pty
