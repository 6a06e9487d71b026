#include "daemon/pty/reading/turn_rows.hpp"

#include "daemon/pty/reading/screen_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// List items ending in a number, as the CLI draws them once whole.
std::vector<std::string> items(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i)
    out.push_back("  - Item " + std::to_string(i) + " was built in\u00a02024.");
  return out;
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
  // A line of code that starts like a list item, and its row once the row
  // under it is drawn in the same colour: the screen's text marks it then.
  const std::string code = "    - run: " + std::string(186, 's');
  const std::vector<std::string> wrapped = {code + kColourGoesOn, "  step024 step025"};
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
      // In a list item the CLI draws the space before a number as a
      // no-break space once the period after it has come.
      {"a window that finishes a number the line being drawn ended with",
       {{items(1, 20) + std::vector<std::string>{"  - Item 21 was built in 2024"}, false,
         Read::Whole},
        {items(8, 22), true, Read::Joined}},
       items(1, 22)},
      {"a window that repeats three rows of text, blank rows between many",
       {{std::vector<std::string>{para(1), "", "", "", "", para(2), "", "", "", "", para(3)}, false,
         Read::Whole},
        {std::vector<std::string>{para(1), "", "", "", "", para(2), "", "", "", "", para(3), "",
                                  para(4)},
         true, Read::Lost}},
       {}},
      {"a row marked once the row under it is drawn: its words are the same",
       {{paras(1, 20) + std::vector<std::string>{code}, false, Read::Whole},
        {paras(8, 20) + wrapped, true, Read::Joined}},
       paras(1, 20) + wrapped},
      {"a whole reading that differs by the mark alone",
       {{paras(1, 3) + std::vector<std::string>{code, "  step024 step025"}, false, Read::Whole},
        {paras(1, 3) + wrapped, false, Read::Whole}},
       paras(1, 3) + wrapped},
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

// The rows the CLI draws for the model's lines so far: the bullet or the
// two-space indent, each line wrapped at 198 columns (the space after a full
// row carried into the next), a line starting with spaces (code) as it is.
std::vector<std::string> drawn(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (line.empty() || line.starts_with(' ')) {
      rows.push_back(line.empty() ? "" : "  " + line);
      continue;
    }
    std::string row;
    std::size_t used = 0;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      const std::string word = line.substr(at, end - at);
      at = end + 1;
      if (!row.empty() || used > 0) {
        if (used >= 198) {
          rows.push_back("  " + row);
          row.clear();
          used = 0;
        }
        ++used;  // the space, drawn or carried
        if (!row.empty()) row += ' ';
        if (used + word.size() > 198 && used > 1) {
          rows.push_back("  " + row.substr(0, row.size() - 1));
          row.clear();
          used = 0;
        }
      }
      row += word;
      used += word.size();
    }
    rows.push_back("  " + row);
  }
  if (!rows.empty()) rows.front().replace(0, 1, "●");
  return rows;
}

// The model's text streamed `words` words at a time: its lines so far, the
// last one cut after the words it has.
std::vector<std::string> lines_after(const std::vector<std::string>& lines, std::size_t words) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (words == 0) break;
    if (line.empty() || line.starts_with(' ')) {
      // A code line comes whole.
      out.push_back(line);
      if (!line.empty()) --words;
      continue;
    }
    std::size_t at = 0;
    for (; at <= line.size() && words > 0; --words) {
      at = std::min(line.find(' ', at), line.size()) + 1;
    }
    out.push_back(line.substr(0, at - 1));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::size_t word_total(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    if (line.starts_with(' ')) {
      ++n;
    } else if (!line.empty()) {
      n += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
    }
  }
  return n;
}

// The model's lines streamed and drawn frame by frame into a view of 44
// rows, the words drawn by the end of each frame in `ends`, each frame read
// as a whole reading while all rows fit and as a window after. The rows
// gathered read as the model's text, or are lost or unsure; never other
// text. Whether they were read whole.
bool read_frames(const std::vector<std::string>& lines, const std::vector<std::size_t>& ends) {
  TurnRows rows;
  for (std::size_t words : ends) {
    const auto now = drawn(lines_after(lines, words));
    rows.add(join(last_of(now)), now.size() > 44);
  }
  if (rows.lost() || rows.unsure()) return false;
  EXPECT_EQ(join_wrapped_lines(rows.text()), join_wrapped_lines(join(drawn(lines))));
  return true;
}

// Frame ends `step(frame)` words apart, up to all `total` words.
std::vector<std::size_t> paced(std::size_t total,
                               const std::function<std::size_t(std::size_t)>& step) {
  std::vector<std::size_t> ends;
  for (std::size_t words = 0; words < total;) {
    words = std::min(total, words + step(ends.size()));
    ends.push_back(words);
  }
  return ends;
}

// A join must be the only place that fits. Scripted answers drawn a few
// words a frame: paragraphs that all read alike after a long intro, where a
// window repeats more words one paragraph back than at its place (the row
// being drawn is the one seen once); code shown twice with more than a
// screen drawn in one frame between the copies, where the window's copy
// fits the first copy's place. Each is the answer or not read whole. And a
// code block whose top left the view, then a long paragraph drawn seven
// rows at once, is read whole: lines too short to be a part of a paragraph
// the CLI cut are no cut.
TEST(TurnRows, AJoinIsTheOnlyPlaceThatFits) {
  std::string intro = "An intro of its own says what follows";
  while (intro.size() < 500) intro += " in a few more words";
  std::vector<std::string> alike = {intro + ".", ""};
  for (int i = 0; i < 22; ++i) alike.insert(alike.end(), {"The same paragraph again.", ""});
  alike.push_back("An outro that ends it.");
  for (std::size_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE("alike, seed " + std::to_string(seed));
    read_frames(alike, paced(word_total(alike), [&](std::size_t frame) {
                  return 6 + (frame * 7 + seed * 13 + frame * frame * seed) % 7;
                }));
  }

  std::vector<std::string> code;
  for (int i = 1; i <= 10; ++i) code.push_back("    total = total + item_" + std::to_string(i));
  std::vector<std::string> twice = {"Here is the code:", ""};
  twice.insert(twice.end(), code.begin(), code.end());
  const std::size_t first_copy = word_total(twice);
  twice.insert(twice.end(), {"", "And now the same code again, for the second case:", ""});
  for (int i = 1; i <= 30; ++i) {
    twice.insert(twice.end(),
                 {"Explanation line " + std::to_string(i) + " of why it matters.", ""});
  }
  twice.insert(twice.end(), code.begin(), code.end());
  twice.insert(twice.end(), {"", "Done."});
  for (int i = 1; i <= 30; ++i) {
    twice.insert(twice.end(), {"", "Closing remark " + std::to_string(i) + " after the code."});
  }
  const auto all_rows = drawn(twice);
  const std::size_t copy_row = static_cast<std::size_t>(
      std::find(all_rows.begin() + 14, all_rows.end(), "  " + code[0]) - all_rows.begin());
  // The frame that draws more than a screen starts once the line after the
  // first copy has begun, and ends with the view's top at or just above the
  // second. (With nothing after the first copy yet, the window fits there
  // as well as at its own place: nothing on the screen tells them apart.)
  for (std::size_t from = first_copy + 1; from < first_copy + 40; ++from) {
    for (std::size_t top = copy_row - 3; top <= copy_row + 2; ++top) {
      SCOPED_TRACE("code twice, a jump from " + std::to_string(from) + " words to the top at row " +
                   std::to_string(top));
      std::vector<std::size_t> ends;
      for (std::size_t w = 1; w < from; w += 3) ends.push_back(w);
      ends.push_back(from);
      std::size_t to = from;
      while (drawn(lines_after(twice, to)).size() < top + 44) ++to;
      for (std::size_t w = to; w < word_total(twice); w += 4) ends.push_back(w);
      ends.push_back(word_total(twice));
      read_frames(twice, ends);
    }
  }

  std::vector<std::string> tall_code = {"The code first:", ""};
  for (int i = 1; i <= 60; ++i) {
    tall_code.push_back("    value_" + std::to_string(i) + " = f(" + std::to_string(i) + ")");
  }
  tall_code.push_back("");
  std::string paragraph = "Then";
  while (paragraph.size() < 1600) paragraph += " words of a long paragraph";
  tall_code.push_back(paragraph + ".");
  const std::size_t code_words = word_total(tall_code) - word_total({paragraph + "."});
  std::vector<std::size_t> ends;
  for (std::size_t w = 1; w <= code_words + 20; w += 2) ends.push_back(w);
  // Then seven rows of the paragraph a frame.
  for (std::size_t w = code_words + 20; w < word_total(tall_code); w += 7 * 198 / 5) {
    ends.push_back(w);
  }
  ends.push_back(word_total(tall_code));
  EXPECT_TRUE(read_frames(tall_code, ends));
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
  // A row of the model's right-aligned to the CLI's wrap column, where its
  // notices end (those stand right above the input box, no row of a turn).
  const std::string deep = std::string(187, ' ') + "Page 3 of 7";
  const Case cases[] = {
      {"no rows", {}, 0},
      {"only blank rows", {"", "  "}, 0},
      {"the last line and the blank rows after it", {"● one", "  two", "", ""}, 1},
      {"a line wrapped into the next row", {"● one", "", words, "  next"}, 2},
      {"a table and the line right under it", {"● one", "  ┌─┐", "  └─┘", "  | a wi"}, 1},
      {"a table, a blank row, a line: only the line", {"● one", "  ┌─┐", "  └─┘", "", "  x"}, 4},
      {"a table at the end, whole", {"● one", "  ┌─┐", "  │a│", "  └─┘", ""}, 1},
      {"a table over the spinner's line", {"● one", "  ┌─┐", "  └─┘", "", "✢ Working… (1s)"}, 1},
      {"a table over the CLI's grey line", {"● one", "  ┌─┐", "  └─┘", "", "\x1d Called bw"}, 1},
      {"a table over a right-aligned row", {"● one", "  ┌─┐", "  └─┘", "", deep}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsettled_from(c.rows), c.from) << c.name;
  }
}

}  // namespace
}  // namespace wm
