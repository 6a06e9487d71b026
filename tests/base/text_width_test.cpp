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
