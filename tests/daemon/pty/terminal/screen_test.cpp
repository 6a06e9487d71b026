// The session screen: the emulator's text rules and chunked feeding of the
// sessions recorded from the real CLI.
#include "daemon/pty/terminal/screen.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/pty/reading/accumulator.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

std::string render(std::string_view bytes) {
  Screen s;
  s.feed(bytes);
  return s.text();
}

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct TextCase {
  const char* name;
  std::string bytes;
  std::string text;
};

template <std::size_t N>
void expect_texts(const TextCase (&cases)[N]) {
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.bytes), c.text) << c.name;
    // Byte by byte: wraps, wide characters and emoji are seen across
    // separate feeds too.
    Screen bytewise;
    for (char ch : c.bytes) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.text(), c.text) << c.name << " (byte by byte)";
  }
}

TEST(Screen, TextRules) {
  const TextCase cases[] = {
      {"nothing written", "", ""},
      {"plain line", "hello", "hello"},
      {"gap before later text reads as spaces", "\x1b[1;1Hab\x1b[1;11Hcd", "ab        cd"},
      {"written trailing spaces stay", "ab   ", "ab   "},
      {"empty rows between lines stay, bottom ones go", "a\r\n\r\n\r\nb\r\n\r\n", "a\n\n\nb"},
      {"text lower down keeps the empty rows above", "\x1b[3;1Hx", "\n\nx"},
      {"long line wrapped by the terminal reads as one", rep("x", 250), rep("x", 250)},
      {"full row then CR LF is no wrap", rep("x", 200) + "\r\ny", rep("x", 200) + "\ny"},
      {"empty row after a wrapped row supplies its line feed", rep("x", 201) + "\x1b[2K\x1b[3;1Hz",
       rep("x", 200) + "\n\nz"},
      {"erasing to the end of a wrapped row unwraps it", rep("x", 201) + "\x1b[1;101H\x1b[K",
       rep("x", 100) + "\nx"},
      {"wrap at the bottom row scrolls and still joins", "\x1b[50;1H" + rep("a", 200) + "bc",
       "\n" + std::string(47, '\n') + rep("a", 200) + "bc"},
      {"wide characters", "日本 ok", "日本 ok"},
      {"wide character that does not fit wraps the row", rep("a", 199) + "日",
       rep("a", 199) + "日"},
      {"overwriting half a wide character erases it", "日本\x1b[1;2Hx", " x本"},
      {"combining characters stay with their base", "e\xcc\x81t\xc3\xa9", "e\xcc\x81t\xc3\xa9"},
      {"invalid UTF-8 reads as U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"alternate screen shows while active", "main\x1b[?1049h\x1b[Halt", "alt"},
      {"leaving the alternate screen shows the main one again",
       "main\x1b[?1049h\x1b[Halt\x1b[?1049l", "main"},
      {"queries get no answer and leave no trace",
       "a\x1b[6n\x1b[c\x1b]11;?\x07"
       "b",
       "ab"},
      {"scrolled-off rows are gone", rep("line\r\n", 60) + "end", rep("line\n", 49) + "end"},
      {"scroll region keeps the rows outside it",
       "top\x1b[2;3r\x1b[2;1Hr2\r\nr3\r\nr4\x1b[r\x1b[4;1Hbottom", "top\nr3\nr4\nbottom"},
      {"cursor moves and erase in line", "abcdef\x1b[1;3H\x1b[K", "ab"},
      {"erase display clears everything", "abc\r\ndef\x1b[2J", ""},
  };
  expect_texts(cases);
}

// A row ends in kColourGoesOn only where the readers need the pens: it
// starts a line that would wrap right of the block's indent (a list item,
// or code that looks like one), the row under it stands at the block's
// indent, its first word would not have fitted behind the row, and both
// sides of the junction share a pen of a colour.
TEST(Screen, MarksAColourGoingOnAtTheBlocksIndent) {
  const std::string mark(1, kColourGoesOn);
  const std::string red = "\x1b[31m", green = "\x1b[32m", plain = "\x1b[0m";
  const std::string full = rep("v", 193);  // "  - " and these end in column 197
  const TextCase cases[] = {
      {"a line of code wrapped in its colour", "  - " + red + full + "\r\n  value_18",
       "  - " + full + mark + "\n  value_18"},
      {"the next word would have fitted", "  - " + red + rep("v", 180) + "\r\n  value_18",
       "  - " + rep("v", 180) + "\n  value_18"},
      {"the default pen", "  - " + full + "\r\n  value_18", "  - " + full + "\n  value_18"},
      {"two colours", "  - " + red + full + green + "\r\n  value_18",
       "  - " + full + "\n  value_18"},
      {"the row under stands right of the block's indent", "  - " + red + full + "\r\n    value_18",
       "  - " + full + "\n    value_18"},
      {"prose at the block's indent needs no pen to wrap there",
       "  " + red + rep("v", 195) + "\r\n  value_18", "  " + rep("v", 195) + "\n  value_18"},
      {"a blank row between", "  - " + red + full + "\r\n\r\n  value_18" + plain,
       "  - " + full + "\n\n  value_18"},
  };
  expect_texts(cases);
}

// Each character in the cells the CLI gives it, as the CLI (2.1.328) writes
// them: an emoji of one code point as it is, taking two columns whatever
// the terminal's tables say; one of several code points (or one that U+FE0F
// makes an emoji) over a space written in its second column, then a
// carriage return and the column after it; a word of Devanagari or Thai
// over the spaces of its columns.
TEST(Screen, EachCharacterInTheCellsTheCliGivesIt) {
  const TextCase cases[] = {
      {"wide emoji written as it is", "A\x1b[3G✅\x1b[6Gok", "A ✅ ok"},
      {"emoji of a later Unicode, a period right after it", "🧪.\x1b[5GRead", "🧪. Read"},
      {"a base that U+FE0F makes an emoji", "-\x1b[4G \x1b[3G⚠️\r\x1b[6GThree",
       "- ⚠️ Three"},
      {"family joined by U+200D", "Family\x1b[9G \x1b[8G👨‍👩‍👧\r\x1b[10G and",
       "Family 👨‍👩‍👧 and"},
      {"skin tone", "\x1b[2G \x1b[1G👍🏽\r\x1b[3G ok", "👍🏽 ok"},
      {"flag", "\x1b[2G \x1b[1G🇩🇪\r\x1b[3G ok", "🇩🇪 ok"},
      {"keycap", "\x1b[2G \x1b[1G1️⃣\r\x1b[3G ok", "1️⃣ ok"},
      {"flag of tags", "\x1b[2G \x1b[1G🏴󠁧󠁢󠁳󠁣󠁴󠁿\r\x1b[3G ok",
       "🏴󠁧󠁢󠁳󠁣󠁴󠁿 ok"},
      {"Devanagari", "\x1b[1G     \x1b[1Gहिन्दी\r\x1b[7Gok", "हिन्दी ok"},
      {"Thai", "\x1b[1G  \x1b[1Gน้ำ\r\x1b[4Gok", "น้ำ ok"},
      // Text right after a cell that grew: the terminal moved on with it.
      {"text right after an emoji of two code points", "⚠️x ❤️y", "⚠️x ❤️y"},
      {"combining accent", "e\u0301x", "e\u0301x"},
      {"a mark with no character before it has nowhere to go", "a\x1b[5G\u0301b", "a   b"},
      {"private-use and plane-3 characters", "\U000F0000\U00030000\U0010FFFDz",
       "\U000F0000\U00030000\U0010FFFDz"},
      {"text of a title and of a hyperlink is no glyph",
       "\x1b]0;✳ Claude Code\x07"
       "ab\x1b]8;;https://example.com/é\x07link\x1b]8;;\x07",
       "ablink"},
      {"thousands of characters at once", rep("é", 4500), rep("é", 4500)},
  };
  expect_texts(cases);
}

// Emoji newer than utf8proc's data, as the CLI (2.1.328) draws them: those
// it gives two columns (Unicode 16 and 17) over a space written in their
// second column, then a carriage return and the column after them; the
// reserved U+1FC00 and U+1FADD in one column, as they are. The screen lays
// each out in the columns the CLI gave it, and the widths (the readers')
// learn from it to count the same. Whole and byte by byte.
TEST(Screen, NewEmojiTakeTheColumnsTheCliGivesThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    std::string character;  // what display_width counts after
    std::size_t width;
  };
  const Case cases[] = {
      {"Unicode 16 in a paragraph",
       "New\x1b[5Gemoji:\x1b[13G \x1b[12G🫩\r\x1b[16G \x1b[15G🫆\r\x1b[18Gand",
       "New emoji: 🫩 🫆 and", "🫆", 2},
      {"Unicode 17 starting a list item", "\x1b[3G-\x1b[6G \x1b[5G🫪\r\x1b[8Ga face",
       "  - 🫪 a face", "🫪", 2},
      {"Unicode 17 in a row's last two columns", "\x1b[197Gab\x1b[200G \x1b[199G🫍\r\nnext",
       rep(" ", 196) + "ab🫍\nnext", "🫍", 2},
      {"once learned, drawn as it is", "\x1b[2G \x1b[1G🫩\r\x1b[4Gok\r\n🫩x", "🫩 ok\n🫩x",
       "🫩", 2},
      {"reserved U+1FC00, one column", "a \U0001FC00 ok", "a \U0001FC00 ok", "\U0001FC00", 1},
      {"U+1FADD, one column", "x\U0001FADDy", "x\U0001FADDy", "\U0001FADD", 1},
      // As drawn, but its base alone is nothing learned.
      {"a cell of several code points", "\x1b[2G \x1b[1G\U0001FADD\uFE0F\r\x1b[4Gok",
       "\U0001FADD\uFE0F ok", "\U0001FADD", 1},
      // Only what utf8proc leaves unassigned in the emoji blocks is widened.
      {"a letter over a space in the next column", "\x1b[2G \x1b[1Gé\x1b[2Gx", "éx", "é", 1},
      {"an unassigned letter over a space in the next column", "\x1b[2G \x1b[1G\u0378\x1b[2Gx",
       "\u0378x", "\u0378", 1},
  };
  for (const auto& c : cases) {
    text::DrawnWide wide;
    Screen whole(kScreenRows, kScreenCols, wide);
    whole.feed(c.bytes);
    EXPECT_EQ(whole.text(), c.text) << c.name;
    EXPECT_EQ(text::display_width(c.character, wide), c.width) << c.name;

    text::DrawnWide wide_bytewise;
    Screen bytewise(kScreenRows, kScreenCols, wide_bytewise);
    for (char ch : c.bytes) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.text(), c.text) << c.name << " (byte by byte)";
    EXPECT_EQ(text::display_width(c.character, wide_bytewise), c.width)
        << c.name << " (byte by byte)";
  }
}

// An emoji drawn again and again in one place stays one cell.
TEST(Screen, EmojiRedrawnInPlaceStaysOneCell) {
  Screen s;
  for (int i = 0; i < 20000; ++i)
    s.feed("\x1b[1;1H👨‍👩‍👧\x1b[1;3H" + std::to_string(i % 10));
  EXPECT_EQ(s.text(), "👨‍👩‍👧9");
}

// Rows of a fixture screen compare with trailing ASCII spaces trimmed (the
// recorded screens were trimmed so).
std::string trim_rows(const std::string& text) {
  std::string out, row;
  auto flush = [&] {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row;
    row.clear();
  };
  for (char ch : text) {
    if (ch == '\n') {
      flush();
      out += '\n';
    } else {
      row += ch;
    }
  }
  flush();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct RawCase {
  const char* raw;
  const char* last_screen;  // the screen before the CLI left its alternate screen (if it did)
  // The rows there that the pens mark as the CLI's (the screens were
  // rendered without pens).
  std::vector<wm::test::PenMark> pens = {};
};

const std::string kCli(1, kCliRow);

// The rows of a text, without the blanks at their ends.
std::vector<std::string> rows_of(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  for (std::string row; std::getline(in, row);) {
    while (row.ends_with(' ')) row.pop_back();
    rows.push_back(std::move(row));
  }
  return rows;
}

// Where the CLI left its alternate screen at exit, else the stream's end.
std::size_t end_of_session(const std::string& raw) {
  auto leave = raw.rfind("\x1b[?1049l");
  return leave == std::string::npos ? raw.size() : leave;
}

const RawCase kRaws[] = {
    // The CLI's lines for the model switches, in its grey.
    {"session-main.raw", "turn-done-long-wrapped.txt", {{"  ⎿", kCli}}},
    {"session-max.raw", "long-paste-done.txt", {{"  ⎿", kCli}}},
    // A call running, its bullet blinked off, and the CLI's grey line under
    // it, above the dialog in the input box's place.
    {"session-perm.raw",
     "dialog-permission-default-mode.txt",
     {{"  Writing", kCallBullet}, {"  ⎿", kCli}}},
    // The CLI's line in its grey for a call of the daemon's tools.
    {"session-tools.raw", "tool-call-done.txt", {{"  Called bw", kCli}}},
    {"session-apierror.raw", "turn-after-api-error.txt", {{"● API Error:", kNoticeBullet}}},
};

std::string raw_fixture(const char* name) {
  return wm::test::read_fixture(std::string("cli-screens/") + name);
}

TEST(Screen, RecordedSessionsEndOnTheirRecordedScreens) {
  for (const auto& c : kRaws) {
    auto raw = raw_fixture(c.raw);
    auto leave = end_of_session(raw);
    auto expected = wm::test::with_pens(
        wm::test::read_fixture(std::string("cli-screens/") + c.last_screen), c.pens);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(trim_rows(render(std::string_view(raw).substr(0, leave))), expected) << c.raw;
    if (leave < raw.size()) {
      EXPECT_EQ(render(raw), "") << c.raw << ": main screen never written";
    }
  }
}

// Sessions whose upstream failed or whose CLI wrote notices of its own.
const char* const kFailRaws[] = {"session-fail401.raw",          "session-fail500.raw",
                                 "session-usage-limit.raw",      "session-prompt-too-long.raw",
                                 "session-credit-too-low.raw",   "session-stream-retried.raw",
                                 "session-refusal-continued.raw"};

// Feeding a stream in any chunks (cut inside UTF-8 sequences and escape
// sequences) gives the same screens as feeding it whole.
TEST(Screen, ChunkedFeedingMatchesWholeFeeding) {
  std::vector<const char*> names;
  for (const auto& c : kRaws) names.push_back(c.raw);
  names.insert(names.end(), std::begin(kFailRaws), std::end(kFailRaws));
  for (const char* name : names) {
    const RawCase c{name, nullptr};
    const auto raw = raw_fixture(c.raw);
    std::vector<std::size_t> checkpoints;
    for (int i = 1; i <= 8; ++i) checkpoints.push_back(raw.size() * i / 8);
    checkpoints.push_back(end_of_session(raw));
    std::sort(checkpoints.begin(), checkpoints.end());
    std::vector<std::string> whole, hints;
    for (auto k : checkpoints) {
      Screen at_once;
      at_once.feed(std::string_view(raw).substr(0, k));
      whole.push_back(at_once.text());
      hints.push_back(at_once.box_hint());
    }

    for (unsigned seed = 0; seed < 4; ++seed) {
      std::mt19937 rng(seed);
      auto chunk = [&]() -> std::size_t {
        if (seed == 0) return 1;  // byte by byte
        if (rng() % 2) return 1 + rng() % 8;
        return 1 + rng() % 9000;
      };
      Screen s;
      std::size_t at = 0;
      for (std::size_t i = 0; i < checkpoints.size(); ++i) {
        while (at < checkpoints[i]) {
          auto n = std::min(chunk(), checkpoints[i] - at);
          s.feed(std::string_view(raw).substr(at, n));
          at += n;
        }
        ASSERT_EQ(s.text(), whole[i]) << c.raw << " seed " << seed << " at byte " << at;
        ASSERT_EQ(s.box_hint(), hints[i]) << c.raw << " seed " << seed << " at byte " << at;
      }
    }
  }
}

// The CLI's placeholder in the input box (a reverse-video cursor cell over
// its first letter, the rest dim) is no typed text: the box reads empty.
TEST(Screen, BoxPlaceholderIsNotTypedText) {
  const std::string ruler = "────────────";
  const std::string top = "\x1b[1;1H" + ruler + "\r\n";
  const std::string bottom = "\r\n" + ruler;
  const auto box = [&](const std::string& row) { return ruler + "\n" + row + "\n" + ruler; };
  const std::string empty_box = box("❯\u00a0 ");
  struct Case {
    const char* name;
    std::string row;   // the box's row as drawn
    std::string hint;  // the placeholder read off it
    std::string text;  // the screen's text
  };
  const Case cases[] = {
      {"placeholder", "❯\u00a0\x1b[7mR\x1b[27m\x1b[2mesend it\x1b[22m", "Resend it", empty_box},
      {"dim in one sequence with a colour", "❯\u00a0\x1b[7mO\x1b[27m\x1b[38;5;246;2mnce fixed",
       "Once fixed", empty_box},
      {"empty box: a reverse blank", "❯\u00a0\x1b[7m \x1b[27m", "", empty_box},
      {"typed text, cursor after it", "❯\u00a0hello\x1b[7m \x1b[27m", "", box("❯\u00a0hello ")},
      {"typed text that is dim but has no cursor cell before it", "❯\u00a0\x1b[2mhello", "",
       box("❯\u00a0hello")},
      {"a colour index 2 is not dim", "❯\u00a0\x1b[7mR\x1b[27m\x1b[38;5;2mesend", "",
       box("❯\u00a0Resend")},
      {"a colour of 2, 2, 2 is not dim", "❯\u00a0\x1b[7mR\x1b[27m\x1b[48;2;2;2;2mesend", "",
       box("❯\u00a0Resend")},
      {"dim after a colour", "❯\u00a0\x1b[7mR\x1b[27m\x1b[38;5;246;2mesend", "Resend", empty_box},
      {"dim ended before the rest", "❯\u00a0\x1b[7mR\x1b[27m\x1b[2mes\x1b[22mend", "",
       box("❯\u00a0Resend")},
      {"a reset ends dim", "❯\u00a0\x1b[7mR\x1b[0m\x1b[2m\x1b[mesend", "", box("❯\u00a0Resend")},
      {"a private sequence is no SGR", "❯\u00a0\x1b[7mR\x1b[27m\x1b[>4;2mesend", "",
       box("❯\u00a0Resend")},
      {"not the box's row", "\x1b[7mR\x1b[27m\x1b[2mesend", "", box("Resend")},
      {"blanks skipped with a cursor move", "❯\u00a0\x1b[7mP\x1b[27m\x1b[2mlease\x1b[10GFAILX401",
       "Please FAILX401", empty_box},
      {"a written blank in another pen", "❯\u00a0\x1b[7mP\x1b[27m\x1b[2mlease\x1b[22m \x1b[2mnow",
       "Please now", empty_box},
      {"text after the skipped blanks is not dim",
       "❯\u00a0\x1b[7mP\x1b[27m\x1b[2mlease\x1b[10G\x1b[22mnow", "", box("❯\u00a0Please now")},
  };
  for (const auto& c : cases) {
    const std::string bytes = top + c.row + bottom;
    Screen whole;
    whole.feed(bytes);
    EXPECT_EQ(whole.box_hint(), c.hint) << c.name;
    EXPECT_EQ(whole.text(), c.text) << c.name;
    Screen bytewise;
    for (char ch : bytes) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.box_hint(), c.hint) << c.name << " (byte by byte)";
    EXPECT_EQ(bytewise.text(), c.text) << c.name << " (byte by byte)";
  }
}

// A block the CLI writes itself draws its bullet and text in one colour,
// neither the default nor the model's (the colour of the echoed prompt's
// text): the text shows its bullet as the notice bullet. The model's blocks
// keep theirs, whatever colours their text has.
TEST(Screen, NoticesAreToldByTheirPens) {
  const std::string echo =
      "\x1b[48;5;237m\x1b[38;5;246m❯ \x1b[38;5;231mhi there\x1b[39m\x1b[49m\r\n";
  const std::string true_echo =
      "\x1b[48;2;55;55;55m\x1b[38;2;153;153;153m❯ \x1b[38;2;255;255;255mhi "
      "there\x1b[39m\x1b[49m\r\n";
  const std::string ansi_echo = "\x1b[90m❯ \x1b[37mhi there\x1b[39m\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"the model's block", echo + "\x1b[38;5;231m●\x1b[3G\x1b[39mThe answer",
       "❯ hi there\n● The answer"},
      {"a grey notice", echo + "\x1b[38;5;246m●\x1b[3GUsage limit reached",
       "❯ hi there\n◌ Usage limit reached"},
      {"an amber failure line", echo + "\x1b[38;5;220m●\x1b[3GPlease run /login",
       "❯ hi there\n◌ Please run /login"},
      {"true colour",
       true_echo + "\x1b[38;2;255;193;7m●\x1b[3GStreaming ended\r\n" +
           "\x1b[38;2;255;255;255m●\x1b[3G\x1b[39mThe answer",
       "❯ hi there\n◌ Streaming ended\n● The answer"},
      {"colours given with colons",
       echo + "\x1b[38:5:246m●\x1b[3GLimit\r\n\x1b[38:2::255:193:7m●\x1b[3GRetried",
       "❯ hi there\n◌ Limit\n◌ Retried"},
      {"a drawn tool call: its text in the default colour",
       echo + "\x1b[38;5;246m●\x1b[3G\x1b[39mCalling bw…", "❯ hi there\n◍ Calling bw…"},
      {"the model's text in its bullet's colour", echo + "\x1b[38;5;231m●\x1b[3GThe answer",
       "❯ hi there\n● The answer"},
      {"the model's text starting in a colour of its own",
       echo + "\x1b[38;5;231m●\x1b[3G\x1b[38;5;153mcode\x1b[39m here", "❯ hi there\n● code here"},
      {"a theme of the terminal's own colours",
       ansi_echo + "\x1b[37m●\x1b[3G\x1b[39mThe answer\r\n\x1b[90m●\x1b[3GLimit reached",
       "❯ hi there\n● The answer\n◌ Limit reached"},
      // The model's bullet has the echo's colour; the CLI's summary of the
      // hooks it ran has its bullet and text in the default pen.
      {"bullet and text in the default colour", echo + "●\x1b[3GRan \x1b[1m1\x1b[22m stop hook",
       "❯ hi there\n◍ Ran 1 stop hook"},
      {"no echo on the screen: the notice by its own pens", "\x1b[38;5;246m●\x1b[3GLimit reached",
       "◌ Limit reached"},
      {"a bullet alone, its text not drawn yet", echo + "\x1b[38;5;246m●\x1b[39m", "❯ hi there\n◍"},
      {"a reset between bullet and text", echo + "\x1b[38;5;246m●\x1b[0m\x1b[3GThe answer",
       "❯ hi there\n◍ The answer"},
      {"the model's bullet alone", echo + "\x1b[38;5;231m●\x1b[39m", "❯ hi there\n●"},
      {"not at the row's start", echo + "  \x1b[38;5;246m●\x1b[5GLimit", "❯ hi there\n  ● Limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.bytes), c.text) << c.name;
    Screen bytewise;
    for (char ch : c.bytes) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.text(), c.text) << c.name << " (byte by byte)";
  }
  // The echo's colour is remembered once it has scrolled away.
  Screen s;
  s.feed(echo);
  EXPECT_EQ(s.text(), "❯ hi there");
  s.feed("\x1b[2J\x1b[H\x1b[38;5;231m●\x1b[3GThe answer");
  EXPECT_EQ(s.text(), "● The answer");
}

// The recorded sessions: the CLI's own blocks read as notices or calls, its
// grey lines as its own; the model's blocks and rows, whatever they look
// like, do not.
TEST(Screen, RecordedNoticesReadAsNotices) {
  const struct {
    const char* raw;
    // The rows of the final screen that start a block, and the CLI's grey
    // lines.
    std::vector<std::string> rows;
  } cases[] = {
      // The CLI's line under the echo starts in its grey, its failure in
      // its error colour after it.
      {"session-usage-limit.raw",
       {kCli + " ⎿ \u00a0You've hit your 5-hour limit · resets 10:25pm (UTC)",
        "◌ Usage limit reached · continuing automatically at 10:25pm · esc to cancel"}},
      {"session-prompt-too-long.raw",
       {kCli +
            " ⎿ \u00a0Prompt is too long · the request is ~212345 tokens (limit 200000) but this "
            "conversation is only ~2034 tokens — the rest is system prompt, tool definitions, and "
            "attachment content. A",
        kCli + "    single-exchange conversation cannot be compacted; reduce attached files/tools "
               "or start with less context. · /clear to start fresh"}},
      {"session-credit-too-low.raw",
       {kCli + " ⎿ \u00a0Credit balance too low · Add funds: "
               "https://platform.claude.com/settings/billing"}},
      {"session-stream-retried.raw",
       {"◌ Streaming response ended before any complete data was received. Retrying without "
        "streaming. If this keeps happening, check any proxy or gateway between Claude Code and "
        "your model provider.",
        "● The answer is 42."}},
      {"session-refusal-continued.raw",
       {"● I can't help with that.",
        "◌ Sonnet 5.5's safeguards stopped the response above · continuing once with that noted",
        "● The answer is 42."}},
      {"session-fail401.raw", {"◌ Please run /login · API Error: 401 mock: FAILX401 requested"}},
      {"session-tools.raw",
       {"● Calling the tool.", kCli + " Called bw", "● Tool done. The answer is 42."}},
      {"session-shell-summary.raw",
       {"● Let me check.", kCli + " Ran 1 shell command", "● It said hi."}},
      {"session-tool-result-mark-bare.raw",
       {kCli + " Called bw", "● Here:", "● It is 18 degrees."}},
      {"session-call-shaped.raw", {"● Read(config.json) shows the file."}},
      {"session-quoted-box.raw", {"● The CLI looked like this:"}},
      {"session-deep-rows.raw", {"● A deep handler:"}},
  };
  for (const auto& c : cases) {
    const auto raw = raw_fixture(c.raw);
    const std::size_t quit = raw.find("Press Ctrl-D");
    Screen s;
    s.feed(std::string_view(raw).substr(0, std::min(quit, end_of_session(raw))));
    std::vector<std::string> rows;
    for (std::string& row : rows_of(s.text())) {
      if (row.starts_with("●") || row.starts_with("◌") || row.starts_with(kCallBullet) ||
          is_cli_row(row))
        rows.push_back(std::move(row));
    }
    EXPECT_EQ(rows, c.rows) << c.raw << "\n" << s.text();
  }
  // Answers, a long paste and a permission dialog: never a notice, at any
  // moment of the session; answers whose rows have the shape of the CLI's
  // lines, and a turn around a shell command: never a call's block or a
  // grey line of the CLI's in the model's rows.
  for (const char* name : {"session-main.raw", "session-max.raw", "session-perm.raw"}) {
    const auto raw = raw_fixture(name);
    Screen s;
    for (std::size_t at = 0; at < raw.size(); at += 512) {
      s.feed(std::string_view(raw).substr(at, 512));
      ASSERT_EQ(s.text().find("◌"), std::string::npos) << name << " at byte " << at;
    }
  }
  const struct {
    const char* raw;
    std::set<std::string> cli;  // the rows marked as the CLI's at some moment
  } marked[] = {
      {"session-call-shaped.raw", {}},
      {"session-quoted-box.raw", {}},
      {"session-deep-rows.raw", {}},
      {"session-shell-summary.raw",
       {"◍ Say hi", kCli + " ⎿  $ echo hi", kCli + " Ran 1 shell command"}},
  };
  for (const auto& c : marked) {
    const auto raw = raw_fixture(c.raw);
    Screen s;
    for (std::size_t at = 0; at < raw.size(); at += 64) {
      s.feed(std::string_view(raw).substr(at, 64));
      for (const std::string& row : rows_of(s.text())) {
        if (!row.starts_with(kCallBullet) && !is_cli_row(row)) continue;
        ASSERT_TRUE(c.cli.contains(row)) << c.raw << " at byte " << at << ": " << row;
      }
    }
  }
}

// The blocks the CLI draws for its calls and its lines in its grey, by their
// pens beside the echo's: a call's bullet in a colour of its own, that
// bullet blinked off (a grey blank the CLI wrote, the next column skipped),
// a bullet-less row above the input box all in the grey of the echo's mark.
// The model's bullet, rows in the model's pens, and the CLI's other rows
// keep their text; unknown pens (no echo yet) mark nothing.
TEST(Screen, CallsAndTheCliGreyLinesAreToldByTheirPens) {
  const std::string echo =
      "\x1b[48;5;237m\x1b[38;5;246m❯ \x1b[38;5;231mhi there\x1b[39m\x1b[49m\r\n";
  std::string rule;
  for (int i = 0; i < 200; ++i) rule += "─";
  // The input box below the rows, as the CLI draws it.
  const std::string box = "\x1b[40;1H\x1b[38;5;244m" + rule + "\r\n\x1b[38;5;246m❯\u00a0\r\n" +
                          "\x1b[38;5;244m" + rule + "\x1b[39m\r\n  \x1b[38;5;246m? for shortcuts";
  const std::string grey = "\x1b[38;5;246m";
  const std::string off = "\x1b[39m";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;  // its rows before the box
  };
  const Case cases[] = {
      {"a call's bullet in its own colour", echo + "\x1b[38;5;114m●" + off + "\x1b[3GBash(ls)",
       "❯ hi there\n◍ Bash(ls)"},
      {"the model's bullet over a call's shape", echo + "\x1b[38;5;231m●" + off + "\x1b[3GRead(a)",
       "❯ hi there\n● Read(a)"},
      {"a call's bullet blinked off", echo + grey + " " + off + "\x1b[3GSay hi",
       "❯ hi there\n◍ Say hi"},
      {"its result under it in the grey",
       echo + grey + " " + off + "\x1b[3GSay hi\r\n" + grey + "  ⎿  $ echo hi" + off,
       "❯ hi there\n◍ Say hi\n\x1d ⎿  $ echo hi"},
      // Its line for a finished call ends in a blank in its grey.
      {"its line for the daemon's tools", echo + "\r\n" + grey + "\x1b[3GCalled bw " + off,
       "❯ hi there\n\n\x1d Called bw "},
      {"its summary, the digit bold",
       echo + "\r\n" + grey + "\x1b[3GRan \x1b[1m1\x1b[22m shell command ",
       "❯ hi there\n\n\x1d Ran 1 shell command "},
      {"the same words in the model's pen",
       echo + "\x1b[38;5;231m●" + off + "\x1b[3GLog:\r\n\x1b[3GCalled bw",
       "❯ hi there\n● Log:\n  Called bw"},
      {"its words in its grey, drawn neither as its line nor where a call stood",
       echo + "\r\n" + grey + "\x1b[3GCalled bw" + off, "❯ hi there\n\n  Called bw"},
      // Its lines start in its grey, whatever pen follows.
      {"a result line half in the grey, half in the default pen",
       echo + grey + "  ⎿  " + off + "Set model to Opus", "❯ hi there\n\x1d ⎿  Set model to Opus"},
      {"a summary with its failure count in its error colour",
       echo + "\r\n" + grey + "\x1b[3GRan \x1b[1m1\x1b[22m shell command · \x1b[38;5;211m1 failed" +
           grey + " " + off,
       "❯ hi there\n\n\x1d Ran 1 shell command · 1 failed "},
      {"an error under a block: its mark in the grey, its words in the error colour",
       echo + "\x1b[38;5;231m●" + off + "\x1b[3GLet me note it.\r\n" + grey + "  ⎿ \u00a0" +
           "\x1b[38;5;211mError: No such tool available" + off,
       "❯ hi there\n● Let me note it.\n\x1d ⎿ \u00a0Error: No such tool available"},
      // Drawn whole at once (without the full-screen view) the CLI writes
      // the blank between bullet and text in the default pen.
      {"a call's bullet blinked off over a blank written with its text",
       echo + grey + "●" + off + " Calling bw… " + grey + "(ctrl+o to expand)" + off + "\r" + grey +
           " " + off,
       "❯ hi there\n◍ Calling bw… (ctrl+o to expand)"},
      {"blanks in the grey before text in the default pen",
       echo + "\x1b[38;5;231m●" + off + "\x1b[3GSaid.\r\n" + grey + "  " + off + "more text",
       "❯ hi there\n● Said.\n  more text"},
      {"the model's code starting in a colour of its own",
       echo + "\x1b[38;5;231m●" + off + "\x1b[3GCode:\r\n\x1b[3G\x1b[32m# a comment" + off,
       "❯ hi there\n● Code:\n  # a comment"},
      {"the model's code in a colour of its own",
       echo + "\x1b[38;5;231m●" + off + "\x1b[3GCode:\r\n\x1b[3G\x1b[38;5;153m────────" + off,
       "❯ hi there\n● Code:\n  ────────"},
      {"the logo's blanks before its blocks", echo + "\x1b[38;5;174m  ▐▛███▜▌" + off,
       "❯ hi there\n  ▐▛███▜▌"},
      {"no echo yet: pens unknown",
       "\x1b[38;5;114m●" + off + "\x1b[3GBash(ls)\r\n" + grey + "\x1b[3GCalled bw" + off,
       "● Bash(ls)\n  Called bw"},
  };
  for (const auto& c : cases) {
    const std::string want =
        c.text +
        std::string(
            40 - 1 - static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')),
            '\n') +
        rule + "\n❯\u00a0\n" + rule + "\n  ? for shortcuts";
    EXPECT_EQ(render(c.bytes + box), want) << c.name;
  }
  // Below the input box the CLI's grey rows are its footer's.
  EXPECT_EQ(render(echo + box + "\r\n" + grey + "\x1b[3GCalled bw"),
            "❯ hi there" + std::string(39, '\n') + rule + "\n❯\u00a0\n" + rule +
                "\n  ? for shortcuts\n  Called bw");
}

// Where a theme's highlighter draws tokens in the CLI's own grey (the
// light ANSI theme draws both in palette 8), a row that starts in that grey
// is the CLI's line only by how it is drawn: its blanks before a `⎿` in the
// grey, a blank in the grey at its end (a finished call's line, a block of
// its own), or, in the classic view, the row where the call's block stood.
// The model's code keeps its rows, whatever token opens them.
TEST(Screen, TheCliLinesAndTheModelsGreyCodeAreToldByHowTheyAreDrawn) {
  const std::string grey = "\x1b[90m", off = "\x1b[39m";
  const auto at = [](int row, int col) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
  };
  const std::string echo = at(1, 1) + grey + "❯ \x1b[30mhi there" + off;
  const auto block = [&](int row, const std::string& text) {
    return at(row, 1) + "\x1b[30m●" + off + at(row, 3) + text;
  };
  const auto indented = [&](int row, const std::string& bytes) { return at(row, 3) + bytes + off; };
  const std::string box = at(40, 1) + "\x1b[37m" + rep("─", 200) + at(41, 1) + grey + "❯\u00a0" +
                          off + at(42, 1) + "\x1b[37m" + rep("─", 200) + off + at(41, 3);
  const std::string full_screen = "\x1b[?1049h";
  const std::string include = grey + "#\x1b[34minclude" + grey + " \x1b[31m<stdio.h>";
  const std::string hunk = grey + "@@ -1 +1 @@";
  const std::string summary =
      grey + "Ran \x1b[1m1\x1b[22m shell command · \x1b[31m1 failed" + grey + " ";
  // A call as the classic view draws it, and its line once it failed,
  // written over it: the bullet's column blanked, the next one skipped.
  const std::string reading =
      at(5, 1) + grey + "●" + off + " Reading 1 file… " + grey + "(ctrl+o to expand)" + off;
  const std::string read_line = at(5, 1) + off + " " + at(5, 3) + grey +
                                "Read \x1b[1m1\x1b[22m file · \x1b[31m1 failed" + grey +
                                " (ctrl+o to expand)" + off;
  const std::string tip = at(5, 1) + grey + "  ⎿  Tip: press Enter to queue messages" + off;
  // A dialog in the input box's place: its top ruler, its words, its options.
  const std::string dialog = at(40, 1) + "\x1b[2K\x1b[37m" + rep("─", 200) + off + at(41, 1) +
                             "\x1b[2K Edit file" + at(42, 1) + "\x1b[2K ❯ 1. Yes" + at(43, 1) +
                             "   2. No" + at(44, 1) + " Esc to cancel · Tab to amend" + at(44, 30);
  // The classic view repainting its whole screen: every row erased, each
  // drawn anew where it now stands (its blanks skipped).
  std::string erased = "\x1b[H";
  for (int r = 1; r <= 50; ++r) erased += at(r, 1) + "\x1b[2K";
  const std::string read_anew = at(4, 3) + grey + "Read" + at(4, 8) +
                                "\x1b[1m1\x1b[22m file · \x1b[31m1 failed" + grey +
                                " (ctrl+o to expand)" + off;
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // fed one after another, each a frame
    std::vector<std::string> cli;     // the rows marked as lines of the CLI's
  };
  const Case cases[] = {
      {"a preprocessor line opening code under a paragraph",
       {full_screen + echo + block(3, "Here is C:") + indented(5, include) +
        indented(6, "int main") + box},
       {}},
      {"a single row of code ending the answer",
       {full_screen + echo + block(3, "Add it:") + indented(5, include) + at(7, 1) + grey + "✻" +
        at(7, 3) + "Baked for 1s" + off + box},
       {}},
      {"the same row written over blanks in the default pen",
       {full_screen + echo + block(3, "Add it:") + at(5, 1) + off + "  " + include + off + box},
       {}},
      {"a hunk header ending in a blank in the grey, among code rows",
       {full_screen + echo + block(3, "A hunk:") + indented(5, hunk + " ") + indented(6, "-old") +
        box},
       {}},
      {"a failed call's summary, a blank in the grey at its end",
       {full_screen + echo + block(3, "Let me check.") + indented(5, summary) +
        block(7, "It failed.") + box},
       {kCli + " Ran 1 shell command · 1 failed"}},
      {"its line for the daemon's tools drawn anew after the view moved",
       {full_screen + echo + indented(3, grey + "Called bw ") + block(5, "Done.") + box},
       {kCli + " Called bw"}},
      {"an error right under the model's row, its blanks in the grey",
       {full_screen + echo + block(3, "Let me note it.") + at(4, 1) + grey + "  ⎿ \u00a0\x1b[31m" +
        "Error: No such tool available" + off + box},
       {kCli + " ⎿ \u00a0Error: No such tool available"}},
      {"the classic view: a failed read's line over its call's row",
       {echo + block(3, "Let me look.") + reading + box, read_line + box},
       {kCli + " Read 1 file · 1 failed (ctrl+o to expand)"}},
      {"the classic view: that line while a dialog stands in the box's place",
       {echo + block(3, "Let me look.") + reading + box, read_line + box, dialog},
       {kCli + " Read 1 file · 1 failed (ctrl+o to expand)"}},
      {"the classic view: that line drawn anew elsewhere as the screen is repainted",
       {echo + block(3, "Let me look.") + reading + box, read_line + box,
        erased + echo + read_anew + block(6, "It is not there.") + box},
       {kCli + " Read 1 file · 1 failed (ctrl+o to expand)"}},
      {"the classic view: code reading as that line, repainted, drawn in other pens",
       {echo + block(3, "Let me look.") + reading + box, read_line + box,
        erased + echo + at(4, 3) + grey + "Read 1 file · 1 failed (ctrl+o to expand)" + off +
            block(6, "It is not there.") + box},
       {}},
      {"the classic view: the model's code drawn where a tip of the CLI's stood",
       {echo + block(3, "A hunk:") + tip + box,
        at(5, 1) + off + "  " + hunk + off + at(5, 14) + "\x1b[K" + box},
       {}},
      {"the classic view: code where a call's row stood until it was erased",
       {echo + block(3, "Let me look.") + reading + box, at(5, 1) + "\x1b[2K" + box,
        indented(5, hunk) + box},
       {}},
      {"full screen: code drawn where a call's row stood before the view moved",
       {full_screen + echo + block(3, "Let me look.") + reading + box,
        at(5, 1) + off + " " + indented(5, hunk) + at(5, 14) + "\x1b[K" + box},
       {}},
  };
  for (const auto& c : cases) {
    Screen s;
    for (const auto& frame : c.frames) EXPECT_TRUE(s.feed(frame)) << c.name;
    std::vector<std::string> cli;
    for (const std::string& row : rows_of(s.text()))
      if (is_cli_row(row)) cli.push_back(row);
    EXPECT_EQ(cli, c.cli) << c.name << "\n" << s.text();
  }
}

// The transcript of a turn holds its rows as the CLI drew them: the
// screen's marks for the CLI's notices, calls and grey lines go back to the
// bullet or blanks it drew there, and no control byte of the readers' is
// left; the blocks are read as ever.
TEST(Screen, TheTranscriptHoldsWhatTheCliDrew) {
  const struct {
    const char* raw;
    const char* until;  // the next turn's marker: the transcript is of the turn before
    std::vector<std::string> rows;
    std::vector<std::string> texts;
  } cases[] = {
      {"session-shell-failed.raw",
       "NEXT0Q",
       {"● Let me check.", "  Ran 1 shell command · 1 failed", "● It failed with 3."},
       {"Let me check.", "It failed with 3."}},
      {"session-no-such-tool.raw",
       "NEXT4Q",
       {"● Let me note it.",
        "  ⎿ \u00a0Error: No such tool available: TodoWrite. TodoWrite is disabled for this "
        "session, "
        "in subagents as well as here.",
        "● Noted."},
       {"Let me note it.", "Noted."}},
      {"session-tool-result-mark.raw", "Conversation so far", {"  Called bw"}, {}},
      {"session-refusal-continued.raw",
       "",
       {"● Sonnet 5.5's safeguards stopped the response above · continuing once with that noted"},
       {"I can't help with that.", "The answer is 42."}},
  };
  for (const auto& c : cases) {
    std::string raw = raw_fixture(c.raw);
    raw = raw.substr(0, std::min({end_of_session(raw), raw.find("Press Ctrl-D"),
                                  *c.until ? raw.find(c.until) : std::string::npos}));
    Screen s;
    s.feed(raw);
    const ScreenText read = s.read_as_drawn();
    const TurnOutput out = extract_turn_output(read.text, read.drawn);
    for (const char mark : {kCliRow, kColourGoesOn, kRowGoesOn})
      EXPECT_EQ(out.text.find(mark), std::string::npos) << c.raw << "\n" << out.text;
    for (std::string_view mark : {kNoticeBullet, kCallBullet})
      EXPECT_EQ(out.text.find(mark), std::string::npos) << c.raw << "\n" << out.text;
    const std::vector<std::string> rows = rows_of(out.text);
    for (const auto& row : c.rows)
      EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end())
          << c.raw << ": no row \"" << row << "\" in\n"
          << out.text;
    if (!c.texts.empty()) {
      std::vector<std::string> texts;
      for (const auto& b : out.blocks)
        if (const auto* t = std::get_if<TextBlock>(&b)) texts.push_back(t->text);
      EXPECT_EQ(texts, c.texts) << c.raw;
    }
  }
  // Without the screen as drawn the marks are undone by what the text says.
  EXPECT_EQ(
      extract_turn_output("◌ Retrying\n● Hi\n" + kCli + " Called bw\n◍ Calling bw…\n✻ Baked for 1s")
          .text,
      "● Retrying\n● Hi\n  Called bw\n● Calling bw…");
}

// The mock's port, which differs between recordings.
std::string without_port(std::string text) {
  const std::string host = "127.0.0.1:";
  for (auto at = text.find(host); at != std::string::npos; at = text.find(host, at + 1)) {
    auto end = at + host.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text = text.substr(0, at + host.size()) + "PORT" + text.substr(end);
  }
  return text;
}

// The recorded failures: once the CLI draws its failure line, the box shows
// the placeholder, the screen reads as the recorded one with the box empty;
// no screen before that shows one.
TEST(Screen, RecordedFailuresShowTheirPlaceholder) {
  const struct {
    const char* raw;
    const char* screen;
    const char* hint;
    std::string_view notice;
  } cases[] = {
      {"session-fail401.raw", "turn-fail-401.txt", "Once fixed, resend your message",
       "● Please run"},
      {"session-fail500.raw", "turn-fail-500.txt", "Resend your message to try again",
       "● API Error:"},
  };
  for (const auto& c : cases) {
    const auto raw = raw_fixture(c.raw);
    const auto expected = wm::test::hinted_fixture_screen(c.screen);
    ASSERT_EQ(expected.box_hint, c.hint) << c.screen;
    // Frame by frame (up to each cursor placement) until the recording
    // quits the CLI; the recorded screen is the last before that.
    const std::size_t quit = raw.find("Press Ctrl-D");
    Screen s;
    std::string settled;
    for (std::size_t at = 0; at < quit;) {
      std::size_t end = raw.find("\x1b[48;3H", at);
      end = end == std::string::npos ? raw.size() : end + 8;
      if (end > quit) break;
      s.feed(std::string_view(raw).substr(at, end - at));
      at = end;
      const std::string hint = s.box_hint();
      EXPECT_TRUE(hint.empty() || hint == c.hint) << c.raw << ": " << hint;
      if (!hint.empty()) {
        settled = s.text();
      } else {
        EXPECT_TRUE(settled.empty()) << c.raw << ": the placeholder went before the quit";
      }
    }
    EXPECT_EQ(
        without_port(trim_rows(settled)),
        without_port(trim_rows(wm::test::with_pens(expected.text, {{c.notice, kNoticeBullet}}))))
        << c.raw;
  }
  for (const auto& c : kRaws) {
    Screen s;
    s.feed(raw_fixture(c.raw));
    EXPECT_EQ(s.box_hint(), "") << c.raw;
  }
}

// A character cut between two chunks is drawn whole, once its rest arrives.
TEST(Screen, CharacterSplitAcrossChunksIsDrawnWhole) {
  const std::string text = "é ✻ 😀 ж";
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    Screen s;
    s.feed(std::string_view(text).substr(0, cut));
    s.feed(std::string_view(text).substr(cut));
    EXPECT_EQ(s.text(), text) << "cut at byte " << cut;
  }
}

// A chunk that ends with the cursor placed, or, without the CLI's
// full-screen view, moved back up into the input box after a line feed, or
// the title set right after that, ends a frame, also when those sequences
// were split across chunks; anything else does not: not a title set
// elsewhere, nor the BEL that ends a hyperlink the CLI draws around a URL
// in the middle of a frame, nor a move up inside a redraw.
TEST(Screen, FrameEndsAtTheCursorPlacementOrTitle) {
  struct Case {
    std::vector<std::string> chunks;
    bool ends;
  };
  const std::string title = "\x1b]0;\xe2\x9c\xb3 Claude Code\x07";
  const std::string link = "\x1b]8;id=1jq3bie;https://example.com/docs/page-1\x07";
  const Case cases[] = {
      {{"\x1b[H\r\x1b[3Bhello\x1b[50;1H\x1b[48;3H"}, true},
      {{"\x1b[H\r\x1b[3Bhello\x1b[48;", "3H"}, true},
      {{"\x1b[H\r\x1b[3Bhello\x1b[50;1H\x1b[48;3H" + title}, true},
      {{"\x1b[H\r\x1b[3Bhello\x1b[50;1H\x1b[48;3H\x1b]0;\xe2\x9c\xb3 Cla", "ude Code\x07"}, true},
      {{title}, false},
      {{"\x1b[?1004h" + title}, false},
      {{"\x1b[50;1H\x1b[48;3H\x1b[H\r\x1b[9BItem\x1b[8G1: see\x1b[15G" + link}, false},
      {{"\x1b[H\r\x1b[9Bhttps://example.com/docs/page-1\x1b[47G\x1b]8;;\x07"}, false},
      {{"\x1b[H\r\x1b[3Bhello"}, false},
      {{"\x1b[48;3Hhello"}, false},
      {{"\x1b[H"}, false},
      {{"\x1b[3;H"}, false},
      {{"x\x1b[48;3H\xe2\x9c"}, false},  // a character still cut off
      // Drawn without the full-screen view.
      {{"\x1b[2D\x1b[3B\r\x1b[6A● Said.\r\r\n❯\u00a0\r\r\n\x1b[2C\x1b[3A"}, true},
      {{"● Said.\r\r\n\x1b[2C\x1b[", "3A"}, true},
      {{"● Said.\r\r\n\x1b[3A"}, true},
      {{"● Said.\r\r\n\x1b[39C\x1b[3A" + title}, true},
      {{"\x1b[2D\x1b[3B\r\x1b[6A"}, false},
      {{"\x1b[2C\x1b[3A\x1b[2D\x1b[3B\r\x1b[2C\x1b[6A"}, false},
      {{"● Said.\r\r\n\x1b[2C"}, false},
      // The redraw that ends a turn erases the row under the footer first.
      {{"⏵⏵ bypass permissions on\r\x1b[1B\x1b[K\x1b[2C\x1b[3A"}, true},
      {{"⏵⏵ bypass permissions on\r\x1b[1B\x1b[2C\x1b[3A"}, true},
      {{"\r\x1b[1B\x1b[K\x1b[2C"}, false},
      {{"\x1b[K\x1b[2C\x1b[3A"}, false},
  };
  for (const auto& c : cases) {
    Screen s;
    bool ends = false;
    for (const auto& chunk : c.chunks) ends = s.feed(chunk);
    EXPECT_EQ(ends, c.ends) << ::testing::PrintToString(c.chunks);
  }
}

// A followed screen keeps every frame the CLI finishes, whatever chunks the
// bytes come in: a session recorded from the real CLI, fed at once, in
// chunks that cut its frames anywhere, or byte by byte, leaves the same
// frames, each screen of them, and among them every screen the CLI showed at
// the end of a frame, never one drawn in part.
TEST(ScreenParser, KeepsEveryFrameWhateverTheChunks) {
  // The third has a hyperlink around each URL, in the middle of its frames;
  // the last was drawn without the full-screen view.
  for (const char* file : {"answer-seventy-paragraphs.raw", "session-main.raw",
                           "session-tall-links.raw", "session-call-inline.raw"}) {
    SCOPED_TRACE(file);
    const std::string raw = raw_fixture(file).substr(0, end_of_session(raw_fixture(file)));
    auto frames_of = [&](std::size_t chunk) {
      ScreenParser parser;
      parser.begin_frames();
      std::vector<std::string> out;
      for (std::size_t at = 0; at < raw.size(); at += chunk) {
        parser.feed(std::string_view(raw).substr(at, chunk));
        // A reader that reads now and then, once the CLI finished a frame
        // (before, it gets the screen as it is).
        if ((at / chunk) % 7 != 0 || parser.frames().count() == 0) continue;
        for (auto& f : parser.take_frames().screens) out.push_back(std::move(f.text));
      }
      for (auto& f : parser.take_frames().screens) out.push_back(std::move(f.text));
      // Reads with no frame finished since repeat the last one.
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    };
    const auto at_once = frames_of(raw.size());
    EXPECT_GT(at_once.size(), 9u);
    EXPECT_EQ(frames_of(61), at_once);
    EXPECT_EQ(frames_of(1), at_once);
    // Every frame kept is a screen the CLI finished: one where it placed its
    // cursor, or moved it back up into the box after a line feed (and maybe
    // set the title right after).
    std::vector<std::string> finished;
    {
      Screen screen;
      std::size_t fed = 0;
      const std::regex placed(
          "(\x1b\\[[0-9]+;[0-9]+H|\n(\x1b\\[[0-9]+C)?\x1b\\[[0-9]+A)(\x1b\\]0;[^\x07\x1b]*\x07)?");
      for (auto it = std::sregex_iterator(raw.begin(), raw.end(), placed);
           it != std::sregex_iterator(); ++it) {
        const std::size_t end = static_cast<std::size_t>(it->position() + it->length());
        screen.feed(std::string_view(raw).substr(fed, end - fed));
        fed = end;
        finished.push_back(screen.text());
      }
    }
    for (const auto& frame : at_once) {
      EXPECT_NE(std::find(finished.begin(), finished.end(), frame), finished.end())
          << "a frame the CLI had not finished:\n"
          << frame;
    }
    // Each screen shown where the CLI put its cursor back to the box.
    Screen screen;
    std::size_t fed = 0, next = 0;
    const std::string box_cursor = "\x1b[50;1H\x1b[48;3H";
    for (std::size_t at = raw.find(box_cursor); at != std::string::npos;
         at = raw.find(box_cursor, at + 1)) {
      const std::size_t end = at + box_cursor.size();
      screen.feed(std::string_view(raw).substr(fed, end - fed));
      fed = end;
      const std::string text = screen.text();
      const auto found =
          std::find(at_once.begin() + static_cast<std::ptrdiff_t>(next), at_once.end(), text);
      ASSERT_NE(found, at_once.end()) << "a frame left out, ending at byte " << end;
      next = static_cast<std::size_t>(found - at_once.begin());
    }
  }
}

// Frames are kept only while followed, within their bound (the oldest go
// first, and the reader learns that some went); with none finished since the
// last read, the reader gets the last finished frame, not the frame being
// drawn.
TEST(ScreenParser, KeepsFramesWithinItsBoundAndOnlyWhileFollowed) {
  const std::string frame_a = "\x1b[H\x1b[2JAAAA\x1b[50;1H\x1b[48;3H";
  const std::string frame_b = "\x1b[H\x1b[2JBBBB\x1b[50;1H\x1b[48;3H";
  ScreenParser parser(5000);
  parser.feed(frame_a);
  parser.begin_frames();
  EXPECT_EQ(parser.take_frames().screens.back().text, "AAAA");  // the screen as it is
  parser.feed(frame_b + "\x1b[H\x1b[2JCC");                     // and half of the next
  auto taken = parser.take_frames();
  ASSERT_EQ(taken.screens.size(), 1u);
  EXPECT_EQ(taken.screens[0].text, "BBBB");
  EXPECT_FALSE(taken.dropped);
  taken = parser.take_frames();
  ASSERT_EQ(taken.screens.size(), 1u);
  EXPECT_EQ(taken.screens[0].text, "BBBB");

  // Each frame holds about 10 KB of text: only the last stays.
  std::string many;
  for (char c : std::string("DEFG"))
    many += "\x1b[H\x1b[2J" + std::string(40, c) + "\r\n" + std::string(9000, c) + "\x1b[48;3H";
  parser.feed(many);
  taken = parser.take_frames();
  EXPECT_TRUE(taken.dropped);
  ASSERT_EQ(taken.screens.size(), 1u);
  EXPECT_TRUE(taken.screens[0].text.starts_with("GGGG"));

  parser.end_frames();
  parser.feed(frame_a);
  taken = parser.take_frames();
  ASSERT_EQ(taken.screens.size(), 1u);
  EXPECT_EQ(taken.screens[0].text, "AAAA");
}

// The reader waits out EAGAIN on a non-blocking descriptor, feeds what it
// reads, and returns at the end of input.
TEST(Screen, ReaderFeedsUntilEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  process::UniqueFd read_end(fds[0]), write_end(fds[1]);
  auto screen = new_screen_parser();
  std::thread reader(pty_reader_loop, std::move(read_end), screen);
  const std::string text = "caf\xc3\xa9 \x1b[1mbold\x1b[0m " + std::string(20000, 'x');
  for (std::size_t at = 0; at < text.size(); at += 7) {
    auto piece = std::string_view(text).substr(at, 7);
    while (::write(write_end.get(), piece.data(), piece.size()) < 0) std::this_thread::yield();
  }
  const std::string frame_end = "\x1b[48;3H";
  while (::write(write_end.get(), frame_end.data(), frame_end.size()) < 0)
    std::this_thread::yield();
  write_end.reset();
  reader.join();
  EXPECT_EQ(screen->text(), render(text + frame_end));
  EXPECT_GE(screen->frames().count(), 1u);  // the frame end was announced
  EXPECT_EQ(screen.use_count(), 1);         // the reader let go of its reference
}

}  // namespace
}  // namespace wm::pty
