#include "daemon/pty/reading/screen_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/pty/reading/prompt_echo.hpp"
#include "daemon/pty/terminal/screen.hpp"
#include "daemon/state/job_status.hpp"
#include "support/cli_answers.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

using wm::test::fixture_screen;
using wm::test::with_call_pens;

struct ScreenCase {
  const char* file;
  bool busy;
  bool dialog;
  bool idle;
  std::optional<std::string> model;
  uint64_t cooldowns;
  uint64_t markers;
  bool permission;
};

TEST(ScreenRead, RecordedScreensOfTheRealCli) {
  const std::optional<std::string> none;
  const ScreenCase cases[] = {
      // file                              busy   dialog idle   model     cd  mk  perm
      {"bash-collapsed.txt", false, false, true, "opus", 1, 1, false},
      {"dialog-api-key.txt", false, true, false, none, 0, 0, false},
      {"dialog-bypass-warning.txt", false, true, false, none, 0, 0, false},
      {"dialog-permission-default-mode.txt", false, true, false, "opus", 0, 0, true},
      {"dialog-switch-model.txt", false, true, false, "opus", 2, 2, false},
      {"dialog-trust-folder.txt", false, true, false, none, 0, 0, false},
      {"idle-api-key.txt", false, false, true, "opus", 0, 0, false},
      {"idle-default-mode.txt", false, false, true, "opus", 0, 0, false},
      {"idle-env-token.txt", false, false, true, "sonnet", 0, 0, false},
      {"idle-subscription.txt", false, false, true, "opus", 0, 0, false},
      // The input box still holds the placeholder of a paste: not idle.
      {"long-paste-after-paste.txt", false, false, false, "sonnet", 6, 6, false},
      // The banner has scrolled away: no model row left.
      {"long-paste-done.txt", false, false, true, none, 3, 3, false},
      {"model-switched.txt", false, false, true, "opus", 2, 2, false},
      {"several-turns-done.txt", false, false, true, "sonnet", 5, 5, false},
      {"tool-call-done.txt", false, false, true, "opus", 1, 2, false},
      {"tool-call-running.txt", true, false, false, "opus", 0, 2, false},
      {"turn-after-api-error.txt", false, false, true, "sonnet", 0, 2, false},
      {"turn-after-paste.txt", false, false, false, "opus", 0, 0, false},
      {"turn-api-error.txt", false, false, true, "sonnet", 0, 1, false},
      {"turn-busy.txt", true, false, false, "opus", 0, 0, false},
      {"turn-done-long-wrapped.txt", false, false, true, none, 3, 3, false},
      {"turn-done-second.txt", false, false, true, "opus", 2, 2, false},
      {"turn-done-short.txt", false, false, true, "opus", 1, 1, false},
      {"turn-streaming.txt", true, false, false, "opus", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string s = fixture_screen(c.file);
    EXPECT_EQ(screen_is_busy(s), c.busy);
    EXPECT_EQ(screen_has_dialog(s), c.dialog);
    EXPECT_EQ(screen_is_idle(s), c.idle);
    EXPECT_EQ(detect_model_from_screen(s), c.model);
    EXPECT_EQ(count_cooldown_lines(s), c.cooldowns);
    EXPECT_EQ(count_block_markers(s), c.markers);
    EXPECT_EQ(is_permission_prompt(s), c.permission);
  }
}

// The recorded upstream failures, read as the terminal reads them: the
// placeholder left in the box is no typed text, so the CLI is idle. With
// the placeholder taken for text the box would never read idle.
TEST(ScreenRead, RecordedFailuresWithAPlaceholderAreIdle) {
  for (const char* file : {"turn-fail-401.txt", "turn-fail-404.txt", "turn-fail-413.txt",
                           "turn-fail-500.txt", "turn-fail-529.txt"}) {
    SCOPED_TRACE(file);
    const std::string s = wm::test::hinted_fixture_screen(file).text;
    EXPECT_FALSE(screen_is_busy(s));
    EXPECT_FALSE(screen_has_dialog(s));
    EXPECT_TRUE(screen_is_idle(s));
    EXPECT_EQ(detect_model_from_screen(s), "sonnet");
    EXPECT_EQ(count_cooldown_lines(s), 0u);
    EXPECT_EQ(count_block_markers(s), 1u);
    EXPECT_FALSE(screen_is_idle(fixture_screen(file)));
  }
}

TEST(ScreenRead, LatestTurnTextOfRecordedScreens) {
  const std::pair<const char*, const char*> cases[] = {
      {"turn-done-short.txt", "● The answer is 42."},
      {"turn-done-second.txt", "● The answer is 42."},
      // "Ran 1 shell command" is chrome.
      {"bash-collapsed.txt", "● Tool done. The answer is 42."},
      // The MCP call line goes (its blank rows stay); the model's own
      // sentence about the call stays.
      {"tool-call-done.txt", "● Calling the tool.\n\n\n● Tool done. The answer is 42."},
      // The echo of a 10 KB prompt, its fold and continuation rows, never
      // reach the text.
      {"long-paste-done.txt", "● The answer is 42."},
  };
  for (const auto& [file, want] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(latest_turn_text(with_call_pens(fixture_screen(file))), want);
  }
}

TEST(ScreenRead, HardWrappedAnswerIsJoinedBackIntoParagraphs) {
  std::string text = latest_turn_text(fixture_screen("turn-done-long-wrapped.txt"));
  const std::string para =
      "This is a long line of mock answer text that goes on and on This is a long line of mock "
      "answer text that goes on and on This is a long line of mock answer text that goes on and "
      "on This is a long line of mock answer text that goes on and on This is a long line of mock "
      "answer text that goes on and on";
  std::string want = "● Paragraph 1. " + para;
  for (int i = 2; i <= 6; ++i) want += "\n\n  Paragraph " + std::to_string(i) + ". " + para;
  want += "\n\n  The answer is 42.";
  EXPECT_EQ(text, want);
}

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Words of four letters `c`, `n` columns in all.
std::string words_wide(std::size_t n, char c) {
  std::string out;
  while (out.size() + 5 < n) out += std::string(4, c) + ' ';
  return out + std::string(n - out.size(), c);
}

// Rows of 200 columns: the bullet or the two-space indent, then 198.
TEST(ScreenRead, JoinWrappedLinesByTheRowsTheCliCut) {
  const std::string long_row = "● " + std::string(190, 'a') + " bbbb";  // 197 columns
  const std::string notice =
      std::string(151, ' ') + "Removed 3 invisible characters from your prompt";
  const std::pair<std::string, std::string> cases[] = {
      // The next word would not have fitted: a wrap at a space.
      {long_row + "\n  cccc dd", long_row + " cccc dd"},
      // A short row followed by an indented one: separate lines.
      {"● short\n  next line", "● short\n  next line"},
      // The next word would have fitted behind the row: separate lines.
      {"● " + times("字", 98) + "\n  x", "● " + times("字", 98) + "\n  x"},
      // Not indented by two spaces: never joined.
      {long_row + "\nnext", long_row + "\nnext"},
      // The input box's rulers and the footer under them are never paragraphs.
      {times("─", 200) + "\n  ⏵⏵ bypass permissions on",
       times("─", 200) + "\n  ⏵⏵ bypass permissions on"},
      // The model's line of "=", "-" or "─" longer than a row: one word, cut.
      {"  " + std::string(198, '=') + "\n  " + std::string(52, '='), "  " + std::string(250, '=')},
      {"● " + std::string(198, '-') + "\n  " + std::string(2, '-'), "● " + std::string(200, '-')},
      // A row that starts with the CLI's result mark after a full row.
      {"● " + words_wide(198, 'w') + "\n  ⎿ goes on", "● " + words_wide(198, 'w') + " ⎿ goes on"},
      {long_row + "\n  ⎿  result", long_row + "\n  ⎿  result"},
      // A blank row ends the paragraph.
      {long_row + "\n\n  cccc", long_row + "\n\n  cccc"},
      // A word longer than a row, cut where the row is full: no space.
      {"● See " + std::string(194, 'u') + "\n  " + std::string(198, 'u') + "\n  " +
           std::string(10, 'u') + " end.",
       "● See " + std::string(402, 'u') + " end."},
      // CJK text without spaces: 99 wide characters fill a row.
      {"● " + times("字", 99) + "\n  " + times("字", 3), "● " + times("字", 102)},
      // A wide character that does not fit in the last column starts the next row.
      {"● " + times("字", 98) + "a\n  語の", "● " + times("字", 98) + "a語の"},
      // A full row whose last word fits a row with the next one: the CLI
      // broke it at a space.
      {"● " + std::string(193, 'x') + " abcd\n  efgh ijkl",
       "● " + std::string(193, 'x') + " abcd efgh ijkl"},
      {"  Second " + std::string(191, 'y') + "\n  tail words",
       "  Second " + std::string(191, 'y') + " tail words"},
      // A line of code indented deep whose first row ends in column 198,
      // where the CLI's notices end: it goes on at the block's indent.
      {"●\n" + std::string(22, ' ') + words_wide(176, 'c') + "\n  tail",
       "●\n" + std::string(22, ' ') + words_wide(176, 'c') + " tail"},
      {"● Last:\n" + notice, "● Last:\n" + notice},
      // The CLI's grey lines never go on from a row or into one.
      {"● " + std::string(198, 'z') + "\n\x1d Called bw",
       "● " + std::string(198, 'z') + "\n\x1d Called bw"},
      // Indented answer text that ends short of the wrap column stays.
      {"●\n" + std::string(30, ' ') + "indented", "●\n" + std::string(30, ' ') + "indented"},
      // After a full row the space between the words starts the next row,
      // unseen: that row holds a column less, and a word that would end in
      // its last column starts the row after it (the rows of a 613-character
      // paragraph of the real CLI).
      {"● " + words_wide(198, 'a') + "\n  " + words_wide(193, 'b') + "\n  Give more",
       "● " + words_wide(198, 'a') + " " + words_wide(193, 'b') + " Give more"},
      {"● " + words_wide(197, 'a') + "\n  " + words_wide(193, 'b') + "\n  Give more",
       "● " + words_wide(197, 'a') + " " + words_wide(193, 'b') + "\n  Give more"},
      // Full rows one after another carry the space on.
      {"● " + words_wide(198, 'a') + "\n  " + words_wide(197, 'b') + "\n  " + words_wide(193, 'c') +
           "\n  Give",
       "● " + words_wide(198, 'a') + " " + words_wide(197, 'b') + " " + words_wide(193, 'c') +
           " Give"},
      // A list mark, a number or a quote at the block's indent starts a line
      // of its own, also under a full row; so does a mark drawn before its
      // item's text comes. A wrapped row of an item stands under its text.
      {"  - " + std::string(196, 'i') + "\n  - Second item here.",
       "  - " + std::string(196, 'i') + "\n  - Second item here."},
      {"  - " + std::string(196, 'i') + "\n  -", "  - " + std::string(196, 'i') + "\n  -"},
      {"  1. " + std::string(195, 'i') + "\n  2. Next",
       "  1. " + std::string(195, 'i') + "\n  2. Next"},
      // Prose that goes on with a dash or a number after a full row reads so
      // when its row wraps into one under it at its own indent: an item's
      // wrapped rows stand under the item's text.
      {"● " + words_wide(198, 'p') + "\n  - " + words_wide(196, 'd') + "\n  more",
       "● " + words_wide(198, 'p') + " - " + words_wide(196, 'd') + " more"},
      {"● " + words_wide(198, 'p') + "\n  - " + words_wide(196, 'd') + "\n    more",
       "● " + words_wide(198, 'p') + "\n  - " + words_wide(196, 'd') + " more"},
      {"● " + words_wide(198, 'p') + "\n  - " + words_wide(196, 'd') + "\n  - " +
           words_wide(196, 'e') + "\n\n  more",
       "● " + words_wide(198, 'p') + "\n  - " + words_wide(196, 'd') + "\n  - " +
           words_wide(196, 'e') + "\n\n  more"},
      // A nested item under an item that fills its row.
      {"  - " + words_wide(196, 't') + "\n    - nested one\n    - nested two",
       "  - " + words_wide(196, 't') + "\n    - nested one\n    - nested two"},
      // A word longer than a row starts behind the row above unless a row of
      // its own saves a cut: starting a row otherwise, it starts a line.
      {"● short line\n  " + std::string(198, 'u') + "\n  " + std::string(62, 'u'),
       "● short line\n  " + std::string(260, 'u')},
      {"● " + words_wide(190, 'a') + "\n  " + std::string(198, 'u') + "\n  " +
           std::string(192, 'u') + " end.",
       "● " + words_wide(190, 'a') + " " + std::string(390, 'u') + " end."},
      // In a list item the CLI draws the space before a number ending in "."
      // or ")" as a no-break space; the model's space comes back. Elsewhere,
      // or before other text, a no-break space is the model's own.
      {"  1. numbered item\u00a01.\n  2. see\u00a07) and\u00a012. more",
       "  1. numbered item 1.\n  2. see 7) and 12. more"},
      {"● - first\u00a09.\n    nested text\u00a03.", "● - first 9.\n    nested text 3."},
      {"  - v\u00a01.5, a\u00a01234567890. b\u00a02.x c\u00a0ii. d\u00a04_",
       "  - v\u00a01.5, a\u00a01234567890. b\u00a02.x c\u00a0ii. d\u00a04_"},
      {"  The answer is\u00a042.", "  The answer is\u00a042."},
      // The CLI draws a quote with a bar at every row's start: its rows go
      // on after the bar, and never from a row that is not the quote's.
      {"  ▎ " + words_wide(196, 'q') + "\n  ▎ more\n  ▎ next line",
       "  ▎ " + words_wide(196, 'q') + " more\n  ▎ next line"},
      {"● " + words_wide(198, 'p') + "\n  ▎ quoted", "● " + words_wide(198, 'p') + "\n  ▎ quoted"},
      // A ">" the model wrote is text: the CLI draws a quote with a bar.
      {"● x" + words_wide(197, 'p') + "\n  > 5 holds", "● x" + words_wide(197, 'p') + " > 5 holds"},
      {"  - " + std::string(190, 'i') + " word\n    more text",
       "  - " + std::string(190, 'i') + " word more text"},
      // An item's next row left of the item's text is no wrapped row of it.
      {"  - " + std::string(190, 'i') + " word\n  12. Next",
       "  - " + std::string(190, 'i') + " word\n  12. Next"},
      // Blanks the CLI wrote at a row's end are no text of the model's.
      {"● First line.  \n  Second line. ", "● First line.\n  Second line."},
      {std::string("● goes on \x1f\n  here "), "● goes on here"},
      {std::string("● goes on \x1f\n\n  next"), "● goes on\n\n  next"},
      {"● " + std::string(190, 'a') + " bbbb \n  cccc\n",
       "● " + std::string(190, 'a') + " bbbb cccc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(join_wrapped_lines(in), want) << in;
}

// Rows as the CLI draws them with every kind of character: each emoji takes
// two columns whatever its code points, so a row of them fills its last
// column as the CLI counts; a line of code wraps at the block's indent, also
// one that starts like a list item; an ordered list inside a list has
// letters or roman numerals, and its item's wrapped rows stand under its
// text.
TEST(ScreenRead, JoinRowsOfEveryKindOfCharacter) {
  // 198 columns each, of a word and an emoji again and again.
  const std::string sparkles = times("✨ab ", 39) + "✨a";
  const std::string warnings = times("⚠️ab ", 39) + "⚠️a";
  const std::string families = times("👨‍👩‍👧x ", 49) + "👨‍👩‍👧";
  const std::string flags = times("🇩🇪x ", 49) + "🇯🇵";
  // 193 columns: "Give" fits behind them.
  const std::string fewer = times("✨ab ", 38) + "✨a";
  const std::pair<std::string, std::string> cases[] = {
      {"● " + sparkles + "\n  Give more", "● " + sparkles + " Give more"},
      {"● " + warnings + "\n  Give more", "● " + warnings + " Give more"},
      {"● " + families + "\n  Give more", "● " + families + " Give more"},
      {"  " + flags + "\n  Give more", "  " + flags + " Give more"},
      {"● " + fewer + "\n  Give more", "● " + fewer + "\n  Give more"},
      // Block characters are text like any other.
      {"● " + times("█", 195) + " 80\n  percent", "● " + times("█", 195) + " 80 percent"},
      // Lettered and roman items: the next item under a full one starts a
      // line; an item's wrapped row stands under its text.
      {"  - Top.\n    a. " + words_wide(193, 'w') + "\n    b. By packing put this.",
       "  - Top.\n    a. " + words_wide(193, 'w') + "\n    b. By packing put this."},
      {"  - Top.\n    a. " + words_wide(193, 'w') + "\n       wrapped under it",
       "  - Top.\n    a. " + words_wide(193, 'w') + " wrapped under it"},
      {"  1. Top.\n     z. " + words_wide(192, 'w') + "\n     aa. next",
       "  1. Top.\n     z. " + words_wide(192, 'w') + "\n     aa. next"},
      {"    a. Mid.\n       i. " + words_wide(190, 'w') + "\n       ii. " + words_wide(189, 'w') +
           "\n           under ii",
       "    a. Mid.\n       i. " + words_wide(190, 'w') + "\n       ii. " + words_wide(189, 'w') +
           " under ii"},
      // A line typed with a letter inside an item is no nested item: the
      // CLI draws it at the item's text and wraps it there.
      {"  1. Install the tools:\n     a. " + words_wide(193, 'w') + "\n     number order.\n" +
           "     b. Check the version.",
       "  1. Install the tools:\n     a. " + words_wide(193, 'w') + " number order.\n" +
           "     b. Check the version."},
      {"  - Top.\n    c. " + words_wide(194, 'w') + "\n    " + words_wide(196, 'x') +
           "\n    find note.\n  - Done.",
       "  - Top.\n    c. " + words_wide(194, 'w') + " " + words_wide(196, 'x') +
           " find note.\n  - Done."},
      // A word that only looks like a mark, inside an item: its line goes on.
      {"  - Top.\n    vs. " + words_wide(192, 'w') + "\n    more words",
       "  - Top.\n    vs. " + words_wide(192, 'w') + " more words"},
      // At the block's indent a word and a period are no letter mark.
      {"  done. " + words_wide(192, 'w') + "\n  more words",
       "  done. " + words_wide(192, 'w') + " more words"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(join_wrapped_lines(in), want) << in;
}

// The screen's text of rows written as the CLI writes them, pens and all:
// rows joined by "\n", each from the screen's left edge.
std::string screen_of(std::string_view rows) {
  std::string bytes;
  for (std::size_t at = 0, end = 0; end != std::string_view::npos; at = end + 1) {
    end = rows.find('\n', at);
    bytes.append(rows.substr(at, end - at));
    if (end != std::string_view::npos) bytes += "\r\n";
  }
  pty::Screen screen;
  screen.feed(bytes);
  return screen.text();
}

std::string in_pen(std::string_view sgr, std::string_view text) {
  return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

// Rows at the block's indent under a row that the next word did not fit on,
// told by their pens: a line of code that starts like a list item wraps
// there in the colour it was drawn in; a block right under a list item
// starts there in a pen of its own (code's colour, a heading's bold), or in
// the default pen the item's text was drawn in.
TEST(ScreenRead, JoinRowsAtTheBlocksIndentByTheirPens) {
  const std::string steps = "step001 step002 step003 step004 step005 step006 step007 step008 " +
                            words_wide(123, 's');  // 186 columns
  const std::string sums = words_wide(189, 'v') + " +";
  const std::string item = words_wide(193, 'w');  // 198 columns after "  1. "
  const std::pair<std::string, std::string> cases[] = {
      // Code lines that start like a list item (YAML, a diff).
      {"      " + in_pen("36", "steps:") + "\n    - " + in_pen("36", "run: ") +
           in_pen("31", steps) + "\n  " + in_pen("31", "step024 step025") + "\n        - " +
           in_pen("36", "name: ") + in_pen("31", "done"),
       "      steps:\n    - run: " + steps + " step024 step025\n        - name: done"},
      {"\n  " + in_pen("31", "-    " + sums) + "\n  " + in_pen("31", "value_18 + value_21") +
           "\n  " + in_pen("32", "+    return total"),
       "\n  -    " + sums + " value_18 + value_21\n  +    return total"},
      // A code block in the default pen, a plain code block, a heading.
      {"  1. " + item + "\n  npm install\n  2. Run it.",
       "  1. " + item + "\n  npm install\n  2. Run it."},
      {"  - " + item + "ww\n  " + in_pen("38;5;153", "make all"), "  - " + item + "ww\n  make all"},
      {"  2. " + item + "\n  " + in_pen("1", "Next steps"), "  2. " + item + "\n  Next steps"},
      // An item whose text ends in a colour, the block under it in another.
      {"  1. " + words_wide(185, 'w') + " " + in_pen("31", "`fn_a`") + "\n  " +
           in_pen("38;5;153", "make all"),
       "  1. " + words_wide(185, 'w') + " `fn_a`\n  make all"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(join_wrapped_lines(screen_of(in)), want) << in;
}

// The examples of the screen vocabulary, one behaviour per row.
TEST(ScreenRead, BusyAndCooldownExamples) {
  struct Case {
    const char* screen;
    bool busy;
    uint64_t cooldowns;
  };
  const Case cases[] = {
      {"● Working on it\n✻ Cogitating… (esc to interrupt)", true, 0},
      {"* Thinking…", true, 0},
      {"Pondering… more", true, 0},
      {"● Done\n✻ Cogitated for 12s", false, 1},
      {"✻ Cogitated for 2m 5s", false, 1},
      // The model's rows, in their block, say what they like: the spinner
      // and the end line stand at the left edge.
      {"   ❋ Baked for 3s", false, 0},
      {"● Mulling… it over took a while, but the answer is 42.", false, 0},
      {"● Here:\n  Thinking… that is the hard part.\n  · Dotted… for 3 people", false, 0},
      {"● Here:\n\n  ✻ Cooked for 5s · done 1:02 PM\n\n  More.", false, 0},
      {"● Here:\n  some text Pondering… more\n✶ Mulling… (3s · ↓ 10 tokens)", true, 0},
      {"● Here:\n  ✻ Cooked for 5s · done 1:02 PM\n\n✻ Worked for 2s · done 1:02 PM", false, 1},
      {"✻ Cogitated", false, 0},
      // The CLI of today: other verbs and glyphs, the "done" tail.
      {"✻ Churned for 9s · done 1:50 PM", false, 1},
      {"✻ Sautéed for 3s · done 2:01 PM", false, 1},
      {"✢ Deciphering…", true, 0},
      {"✽ Perambulating… (5s · ↓ 52 tokens)", true, 0},
      {"✶ Noodling…", true, 0},
      // A present participle with a duration is a spinner, never a cooldown.
      {"✻ Cogitating for 12s", true, 0},
      {"✻ Sprouting for 12s", false, 0},
      // The footer's phrase counts below the input box only.
      {"● Say esc to interrupt\n────────────\n❯ \n────────────\n  "
       "⏵⏵ "
       "bypass "
       "permissions "
       "on",
       false, 0},
      {"● Hi\n────────────\n❯ \n────────────\n  "
       "⏵⏵ "
       "bypass "
       "permissions "
       "on "
       "· "
       "esc "
       "to "
       "interrupt",
       true, 0},
      // A plain answer with a glyph but no spinner word stays idle.
      {"● The answer is 42.", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_is_busy(c.screen), c.busy) << c.screen;
    EXPECT_EQ(count_cooldown_lines(c.screen), c.cooldowns) << c.screen;
  }
}

TEST(ScreenRead, IdleFooterCountsBelowTheInputBoxOnly) {
  const std::string rule = "────────────";
  const std::pair<std::string, bool> cases[] = {
      {"● Hi\n" + rule + "\n❯ \n" + rule + "\n  ? for shortcuts", true},
      // The answer quotes the footer while the box still holds text.
      {"● Type ? for shortcuts\n" + rule + "\n❯ half typed\n" + rule + "\n  ⏵⏵ bypass", false},
      // No box on the screen: the phrase counts anywhere (the older CLI).
      {"● Hi\n\n> \n  ? for shortcuts", true},
      // A box quoted in the answer, in the model's block, is no box: the
      // CLI's own, below it, still holds text.
      {"● Its screen:\n  " + rule + "\n  ❯\n  " + rule + "\n    ? for shortcuts\n" + rule +
           "\n❯ half typed\n" + rule + "\n  ⏵⏵ bypass",
       false},
  };
  for (const auto& [screen, idle] : cases) EXPECT_EQ(screen_is_idle(screen), idle) << screen;
  // The conversation ends at the CLI's own box and the notices right above
  // it; a box quoted in the answer is the answer's.
  const std::string quoted = "● Its screen:\n  " + rule + "\n  ❯\n  " + rule + "\n  Then.";
  const std::string notice = std::string(180, ' ') + "◐ medium · /effort";
  EXPECT_EQ(conversation_area(quoted + "\n" + notice + "\n" + rule + "\n❯ \n" + rule + "\n  ? x"),
            quoted + "\n");
  EXPECT_EQ(conversation_area(quoted), quoted);
}

TEST(ScreenRead, ModelExamples) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Sonnet 4 · Claude Max", "sonnet"},
      {"Claude Max\nclaude max opus", std::nullopt},
      {"Haiku · Claude Max\nOpus · Claude Max", "haiku"},
      {"▝▜██████▀  Sonnet 5.5 · Claude API", "sonnet"},
      {"  Haiku 4.5 · Some Future Plan", "haiku"},
      // Text that merely names a family is no model row.
      {"● I like Opus 5 · a lot", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(detect_model_from_screen(s), want) << s;
}

TEST(ScreenRead, MarkerExamples) {
  EXPECT_EQ(count_block_markers("⏺ one"), 1u);
  EXPECT_EQ(count_block_markers("text ⏺"), 0u);
  EXPECT_EQ(count_block_markers("⏺ a\n● b\n• c"), 3u);
}

TEST(ScreenRead, StripChromeExamples) {
  const std::pair<const char*, const char*> cases[] = {
      // Rows below the input box are the footer; above it, the footer's
      // phrases are answer text.
      {"The answer.\n────────────\n❯ \n────────────\n  ? for shortcuts", "The answer."},
      {"Type ? for shortcuts.\nPress esc to interrupt.",
       "Type ? for shortcuts.\nPress esc to interrupt."},
      {"> echoed prompt\nkept", "kept"},
      {"────────\nkept", "kept"},
      {"──\nkept", "──\nkept"},
      {"Read file (ctrl+o to expand) now", "Read file  now"},
      {"  ⎿  Tip: ask for a plan\nkept", "kept"},
      {"kept\n✻ Churned for 9s · done 1:50 PM", "kept"},
      // The footers and warnings of the CLI of today.
      {"kept\n  ⏵⏵ bypass permissions on (shift+tab to cycle) · ← for agents", "kept"},
      {"⚠ Deny rule MultiEdit matches no tool · check for typos\nkept", "kept"},
      {"  Ran 1 shell command\nkept", "kept"},
      {"  Ran 3 shell commands (ctrl+o to expand)\nkept", "kept"},
      {"Calling bw…\n  Called bw\nkept", "kept"},
      {"Calling the tool.", "Calling the tool."},
      {"[Pasted text #2 +40 lines]\nkept", "kept"},
      {"kept\n●", "kept"},
      // The logo's rows go; a quote's rows, drawn with a bar, stay.
      {" ▐▛███▜▌   Claude Code v2.1.328\n▝▜█████▛▘  Sonnet 5.5 · Claude API\nkept", "kept"},
      {"kept\n▎ a quoted line\n▎ ▐▛ no quote", "kept\n▎ a quoted line"},
      // The model's rows, on a bullet's row or indented under it, keep
      // what the logo, the CLI's warnings and its spinner's line hold.
      {"● ▁▂▃▅▇█ peak\n  ████████░░ 80%", "● ▁▂▃▅▇█ peak\n  ████████░░ 80%"},
      {"● ⚠️ Careful.\n  ⚠ Careful too.\n  ✨ New for everyone…",
       "● ⚠️ Careful.\n  ⚠ Careful too.\n  ✨ New for everyone…"},
      {"● kept\n✶ Beboppin'… (1s · ↓ 5 tokens)", "● kept"},
      // The echo of a submitted prompt with its continuation rows and fold.
      {"❯ first row of a prompt\n  second row\n  ──── (~9 KB hidden) ────\n  last row\n\n● kept",
       "● kept"},
      // The empty input box (a no-break space after the mark) between rulers.
      {"kept\n────────────\n❯\u00a0\n────────────", "kept"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_tui_chrome(in), want) << in;
}

// Each of the CLI's own lines goes where the CLI draws it, in its pen: at
// the left edge, under the echo, in a notice's or a call's block, in its
// grey under a block, right-aligned right above the input box. The same
// words or shapes in a block of the model's, on its bullet's row or
// indented under it, are its text.
TEST(ScreenRead, TheModelsRowsStayWhateverTheySay) {
  const std::string pad(180, ' ');
  const std::string cli(1, kCliRow);
  const std::string wide_ruler = times("─", 200);
  const std::string box =
      "\n────────────\n❯ \n────────────\n  "
      "⏵⏵ "
      "bypass "
      "permissions "
      "on";
  const std::pair<std::string, std::string> cases[] = {
      // The input box and the echo; a REPL and a prompt in the model's code.
      {"❯ cargo build\n\n● Run:\n\n  ❯ cargo build\n  > 1 + 1\n  2" + box,
       "● Run:\n\n  ❯ cargo build\n  > 1 + 1\n  2"},
      {"> 1 + 1\n● ok", "● ok"},
      // The CLI's result line under the echo; the model's row that starts so.
      {"❯ /model opus\n  ⎿  Set model to Opus 5.5\n\n● ⎿ marks a result.\n  ⎿  under it",
       "● ⎿ marks a result.\n  ⎿  under it"},
      // The box's rulers; a docstring's underline and a line of box rules.
      {"● Parameters\n  ----------\n  ──────────\n  ==========" + box,
       "● Parameters\n  ----------\n  ──────────\n  =========="},
      // The box the CLI draws from the left edge; one quoted in the
      // model's block, with the footer's words under it.
      {"● Its screen:\n\n  " + times("─", 40) + "\n  ❯\n  " + times("─", 40) +
           "\n  ? for shortcuts\n\n  Then it ran.\n" + wide_ruler + "\n❯ \n" + wide_ruler +
           "\n  ? for shortcuts",
       "● Its screen:\n\n  " + times("─", 40) + "\n  ❯\n  " + times("─", 40) +
           "\n  ? for shortcuts\n\n  Then it ran."},
      // A right-aligned notice right above the box; the model's paragraph
      // naming the same, and its code row right-aligned to the same column.
      {"● Type /effort high, or /model to change the model.\n" + pad + "◐ medium · /effort" + box,
       "● Type /effort high, or /model to change the model."},
      {"● Page:\n" + std::string(187, ' ') + "Page 3 of 7\n\n  Done.\n" + pad +
           "◐ medium · /effort" + box,
       "● Page:\n" + std::string(187, ' ') + "Page 3 of 7\n\n  Done."},
      {"Using Sonnet 5.5 · /model to change\n● Using it · /model to change",
       "● Using it · /model to change"},
      // A call's lines; the model's log lines.
      {"Calling bw…\n  Called bw\n\n● Log:\n\n  Calling home\n  Input: {\"id\": 7}\n  Called twice",
       "● Log:\n\n  Calling home\n  Input: {\"id\": 7}\n  Called twice"},
      // Its line for the daemon's tools and its shell summary, in its grey
      // under the model's block or under the echo, and a call's block; the
      // same words in the model's pen.
      {"● Calling the tool.\n\n" + cli + " Called bw\n\n● Done.",
       "● Calling the tool.\n\n\n● Done."},
      {"❯ q\n\n" + cli + " Called bw\n\n● Done.", "● Done."},
      {"● Let me check.\n\n" + cli + " Ran 1 shell command\n\n● Done.",
       "● Let me check.\n\n\n● Done."},
      {"● Calling the tool.\n\n  Called bw\n\n● Done.",
       "● Calling the tool.\n\n  Called bw\n\n● Done."},
      {"◍ Calling bw…\n\n● Calling bw… as asked.", "● Calling bw… as asked."},
      {"❯ q\n\n  Ran 1 shell command\n\n● Log:\n  Ran 3 shell commands",
       "● Log:\n  Ran 3 shell commands"},
      // Its summary of a call that failed and its error under a block, which
      // start in its grey; the same rows in the model's pen.
      {"● Let me check.\n\n" + cli + " Ran 1 shell command · 1 failed\n\n● It failed.",
       "● Let me check.\n\n\n● It failed."},
      {"● Let me note it.\n" + cli + " ⎿  Error: No such tool available: TodoWrite.\n\n● Noted.",
       "● Let me note it.\n\n● Noted."},
      {"● Log:\n  Ran 1 shell command · 1 failed\n  ⎿  Error: No such tool available",
       "● Log:\n  Ran 1 shell command · 1 failed\n  ⎿  Error: No such tool available"},
      // A call the CLI draws, its bullet blinked off or not; a block of the
      // model's that opens like one.
      {"◍ Bash(npm test)\n  ⎿  3 passed\n\n● Read(config.json) shows the file.\n  ⎿ marks it.",
       "● Read(config.json) shows the file.\n  ⎿ marks it."},
      // A bullet at a row's end: the CLI's call running; a legend of the model's.
      {"Calling bw… ●\n● Done ●\n  Legend ⏺",
       "Calling bw…\n● Done ●\n  Legend ⏺"},
      // The spinner's tail at the left edge; the model's sentences in
      // parentheses.
      {"● Note:\n\n  (This costs about 500 tokens.)\n  (↑ see above)\n(8s · ↓ 1 tokens)",
       "● Note:\n\n  (This costs about 500 tokens.)\n  (↑ see above)"},
      // What the CLI's rows say of folding is cut out of them only.
      {"Read file (ctrl+o to expand) now\n● Press (ctrl+o to expand) and  it shows the rest",
       "Read file  now\n● Press (ctrl+o to expand) and  it shows the rest"},
      // A fold, a placeholder and the footer's words in the model's rows.
      {"● Folded:\n  ──── (~9 KB hidden) ────\n  [Pasted text #1]\n  ⏵⏵ "
       "bypass "
       "permissions "
       "on",
       "● Folded:\n  ──── (~9 KB hidden) ────\n  [Pasted text #1]\n  ⏵⏵ "
       "bypass "
       "permissions "
       "on"},
      // The box's hint and a bullet alone; the model's rows that hold them.
      {"paste again to expand\n●\n● Then:\n  paste again to expand\n  ●",
       "● Then:\n  paste again to expand\n  ●"},
      // A notice's block keeps its chrome rules; the model's next block is
      // its text again.
      {"◌ Retried\n  ⎿  once\n● ⎿ kept", "◌ Retried\n● ⎿ kept"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_tui_chrome(in), want) << in;
}

TEST(ScreenRead, TailOnCharBoundary) {
  EXPECT_EQ(tail_on_char_boundary("aé", 1), "é");
  EXPECT_EQ(tail_on_char_boundary("abc", 10), "abc");
  EXPECT_EQ(tail_on_char_boundary("abc", 2), "bc");
  auto [tail, any] = screen_tail_with_markers(std::string(5000, 'x') + "●");
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_TRUE(any);
  EXPECT_FALSE(screen_tail_with_markers("plain").second);
}

TEST(ScreenRead, LatestTurnTextExamples) {
  EXPECT_EQ(latest_turn_text("A\n✻ Cogitated for 1s\nB\n✻ Cogitated for 2s\nC"), "B");
  EXPECT_EQ(latest_turn_text("✻ Cogitated for 1s\nB"), "");
  EXPECT_EQ(latest_turn_text("A\n\nB\n────────\n❯ \n────────\n? for shortcuts"), "A\n\nB");
  EXPECT_EQ(latest_turn_text(""), "");
}

TEST(ScreenRead, AnswerStartOccurrences) {
  std::string para(50, 'p');
  for (std::size_t i = 0; i < para.size(); i += 7) para[i] = 'q';
  EXPECT_EQ(count_answer_start_occurrences(para + "\n" + para), 2u);
  EXPECT_EQ(count_answer_start_occurrences("short"), 1u);
  EXPECT_EQ(count_answer_start_occurrences(""), 0u);
}

TEST(ScreenRead, DigestWritesTheSixFailureFields) {
  JobStatusStore store;
  std::string s = fixture_screen("turn-done-second.txt");
  screen_digest(store, {1, 1}, "missing", s);
  EXPECT_EQ(store.size(), 0u);

  store.insert("call", "sess");
  screen_digest(store, {1, 1}, "call", s);
  auto job = store.get("call");
  ASSERT_TRUE(job && job->diagnostic);
  FailureSnapshot want = failure_snapshot({1, 1}, s);
  CallDiagnostic d;
  d.failure_pane_tail = want.pane_tail;
  d.failure_pane_tail_hash = want.pane_tail_hash;
  d.failure_thinking = false;
  d.failure_has_permission_prompt = false;
  d.failure_block_marker_count_delta = 1;
  d.failure_cooldown_count_delta = 1;
  EXPECT_EQ(*job->diagnostic, d);
  EXPECT_EQ(want.pane_tail, strip_tui_chrome(s));
  // The screen's marks go back to what the CLI drew there.
  EXPECT_EQ(failure_snapshot(
                {}, "◌ Usage limit reached\n" + std::string(1, kCliRow) + " ⎿  Read a.png\n● Said.")
                .pane_tail,
            "● Usage limit reached\n● Said.");
  // SHA-256 of the tail, first 8 bytes in lower-case hex.
  EXPECT_EQ(failure_snapshot({}, "").pane_tail_hash, "e3b0c44298fc1c14");
  // Fewer markers than at the start: a negative delta.
  EXPECT_EQ(failure_snapshot({5, 0}, s).block_marker_count_delta, -3);
}

TEST(ScreenPattern, MatchesAreUnicodeAwareAndSafeOnBrokenText) {
  ScreenPattern word("\\w+");
  auto all = word.find_all("héllo wörld");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), std::string_view("héllo").size());
  // Invalid UTF-8 never matches and never faults.
  EXPECT_EQ(word.find_all("\xff\xfe").size(), 0u);
  EXPECT_EQ(block_marker_re().find_all("● a\n\xff● b").size(), 1u);
  auto groups = tool_call_line_re().match_at("Read(a (b) c)\nx)");
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[1].size(), 4u);
  EXPECT_EQ((*groups)[2].size(), std::string_view("a (b) c").size());
}

// The echo of a submitted prompt as the real CLI draws it (rows seen on
// 2.1.328), told apart from other prompts' echoes by its letters and digits.
TEST(PromptEcho, TheLatestEchoShowsThePastedPrompt) {
  const std::string done = "\n● The answer is 42.\n\n✻ Crunched for 0s · done 7:40 AM\n";
  const std::string long_done = fixture_screen("long-paste-done.txt");
  const std::string folded(conversation_area(long_done));
  // A list line of a prompt that the CLI wrapped in the echo's colour: its
  // row ends in kColourGoesOn, which is no letter of the prompt's.
  const std::string listed = "- " + words_wide(196, 'e');
  // The model's bullet in the echo's colour, as the CLI draws it.
  const std::string coloured =
      screen_of("\x1b[38;5;247m❯ \x1b[38;5;231mIntro line\n  " + listed +
                "\n  tail words\x1b[39m\n\x1b[38;5;231m●\x1b[39m" + done.substr(4));
  struct Case {
    const char* name;
    std::string pasted;
    std::string area;
    bool shows;
  };
  const Case cases[] = {
      {"blank lines, an indented line and a tab",
       "First line of a prompt\n\nThird line after a blank\n    indented line\nlast\tline with a "
       "tab",
       "❯ First line of a prompt\n\n  Third line after a blank\n      indented line\n"
       "  last    line with a tab\n" +
           done,
       true},
      {"emoji sequences cut and a zero-width space dropped",
       "Grüße 😀 👍🏽 👨‍👩‍👧 你好 a\u200bb end",
       "❯ Grüße 😀 👍 👨‍ 你好 ab end\n" + done, true},
      {"escapes the CLI keeps or drops", "Summarise \\@/tmp/x please",
       "❯ Summarise @/tmp/x please\n" + done, true},
      {"another prompt", "What is the answer?", "❯ What was the question?\n" + done, false},
      {"a prompt that only begins the same", "First line", "❯ First line of a prompt\n" + done,
       false},
      {"folded: start and end shown", test::long_paste_prompt(), folded, true},
      {"folded: the same start, another end", test::long_paste_prompt("and then something else?"),
       folded, false},
      // The CLI's line under it starts in its grey (kCliRow); the prompt's
      // rows, whatever they start with, are the echo's.
      {"a result row below is not the echo's", "/model opus",
       "❯ /model opus\n\x1d ⎿  Set model to Opus 5.5 and saved as your default for new sessions\n",
       true},
      {"a prompt that quotes the CLI's call lines",
       "It drew:\n\n● Read(config.json)\n  ⎿  Read 12 lines (ctrl+o to expand)\n\nExplain.",
       "❯ It drew:\n\n  ● Read(config.json)\n    ⎿  Read 12 lines (ctrl+o to expand)\n\n  "
       "Explain.\n" +
           done,
       true},
      {"prompt rows that start as the CLI's rows do",
       "first line\n⎿ second line\n❯ third\n" + times("─", 40) +
           "\n✻ Baked for 1s\n· Thinking…\nlast",
       "❯ first line\n  ⎿ second line\n  ❯ third\n  " + times("─", 40) +
           "\n  ✻ Baked for 1s\n  · Thinking…\n  last\n" + done,
       true},
      {"a prompt ending in a result mark, the CLI's failure line under it", "Explain\n⎿",
       "❯ Explain\n  ⎿\n\x1d ⎿  Prompt is too long\n", true},
      {"a row of it ending in kColourGoesOn", "Intro line\n" + listed + " tail words", coloured,
       true},
      // A line of the prompt indented deep, its first row ending in column
      // 198 where the CLI's notices end: a row of the echo like another.
      {"a deep line", "Code:\n" + std::string(20, ' ') + words_wide(176, 'd') + " tail",
       "❯ Code:\n" + std::string(22, ' ') + words_wide(176, 'd') + "\n  tail\n" + done, true},
      // The CLI's line for a call in its grey right under the echo (the
      // model called the tool first) is none of the echo's rows.
      {"the CLI's grey line under it", "What is the weather?",
       "❯ What is the weather?\n\n\x1d Called bw\n" + done, true},
      // A box quoted in the model's block opens no echo: the latest is the
      // prompt's.
      {"a quoted box in the answer", "Show it",
       "❯ Show it\n\n● Its box:\n\n  " + times("─", 40) + "\n  ❯\n  " + times("─", 40) +
           "\n    ? for shortcuts\n",
       true},
  };
  for (const auto& c : cases) {
    const auto echoes = prompt_echoes(c.area);
    ASSERT_FALSE(echoes.empty()) << c.name;
    EXPECT_EQ(echo_shows(echoes.back(), echo_key(c.pasted)), c.shows) << c.name;
    // The echo ends where the CLI's answer or result row begins.
    const auto rest = utf8::trim_start(std::string_view(c.area).substr(echoes.back().end));
    EXPECT_TRUE(rest.starts_with("●") || rest.starts_with("⎿") || is_cli_row(rest))
        << c.name << ": " << rest;
  }
  ASSERT_NE(coloured.find(kColourGoesOn), std::string::npos) << coloured;
  EXPECT_EQ(strip_tui_chrome(coloured), "● The answer is 42.");
  // Every echo of a screen of several turns, in order.
  const std::string turns = fixture_screen("several-turns-done.txt");
  const auto several = prompt_echoes(conversation_area(turns));
  ASSERT_EQ(several.size(), 5u);
  EXPECT_TRUE(echo_shows(several[2], echo_key("Question 3: what is the answer?")));
}

// A prompt taller than the screen: its first row has left the top, its last
// rows are still there (seen with 60 and 120 lines).
TEST(PromptEcho, EndOfATallEchoAtTheTop) {
  std::string prompt;
  for (int i = 0; i < 60; ++i) prompt += "short line " + std::to_string(i) + "\n";
  prompt += "END";
  std::string top;
  for (int i = 20; i < 60; ++i) top += "  short line " + std::to_string(i) + "\n";
  top += "  END\n";
  const std::string area = top + "\n● The answer is 42.\n\n✻ Baked for 0s · done 7:40 AM\n";
  struct Case {
    const char* name;
    std::string area;
    std::string pasted;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"its end", area, prompt, top.size() - 1},
      {"another prompt's end", area, "something else\nEND and more", std::nullopt},
      {"an answer block at the top", "● The answer is 42.\n  more of it\n", prompt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(echo_tail_at_top(c.area, echo_key(c.pasted)), c.end) << c.name;
  }
}

}  // namespace
}  // namespace wm
