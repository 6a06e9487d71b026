#pragma once
// Text as the claude CLI lays it out on a terminal: which code points share
// a cell (a character and its combining marks, an emoji of several code
// points) and how many columns each cell takes. The Unicode data (grapheme
// clusters, categories, East Asian widths, Extended_Pictographic) comes
// from utf8proc; the widths of emoji newer than that data, from how the CLI
// draws them (DrawnWide).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wm::text {

// Emoji newer than utf8proc's data (unassigned there, so one column) that
// the CLI draws in two columns, learned from how it draws them (the screen
// sees it). The widths below count them two. Lock-free: the screens of all
// sessions learn while any reader counts.
class DrawnWide {
 public:
  constexpr DrawnWide() = default;
  DrawnWide(const DrawnWide&) = delete;
  DrawnWide& operator=(const DrawnWide&) = delete;

  // Only a code point of the emoji blocks (U+1F000..U+1FFFF) that utf8proc
  // has unassigned can be learned: none it knows can ever be widened.
  static bool learnable(char32_t c) { return c >= kFirst && c < kFirst + kBits && unassigned(c); }
  // c drawn in two columns on its own; ignored unless learnable.
  void learn(char32_t c);
  bool has(char32_t c) const {
    if (c < kFirst || c >= kFirst + kBits) return false;
    const std::uint32_t i = static_cast<std::uint32_t>(c - kFirst);
    return (bits_[i / 64].load(std::memory_order_relaxed) >> (i % 64)) & 1;
  }

  // The process's one, which the screens teach and the widths read unless
  // given another.
  static DrawnWide& process();

 private:
  static bool unassigned(char32_t c);  // by utf8proc's data
  static constexpr char32_t kFirst = 0x1F000;
  static constexpr std::uint32_t kBits = 0x1000;
  std::array<std::atomic<std::uint64_t>, kBits / 64> bits_{};
};

// Columns of one code point on its own: 0 for controls, combining marks
// and format characters, 2 for wide and full-width characters and those
// shown as emoji by default (and those `wide` learned), else 1.
int code_point_width(char32_t c, const DrawnWide& wide = DrawnWide::process());

// Splits a stream of code points into cells, one code point at a time,
// across pieces of text. Every emoji takes one cell of two columns,
// whatever its code points (a base with U+FE0F, a sequence joined by
// U+200D, a skin tone, a flag's pair, a keycap); any other character takes
// its own width, with the marks of width 0 that follow it.
class CellSplitter {
 public:
  explicit CellSplitter(const DrawnWide& wide = DrawnWide::process()) : wide_(&wide) {}
  // Takes the next code point: true when it starts a cell, false when it
  // joins the cell before it.
  bool starts_cell(char32_t c);
  // A printable ASCII character: it starts a cell of one column (which a
  // mark, or U+FE0F and U+20E3 after a digit, may still join).
  void take_ascii(char c) {
    prev_ = static_cast<unsigned char>(c);
    alone_ = false;
    state_ = 0;
    cell_ = {};
    cell_.base_width = 1;
    cell_.keycap_base = (c >= '0' && c <= '9') || c == '#' || c == '*';
  }
  // Columns of the cell taken last (0 before any).
  int width() const;
  // Something other than text came between (a control, a cursor move):
  // the next code point starts a cell.
  void reset() {
    prev_ = 0;
    alone_ = false;
    state_ = 0;
    cell_ = {};
  }

 private:
  struct Cell {
    int base_width = 0;
    bool pictographic = false;  // its base is Extended_Pictographic
    bool keycap_base = false;   // 0-9, # or *
    std::uint8_t regional = 0;  // regional indicators held
    bool emoji_style = false;   // U+FE0F
    bool joined = false;        // a U+200D and a pictograph after it
    bool tone = false;          // a skin tone after its base
    bool keycap = false;        // U+20E3
  };
  const DrawnWide* wide_;
  char32_t prev_ = 0;
  bool alone_ = false;      // prev_ started a cell and joins nothing
  std::int32_t state_ = 0;  // utf8proc's grapheme break state
  Cell cell_;
};

// Where the run of printable ASCII that starts at text[from] ends (`from`
// when there is none): each byte of it a cell of one column.
inline std::size_t printable_ascii_end(std::string_view text, std::size_t from) {
  while (from < text.size() && static_cast<unsigned char>(text[from]) >= 0x20 &&
         static_cast<unsigned char>(text[from]) < 0x7F)
    ++from;
  return from;
}

// Columns the text (UTF-8) takes: the sum of its cells' widths. Invalid
// bytes count one column each, as the terminal draws U+FFFD for them.
std::size_t display_width(std::string_view text, const DrawnWide& wide = DrawnWide::process());
// Columns of the first cell of the text; 0 when it is empty.
int first_cell_width(std::string_view text, const DrawnWide& wide = DrawnWide::process());

}  // namespace wm::text
