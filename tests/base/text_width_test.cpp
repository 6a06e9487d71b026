#include "base/text_width.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace wm::text {
namespace {

// Columns the claude CLI (2.1.328) gave each of these, read off where it
// drew the word after it.
TEST(TextWidth, ColumnsAsTheCliCountsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"ASCII", "plain words", 11},
      {"wide emoji of one code point", "✅🎉✨⭐", 8},
      {"emoji of a later Unicode, one code point", "🧪🟢🥲🫠🩷", 10},
      {"text-style symbol alone", "⚠✔☺❤", 4},
      {"the same with U+FE0F", "⚠️✔️☺️❤️", 8},
      {"with U+FE0E", "⚠︎", 1},
      {"a pictograph shown as text unless U+FE0F follows", "🌡 🌡️", 4},
      {"family joined by U+200D", "👨‍👩‍👧‍👦", 2},
      {"skin tone", "👍🏽", 2},
      {"skin tone and U+200D", "👩🏽‍💻", 2},
      {"flag of two regional indicators", "🇩🇪", 2},
      {"a lone regional indicator", "🇩", 2},
      {"two flags", "🇩🇪🇯🇵", 4},
      {"keycap with U+FE0F", "1️⃣#️⃣", 4},
      {"keycap without U+FE0F", "1⃣", 2},
      {"a digit U+FE0F makes an emoji", "a 1️", 4},
      {"flag of tags", "🏴󠁧󠁢󠁳󠁣󠁴󠁿", 2},
      {"rainbow flag", "🏳️‍🌈", 2},
      {"combining accent", "e\u0301", 1},
      {"Devanagari: spacing vowel signs take a column, virama none", "नमस्ते हिन्दी क्षत्रिय", 17},
      {"Thai", "ภาษาไทย น้ำ", 10},
      {"CJK and Hangul", "日本語한국어", 12},
      {"full and half width", "Ａｶﾀｶﾅ", 6},
      {"Arabic", "مرحبا", 5},
      {"box drawing and block elements", "─│┌▁▂▃▅▇█░▒▓▎", 13},
      {"ambiguous width", "·…±Ω", 4},
      {"no-break space", "a\u00a0b", 3},
      {"invalid bytes, one column each as U+FFFD", "a\xff\xfe", 3},
      {"controls take none",
       "a\x1f"
       "b",
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.name;
}

// The cells of a text taken one code point at a time, as the screen takes
// them from chunks that may end anywhere: a cell's code points joined.
std::vector<std::string> cells_of(std::string_view text) {
  CellSplitter splitter;
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::decode_lossy_at(text, i);
    if (splitter.starts_cell(c) || cells.empty()) cells.emplace_back();
    utf8::append(cells.back(), c);
  }
  return cells;
}

TEST(TextWidth, WhatSharesACell) {
  struct Case {
    std::string text;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {"ab", {"a", "b"}},
      {"e\u0301x", {"e\u0301", "x"}},
      {"⚠️ ok", {"⚠️", " ", "o", "k"}},
      {"👨‍👩‍👧!", {"👨‍👩‍👧", "!"}},
      {"👍🏽👋🏿", {"👍🏽", "👋🏿"}},
      // Regional indicators pair up.
      {"🇩🇪🇯🇵🇩", {"🇩🇪", "🇯🇵", "🇩"}},
      {"1️⃣2", {"1️⃣", "2"}},
      // A spacing mark is a grapheme's part but a cell of its own.
      {"हि", {"ह", "ि"}},
      // A skin tone after a letter is no emoji's.
      {"a🏽", {"a", "🏽"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cells_of(c.text), c.cells) << c.text;
}

// Emoji newer than utf8proc's data count one column until the screen
// learns that the CLI draws them in two; then every count takes two. Only
// code points of the emoji blocks that the data leaves unassigned are ever
// learned, so nothing it knows is widened.
TEST(TextWidth, LearnedEmojiCountTwoColumns) {
  struct Case {
    const char* name;
    char32_t c;
    bool learnable;
  };
  const Case cases[] = {
      {"Unicode 16: face with bags under its eyes", 0x1FAE9, true},
      {"Unicode 17: distorted face", 0x1FAEA, true},
      {"Unicode 17: landslide", 0x1F6D8, true},
      {"reserved", 0x1FC00, true},
      {"an emoji the data knows, one column as text", 0x2639, false},
      {"a letter", 0x00E9, false},
      {"unassigned outside the emoji blocks", 0x0378, false},
      {"unassigned in plane 3", 0x3FFF0, false},
  };
  for (const auto& c : cases) {
    std::string s;
    utf8::append(s, c.c);
    DrawnWide wide;
    const std::size_t before = display_width(s, wide);
    EXPECT_EQ(DrawnWide::learnable(c.c), c.learnable) << c.name;
    wide.learn(c.c);
    EXPECT_EQ(wide.has(c.c), c.learnable) << c.name;
    const std::size_t after = c.learnable ? 2 : before;
    EXPECT_EQ(display_width(s, wide), after) << c.name;
    EXPECT_EQ(display_width(s + " and " + s, wide), 2 * after + 5) << c.name;
    EXPECT_EQ(first_cell_width(s + "x", wide), static_cast<int>(after)) << c.name;
    CellSplitter cells(wide);
    EXPECT_TRUE(cells.starts_cell(c.c)) << c.name;
    EXPECT_EQ(cells.width(), static_cast<int>(after)) << c.name;
    // Only what was learned; a fresh store knows none.
    EXPECT_EQ(display_width("\U0001FC01", wide), 1u) << c.name;
    EXPECT_EQ(display_width(s, DrawnWide()), before) << c.name;
  }
}

TEST(TextWidth, FirstCellWidth) {
  EXPECT_EQ(first_cell_width(""), 0);
  EXPECT_EQ(first_cell_width("ab"), 1);
  EXPECT_EQ(first_cell_width("字a"), 2);
  EXPECT_EQ(first_cell_width("⚠"), 1);
  EXPECT_EQ(first_cell_width("⚠️ a"), 2);
  EXPECT_EQ(first_cell_width("1️⃣"), 2);
  EXPECT_EQ(first_cell_width("1️"), 2);
}

}  // namespace
}  // namespace wm::text
