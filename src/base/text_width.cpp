/*
 * Measures how many terminal columns UTF-8 text takes by grouping its code points into cells with
 * utf8proc's grapheme breaks and giving each cell one width. code_point_width rates one code
 * point. CellSplitter keeps the open cell's flags and prev_/state_ between calls, so a later code
 * point can still widen the cell. display_width and first_cell_width drive the splitter over
 * decoded text. A process-wide DrawnWide bitset makes the unassigned emoji code points it has
 * learned count two columns.
 */
#include "base/text_width.hpp"

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace wm::text {

namespace {

bool pictographic_class(int boundclass) {
  return boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC ||
         boundclass == UTF8PROC_BOUNDCLASS_E_BASE || boundclass == UTF8PROC_BOUNDCLASS_E_BASE_GAZ ||
         boundclass == UTF8PROC_BOUNDCLASS_GLUE_AFTER_ZWJ;
}

bool skin_tone(char32_t c) {
  return c >= 0x1F3FB && c <= 0x1F3FF;
}

// constinit makes the all-zero bitset static storage that is filled before any dynamic initializer
// runs.
constinit DrawnWide process_drawn_wide;

}  // namespace

bool DrawnWide::unassigned(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->category == UTF8PROC_CATEGORY_CN;
}

void DrawnWide::learn(char32_t c) {
  if (!learnable(c)) return;
  // Bit index from the start of the block: for U+1F0C5, i is 197, which is word 3, bit 5.
  const std::uint32_t i = static_cast<std::uint32_t>(c - kFirst);
  bits_[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_relaxed);
}

DrawnWide& DrawnWide::process() {
  return process_drawn_wide;
}

int code_point_width(char32_t c, const DrawnWide& wide) {
  // Only printable ASCII is one column; DEL and the other control codes are zero.
  if (c < 0x80) return c >= 0x20 && c < 0x7F ? 1 : 0;
  if (c > 0x10FFFF) return 1;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  const utf8proc_property_t* p = utf8proc_get_property(cp);
  switch (p->category) {
    case UTF8PROC_CATEGORY_CN:
      // An unassigned code point counts two only once it has been learned; until then, utf8proc's
      // width stands.
      return wide.has(c) ? 2 : utf8proc_charwidth(cp);
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return 0;
    case UTF8PROC_CATEGORY_MC:
      // A spacing mark takes a column of its own, as the CLI counts it.
      return 1;
    default:
      return utf8proc_charwidth(cp);
  }
}

bool CellSplitter::starts_cell(char32_t c) {
  // Two of a character that stands alone (a rule's "─") always break, and
  // the cell is as before.
  if (c == prev_ && alone_) return true;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  const int boundclass = utf8proc_get_property(cp)->boundclass;
  const bool breaks = prev_ == 0 || utf8proc_grapheme_break_stateful(
                                        static_cast<utf8proc_int32_t>(prev_), cp, &state_);
  prev_ = c;
  alone_ = false;
  if (!breaks) {
    // One grapheme: an emoji's base takes all of it; any other character
    // only the marks of width 0 (a spacing mark has a column of its own).
    const bool emoji = cell_.pictographic || cell_.regional > 0;
    // Without an emoji base, only a zero-width code point joins; a wider one starts its own cell,
    // even inside one grapheme.
    if (emoji || code_point_width(c, *wide_) == 0) {
      if (c == 0xFE0F) {
        cell_.emoji_style = true;
      } else if (c == 0x20E3) {
        cell_.keycap = true;
      } else if (skin_tone(c)) {
        cell_.tone = cell_.pictographic;
      } else if (boundclass == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR) {
        ++cell_.regional;
      } else if (pictographic_class(boundclass)) {
        cell_.joined = cell_.pictographic;
      }
      return false;
    }
  }
  cell_ = {};
  cell_.base_width = code_point_width(c, *wide_);
  cell_.pictographic = pictographic_class(boundclass);
  cell_.keycap_base = (c >= '0' && c <= '9') || c == '#' || c == '*';
  cell_.regional = boundclass == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR ? 1 : 0;
  alone_ = boundclass == UTF8PROC_BOUNDCLASS_OTHER;
  return true;
}

int CellSplitter::width() const {
  // A regional indicator is drawn as an emoji alone too.
  if (cell_.joined || cell_.tone || cell_.regional > 0 || cell_.keycap) return 2;
  // U+FE0F widens only a pictograph or a keycap base; after a letter, the base width is kept.
  if (cell_.emoji_style && (cell_.pictographic || cell_.keycap_base)) return 2;
  return cell_.base_width;
}

std::size_t display_width(std::string_view text, const DrawnWide& wide) {
  CellSplitter cells(wide);
  std::size_t total = 0;
  int last = 0;  // the cell being taken, which may still grow
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (const std::size_t j = printable_ascii_end(text, i); j > i) {
      // Adds the previous open cell and each run byte except the last, which stays open for a
      // mark. For "xy" at the start, total gets 0 + 1 and last becomes 1, so the result is 2.
      total += static_cast<std::size_t>(last) + (j - i - 1);
      cells.take_ascii(text[j - 1]);
      last = 1;
      i = j;
      continue;
    }
    if (b < 0x80) {  // a control
      total += static_cast<std::size_t>(last);
      cells.reset();
      last = 0;
      ++i;
      continue;
    }
    const char32_t c = utf8::decode_lossy_at(text, i);
    // A cell is added to total only when the next cell closes it, because a joining code point can
    // still change its width.
    if (cells.starts_cell(c)) total += static_cast<std::size_t>(last);
    last = cells.width();
  }
  return total + static_cast<std::size_t>(last);
}

int first_cell_width(std::string_view text, const DrawnWide& wide) {
  if (text.empty()) return 0;
  CellSplitter cells(wide);
  std::size_t i = 0;
  cells.starts_cell(utf8::decode_lossy_at(text, i));
  int width = cells.width();
  // Stops at the code point that starts a second cell, so the result is the width of the first
  // cell together with everything joined to it.
  while (i < text.size() && !cells.starts_cell(utf8::decode_lossy_at(text, i))) {
    width = cells.width();
  }
  return width;
}

}  // namespace wm::text
