#include "daemon/pty/reading/turn_rows.hpp"

#include "daemon/pty/reading/screen_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm {
namespace {

using Read = TurnRows::Read;

// Rows of a block: the first with its bullet, the others indented.
std::string para(int i) {
  return (i == 1 ? "● " : "  ") + std::string("Paragraph ") + std::to_string(i) +
         " says something of its own.";
}
// Paragraphs from..to, a blank row after each, as the CLI draws them.
std::vector<std::string> paras(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    out.push_back(para(i));
    out.push_back("");
  }
  return out;
}
// The rows as a screen's text holds them: no line feed after the last.
std::string join(const std::vector<std::string>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  while (out.ends_with('\n')) out.pop_back();
  return out;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Reading {
  std::vector<std::string> rows;
  bool from_top;
  Read read;
};

// Readings in order: how each went in, and the rows gathered after the
// last (or that they are lost).
TEST(TurnRows, JoinsWindowsOnlyWhereTheirPlaceIsCertain) {
  const std::vector<std::string> same(40, "  - the same item");
  const std::string common = "  word word word word word word word.";
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    std::vector<std::string> gathered;  // empty when lost
  };
  const Case cases[] = {
      {"whole readings: the last is the turn so far",
       {{paras(1, 3), false, Read::Whole}, {paras(1, 5), false, Read::Whole}},
       paras(1, 5)},
      {"drawn anew: a whole reading replaces what was gathered",
       {{paras(1, 3), false, Read::Whole},
        {{"✻ API error · retrying in 1s"}, false, Read::Whole},
        {{"● Final line one.", "  Final line two."}, false, Read::Whole}},
       {"● Final line one.", "  Final line two."}},
      {"a window repeating the settled rows goes on from them",
       {{paras(1, 20), false, Read::Whole}, {paras(8, 30), true, Read::Joined}},
       paras(1, 30)},
      {"windows in a row, blank rows at the window's top left out",
       {{paras(1, 20), false, Read::Whole},
        {std::vector<std::string>{"", ""} + paras(8, 30), true, Read::Joined},
        {paras(20, 40), true, Read::Joined},
        {paras(21, 40), true, Read::Joined}},
       paras(1, 40)},
      {"a window past more than the screen: lost, until a whole reading",
       {{paras(1, 20), false, Read::Whole},
        {paras(25, 45), true, Read::Lost},
        {paras(30, 50), true, Read::Unneeded},
        {paras(1, 3), false, Read::Whole}},
       paras(1, 3)},
      {"a window before the turn's start was read", {{paras(8, 30), true, Read::Lost}}, {}},
      {"a window whose top rows repeat only rows seen more than once",
       {{same + std::vector<std::string>{"  - the same item"}, false, Read::Whole},
        {same + std::vector<std::string>{"  - another"}, true, Read::Lost}},
       {}},
      // The paragraph ends as other paragraphs do: the window may as well
      // start at a later paragraph's end, the rows between gone unread.
      {"a window joined on one common row",
       {{{para(1), common, "", para(2), common, "", para(3), common, ""}, false, Read::Whole},
        {{common, "", "  Paragraph 9 is new.", common, ""}, true, Read::Lost}},
       {}},
      {"a window that shows only blank rows tells nothing",
       {{paras(1, 20), false, Read::Whole}, {{"", "  "}, true, Read::Empty}},
       paras(1, 20)},
      // Rows ending "X, Y" seen once so far, and a window that starts at a
      // later "X, Y" of the same answer: the rows between were never read.
      {"a window that repeats only the last two rows, seen once",
       {{paras(1, 10) + std::vector<std::string>{"  X marks the spot", "  Y follows it"}, false,
         Read::Whole},
        {std::vector<std::string>{"  X marks the spot", "  Y follows it", ""} + paras(30, 50), true,
         Read::Lost}},
       {}},
      {"a window that repeats seven rows, four of text",
       {{paras(1, 20), false, Read::Whole}, {paras(17, 40), true, Read::Lost}},
       {}},
      {"a window that repeats nine rows, five of text",
       {{paras(1, 20), false, Read::Whole}, {paras(16, 40), true, Read::Joined}},
       paras(1, 40)},
      {"a window that repeats three rows of text, blank rows between many",
       {{std::vector<std::string>{para(1), "", "", "", "", para(2), "", "", "", "", para(3)},
         false, Read::Whole},
        {std::vector<std::string>{para(1), "", "", "", "", para(2), "", "", "", "", para(3), "",
                                  para(4)},
         true, Read::Lost}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRows rows;
    for (const auto& r : c.readings) EXPECT_EQ(rows.add(join(r.rows), r.from_top), r.read);
    EXPECT_EQ(rows.lost(), c.gathered.empty());
    if (!c.gathered.empty()) {
      EXPECT_EQ(rows.text(), join(c.gathered));
    }
  }
}

// The rows without blank rows at their end.
std::string settled(const TurnRows& rows) {
  std::string out = rows.settled_text();
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// The last drawn line and a table that ends the rows may still be drawn
// anew (a line's markup completing, a table laid out again for a wider
// row): a window joins above them, and takes its own version of them.
TEST(TurnRows, TheLastLineAndATableAtTheEndAreNotSettled) {
  const std::vector<std::string> table_v1 = {"  ┌───┬───┐", "  │ a │ 1 │", "  └───┴───┘"};
  const std::vector<std::string> table_v2 = {"  ┌──────────┬───┐", "  │ a        │ 1 │",
                                             "  ├──────────┼───┤", "  │ a wide b │ 2 │",
                                             "  └──────────┴───┘"};
  TurnRows rows;
  EXPECT_EQ(rows.add(join(paras(1, 20) + table_v1), false), Read::Whole);
  EXPECT_EQ(settled(rows), join(paras(1, 20)));
  EXPECT_EQ(rows.add(join(paras(10, 20) + table_v2), true), Read::Joined);
  EXPECT_EQ(rows.text(), join(paras(1, 20) + table_v2));

  // A line the CLI wraps into a second row is not settled until another
  // line follows it.
  const std::string full(198, 'x');
  TurnRows wrapped;
  wrapped.add(join(paras(1, 2) + std::vector<std::string>{"  " + full, "  yyy"}), false);
  EXPECT_EQ(settled(wrapped), join(paras(1, 2)));
}

// A table taller than the screen, drawn as the CLI draws it while it grows:
// each frame the whole table with its closing rule, its top gone once it is
// tall. Frames that repeat many of its rows join; the closing rule they draw
// anew. Laid out anew once its top has left (a wider row came), it joins
// nowhere.
TEST(TurnRows, ATallTableJoinsFrameByFrame) {
  auto table = [](int from, int to, int width, bool top) {
    std::vector<std::string> rows;
    std::string line;
    for (int i = 0; i < width; ++i) line += "─";
    if (top) rows = {"● Here are the rows:", "", "  ┌" + line + "┬" + line + "┐"};
    for (int i = from; i <= to; ++i) {
      if (i > from) rows.push_back("  ├" + line + "┼" + line + "┤");
      std::string cell = "r" + std::to_string(i) + "c";
      cell.resize(static_cast<std::size_t>(width) - 2, ' ');
      rows.push_back("  │ " + cell + " │ " + cell + " │");
    }
    rows.push_back("  └" + line + "┴" + line + "┘");
    return rows;
  };
  TurnRows rows;
  EXPECT_EQ(rows.add(join(table(1, 11, 7, true)), false), Read::Whole);
  EXPECT_EQ(rows.add(join(table(4, 25, 7, false)), true), Read::Joined);
  EXPECT_EQ(
      rows.add(join(table(6, 25, 7, false) + std::vector<std::string>{"", "  That is all."}), true),
      Read::Joined);
  EXPECT_EQ(rows.text(),
            join(table(1, 25, 7, true) + std::vector<std::string>{"", "  That is all."}));

  TurnRows anew;
  EXPECT_EQ(anew.add(join(table(1, 11, 7, true)), false), Read::Whole);
  EXPECT_EQ(anew.add(join(table(4, 25, 12, false)), true), Read::Lost);
  EXPECT_TRUE(anew.lost());
}

// Words "w1 w2 …" from..to in rows as the CLI wraps a paragraph: 198
// columns after the bullet or the two-space indent, a word that does not fit
// moved to the next row; a line of its own after `cut_after`.
std::vector<std::string> wrapped(int from, int to, int cut_after = 0) {
  std::vector<std::string> rows;
  std::string row = "●";
  std::size_t columns = 1;
  for (int i = from; i <= to; ++i) {
    const std::string word = "w" + std::to_string(i);
    if (columns > 2 && columns + 1 + word.size() > 200) {
      rows.push_back(row);
      row = " ";
      columns = 1;
    }
    row += " " + word;
    columns += 1 + word.size();
    if (i == cut_after && i != to) {
      rows.push_back(row);
      row = " ";
      columns = 1;
    }
  }
  rows.push_back(row);
  return rows;
}
std::string words(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? " w" : "w") + std::to_string(i);
  return out;
}
// Rows `from`..`from + n` of `rows` (fewer at their end).
std::vector<std::string> window_of(const std::vector<std::string>& rows, std::size_t from,
                                   std::size_t n = 44) {
  return {rows.begin() + static_cast<std::ptrdiff_t>(from),
          rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), from + n))};
}
// The last `n` rows.
std::vector<std::string> last_of(const std::vector<std::string>& rows, std::size_t n = 44) {
  return window_of(rows, rows.size() > n ? rows.size() - n : 0, n);
}

// While the CLI streams a long paragraph it lays it out in parts, each from
// a new row (a cut), and at the end draws it whole. Cuts seen made are
// marked, so the paragraph reads as one line; the whole layout at the end
// joins where its words, not its rows, repeat what was gathered. A cut never
// seen made, in a turn where the CLI drew so much at once that it could go
// unseen, leaves the rows unsure; at a calm pace a line break of the
// model's stays as it is.
TEST(TurnRows, AParagraphTheCliCutWhileStreamingReadsAsOneLine) {
  TurnRows rows;
  // Seen in one line up to w300, then cut after w120.
  EXPECT_EQ(rows.add(join(wrapped(1, 300)), false), Read::Whole);
  EXPECT_EQ(rows.add(join(wrapped(1, 800, 120)), false), Read::Whole);
  EXPECT_EQ(join_wrapped_lines(rows.text()), "● " + words(1, 800));
  // Its top leaves: the window shows the cut rows as they were.
  EXPECT_EQ(rows.add(join(window_of(wrapped(1, 1500, 120), 5)), true), Read::Joined);
  EXPECT_EQ(join_wrapped_lines(rows.text()), "● " + words(1, 1500));
  // Drawn whole at the end: the window's top row begins inside a row
  // gathered.
  EXPECT_EQ(rows.add(join(last_of(wrapped(1, 1600))), true), Read::Joined);
  EXPECT_FALSE(rows.unsure());
  EXPECT_EQ(join_wrapped_lines(rows.text()), "● " + words(1, 1600));

  // A cut made between two readings that drew many rows at once.
  TurnRows unseen;
  EXPECT_EQ(unseen.add(join(wrapped(1, 800)), false), Read::Whole);
  EXPECT_EQ(unseen.add(join(window_of(wrapped(1, 2500, 1000), 8)), true), Read::Joined);
  EXPECT_EQ(unseen.add(join(last_of(wrapped(1, 2600))), true), Read::Joined);
  EXPECT_TRUE(unseen.unsure());

  // A line break of the model's, the paragraph drawn a few words a frame.
  TurnRows calm;
  EXPECT_EQ(calm.add(join(wrapped(1, 100, 50)), false), Read::Whole);
  for (int to = 110; to <= 2000; to += 10) {
    const auto now = wrapped(1, to, 50);
    EXPECT_NE(calm.add(join(last_of(now)), now.size() > 44), Read::Lost) << to;
  }
  EXPECT_FALSE(calm.unsure());
  EXPECT_EQ(join_wrapped_lines(calm.text()), "● " + words(1, 50) + "\n  " + words(51, 2000));
}

TEST(TurnRows, UnsettledRowsAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::size_t from;
  };
  // Words up to the CLI's wrap column: "next" no longer fits behind them.
  std::string words = "  word";
  while (words.size() < 195) words += " word";
  // Right-aligned, ending at the CLI's wrap column.
  const std::string effort = std::string(180, ' ') + "◐ medium · /effort";
  const Case cases[] = {
      {"no rows", {}, 0},
      {"only blank rows", {"", "  "}, 0},
      {"the last line and the blank rows after it", {"● one", "  two", "", ""}, 1},
      {"a line wrapped into the next row", {"● one", "", words, "  next"}, 2},
      {"a table and the line right under it", {"● one", "  ┌─┐", "  └─┘", "  | a wi"}, 1},
      {"a table, a blank row, a line: only the line", {"● one", "  ┌─┐", "  └─┘", "", "  x"}, 4},
      {"a table at the end, whole", {"● one", "  ┌─┐", "  │a│", "  └─┘", ""}, 1},
      {"a table over the spinner's line", {"● one", "  ┌─┐", "  └─┘", "", "✢ Working… (1s)"}, 1},
      {"a table over the effort indicator", {"● one", "  ┌─┐", "  └─┘", "", effort}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsettled_from(c.rows), c.from) << c.name;
  }
}

}  // namespace
}  // namespace wm
