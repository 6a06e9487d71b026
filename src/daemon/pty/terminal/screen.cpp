#include "daemon/pty/terminal/screen.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

extern "C" {
#include <vterm.h>
}

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/text_width.hpp"
#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/terminal/session.hpp"

namespace wm::pty {

namespace {

// The pen attributes a cell keeps: the CLI draws a placeholder dim after
// a reverse-video cursor cell (libvterm 0.1.4 does not know SGR 2).
constexpr std::uint8_t kDim = 1;
constexpr std::uint8_t kReverse = 2;

// A foreground colour as the CLI set it: kDefaultFg, a palette index plus
// one, or kTrueColour with the 24-bit value. Only equality is ever asked.
constexpr std::uint32_t kDefaultFg = 0;
constexpr std::uint32_t kTrueColour = 0x1000000;

struct Pen {
  std::uint8_t attrs = 0;  // kDim, kReverse
  std::uint32_t fg = kDefaultFg;
};

struct Cell {
  char32_t ch = 0;            // its first code point; 0 = empty (never written or erased)
  std::uint32_t cluster = 0;  // 1 + index into the grid's clusters when it holds more
  bool wide_tail = false;     // second column of a wide character
  Pen pen;
  bool empty() const { return ch == 0 && !wide_tail; }
};

// libvterm lays text out by character widths older than the CLI's, and one
// code point at a time. So every character but printable ASCII reaches it
// as a stand-in of the CLI's width (a private-use character of one column,
// or a plane-3 one, which it counts two), and the grid puts the character
// in its place; what joins a cell (a mark, the rest of an emoji) never
// reaches libvterm but joins the cell on the grid.
constexpr char32_t kNarrowStandIn = 0xF0000;
constexpr char32_t kWideStandIn = 0x30000;
// The second column of a cell that grew to two (a base that U+FE0F made an
// emoji).
constexpr char32_t kTailStandIn = 0x10FFFD;
constexpr std::size_t kStandIns = 4096;

constexpr std::uint32_t kBoxMark = 0x276F;  // ❯

bool bullet_char(std::uint32_t c) {
  return c == 0x25CF || c == 0x23FA || c == 0x2022;  // ● ⏺ •
}

bool blank_char(std::uint32_t c) {
  return c == ' ' || c == 0xA0;
}

// The pen after an SGR sequence with these parameters ("38;5;2",
// "38:2::r:g:b"): the attributes libvterm does not report.
Pen apply_sgr(Pen pen, std::string_view params) {
  // Parameters, and their sub-parameters after colons ("38:2::r:g:b").
  std::array<unsigned, 64> v{};
  std::array<bool, 64> sub{};
  std::size_t n = 0;
  for (std::size_t i = 0; i <= params.size() && n < v.size(); ++i) {
    const char c = i < params.size() ? params[i] : ';';
    if (c == ';' || c == ':') {
      sub[n + 1 < sub.size() ? n + 1 : n] = c == ':';
      ++n;
    } else {
      v[n] = std::min(v[n] * 10 + static_cast<unsigned>(c - '0'), 100000u);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned code = v[i];
    if (sub[i]) continue;  // a stray sub-parameter
    if (code == 38 || code == 48 || code == 58) {
      // 38;5;n or 38;2;r;g;b (48, 58 alike), or the same with colons,
      // where an empty colour space may stand before r.
      std::size_t k = i + 1;
      const bool colons = k < n && sub[k];
      const unsigned kind = k < n ? v[k] : 0;
      std::size_t args = kind == 5 ? 1 : kind == 2 ? 3 : 0;
      if (colons && kind == 2) {
        std::size_t more = 0;
        while (k + 1 + more < n && sub[k + 1 + more]) ++more;
        if (more == 4) ++k;  // the colour space id
        args = std::min<std::size_t>(more, 3);
      }
      if (code == 38 && k + args < n) {
        if (kind == 5) {
          pen.fg = std::min(v[k + 1], 255u) + 1;
        } else if (kind == 2) {
          pen.fg = kTrueColour | (std::min(v[k + 1], 255u) << 16) |
                   (std::min(v[k + 2], 255u) << 8) | std::min(v[k + 3], 255u);
        }
      }
      i = std::min(n, k + args);
      if (colons) {
        while (i + 1 < n && sub[i + 1]) ++i;
      }
      continue;
    }
    if (code == 0) {
      pen = {};
    } else if (code == 2) {
      pen.attrs |= kDim;
    } else if (code == 22) {
      pen.attrs &= static_cast<std::uint8_t>(~kDim);
    } else if (code == 7) {
      pen.attrs |= kReverse;
    } else if (code == 27) {
      pen.attrs &= static_cast<std::uint8_t>(~kReverse);
    } else if (code >= 30 && code <= 37) {
      pen.fg = code - 30 + 1;
    } else if (code >= 90 && code <= 97) {
      pen.fg = code - 90 + 8 + 1;
    } else if (code == 39) {
      pen.fg = kDefaultFg;
    }
  }
  return pen;
}

struct Grid {
  int rows, cols;
  std::vector<Cell> cells;
  std::vector<std::uint8_t> wrapped;  // the terminal wrapped this row into the next
  // The row showed a call's block at a frame's end, and since then only
  // blanks were written in its first two columns and they were not erased:
  // the CLI writes its line for a finished call over the call's row.
  std::vector<std::uint8_t> called;
  // The code points of cells that hold more than one. An entry never
  // changes once made, so cells copied by a scroll may share it; those no
  // cell holds any more go when the list grows.
  std::vector<std::u32string> clusters;
  std::size_t compact_at = 4096;
  Grid(int r, int c)
      : rows(r), cols(c), cells(static_cast<std::size_t>(r) * c), wrapped(r), called(r) {}
  Cell* row(int r) { return cells.data() + static_cast<std::size_t>(r) * cols; }
  const Cell* row(int r) const { return cells.data() + static_cast<std::size_t>(r) * cols; }

  std::u32string_view cluster_of(const Cell& cell) const {
    if (cell.cluster == 0) return {&cell.ch, cell.ch == 0 ? 0u : 1u};
    return clusters[cell.cluster - 1];
  }
  // The cell holds `cps` from now on.
  void set_cluster(Cell& cell, std::u32string cps) {
    if (clusters.size() >= compact_at) compact();
    cell.ch = cps.front();
    clusters.push_back(std::move(cps));
    cell.cluster = static_cast<std::uint32_t>(clusters.size());
  }

 private:
  void compact() {
    std::vector<std::uint32_t> moved(clusters.size(), 0);
    std::vector<std::u32string> kept;
    for (Cell& cell : cells) {
      if (cell.cluster == 0) continue;
      std::uint32_t& to = moved[cell.cluster - 1];
      if (to == 0) {
        kept.push_back(std::move(clusters[cell.cluster - 1]));
        to = static_cast<std::uint32_t>(kept.size());
      }
      cell.cluster = to;
    }
    clusters = std::move(kept);
    compact_at = std::max<std::size_t>(4096, 2 * clusters.size());
  }
};

// Where the parser stands in the byte stream.
enum class Parse { Ground, Escape, Csi, String, StringEscape };

}  // namespace

struct Screen::Impl {
  int rows, cols;
  text::DrawnWide& wide;  // learns the emoji the CLI draws in two columns
  VTerm* vt = nullptr;
  Grid primary, alternate;
  Grid* grid = &primary;
  std::string held;  // a UTF-8 sequence cut off at the end of the last chunk
  std::string tail;  // the last bytes fed, for frame ends split across chunks
  // The pens of the latest echo seen: its text's (the model's bullet) and
  // its mark's (the CLI's own grey).
  mutable std::uint32_t last_echo_fg = kDefaultFg;
  mutable std::uint32_t last_mark_fg = kDefaultFg;
  // How the classic view drew its lines for finished calls, from the
  // block's indent on (finished_drawn_key), the latest first. When a dialog
  // closes it repaints the whole screen: every row erased and drawn anew
  // where it now stands, so a row's own past is gone there, and such a line
  // is known by being drawn as one was.
  std::deque<std::string> finished_drawn;
  static constexpr std::size_t kFinishedDrawnKept = 32;
  Pen pen;  // of the next glyph

  // The parser of the byte stream: it follows the escape sequences to know
  // which bytes are text and which are SGR sequences (libvterm reports
  // neither the dim attribute nor the colours' codes).
  Parse parse = Parse::Ground;
  std::string params;  // of the CSI sequence being read
  bool plain = true;   // it has no private marker nor intermediate: may be SGR
  text::CellSplitter cells;
  // The glyph of the cell being taken is on the grid (the last one put),
  // starting with `cell_base`: a code point that joins it goes there.
  bool cell_placed = false;
  char32_t cell_base = 0;
  // A code point our data does not know that the CLI drew in two columns:
  // learned once its cell ends with nothing joined to it.
  char32_t drawn_wide = 0;
  struct Placed {
    Grid* grid = nullptr;
    int row = 0, col = 0, width = 0;
  } last_glyph;  // the last glyph put
  // Bytes for libvterm not yet written, with stand-ins, and the characters
  // they stand for.
  std::string for_vterm;
  std::array<char32_t, kStandIns> stand_ins{};
  std::size_t stand_ins_used = 0;

  // Autowrap detection: libvterm's state layer keeps its pending-wrap flag to
  // itself, so we follow it. After a glyph, the cursor either advanced to
  // `expect` or (at the right margin) stays on it with a wrap pending. A
  // cursor report elsewhere cancels; a glyph at column 0 of the next row
  // while still pending is the terminal wrapping the row.
  struct Pending {
    bool active = false;
    int row = 0;
    int end = 0;  // column after the last glyph
    VTermPos expect{};
  } pending;

  Impl(int r, int c, text::DrawnWide& w)
      : rows(r), cols(c), wide(w), primary(r, c), alternate(r, c), cells(w) {}

  void clear_cell(Cell& cell) { cell = Cell{}; }

  // Writing over half of a wide character erases its other half.
  void break_wide_at(Cell* row, int col) {
    if (col < 0 || col >= cols) return;
    if (row[col].wide_tail && col > 0) clear_cell(row[col - 1]);
    if (!row[col].wide_tail && col + 1 < cols && row[col + 1].wide_tail) clear_cell(row[col + 1]);
    clear_cell(row[col]);
  }

  int putglyph(VTermGlyphInfo* info, VTermPos pos) {
    if (pos.row < 0 || pos.row >= rows || pos.col < 0 || pos.col >= cols) return 1;
    char32_t ch = info->chars[0];
    if (ch == kTailStandIn) return put_tail(pos);
    if (ch >= kNarrowStandIn && ch < kNarrowStandIn + kStandIns) {
      ch = stand_ins[ch - kNarrowStandIn];
    } else if (ch >= kWideStandIn && ch < kWideStandIn + kStandIns) {
      ch = stand_ins[ch - kWideStandIn];
    }
    const int width = std::max(1, info->width);
    // Wrapped: the last glyph reached the margin, or this one did not fit.
    if (pending.active && pos.col == 0 && pos.row == pending.row + 1 &&
        pending.end + width > cols) {
      grid->wrapped[pending.row] = 1;
    }
    Cell* row = grid->row(pos.row);
    break_wide_at(row, pos.col);
    if (width == 2 && pos.col + 1 < cols) break_wide_at(row, pos.col + 1);
    Cell& cell = row[pos.col];
    cell.ch = ch;
    cell.pen = pen;
    if (pos.col < static_cast<int>(kBlockIndent) && !blank_char(ch)) grid->called[pos.row] = 0;
    if (width == 2 && pos.col + 1 < cols) row[pos.col + 1].wide_tail = true;
    last_glyph = {grid, pos.row, pos.col, width};
    glyph_put(pos, width);
    return 1;
  }

  void glyph_put(VTermPos pos, int width) {
    pending.active = true;
    pending.row = pos.row;
    pending.end = pos.col + width;
    pending.expect = {pos.row, pending.end >= cols ? pos.col : pending.end};
  }

  // The second column of the last glyph, which grew to two.
  int put_tail(VTermPos pos) {
    const Placed& last = last_glyph;
    if (last.grid != grid || pos.row != last.row || pos.col != last.col + 1) return 1;
    Cell* row = grid->row(pos.row);
    if (pos.col + 1 < cols && row[pos.col + 1].wide_tail) clear_cell(row[pos.col + 1]);
    clear_cell(row[pos.col]);
    row[pos.col].wide_tail = true;
    last_glyph.width = 2;
    glyph_put({pos.row, last.col}, 2);
    return 1;
  }

  int movecursor(VTermPos pos) {
    if (pending.active && (pos.row != pending.expect.row || pos.col != pending.expect.col)) {
      pending.active = false;
    }
    return 1;
  }

  void move_cells(VTermRect dest, VTermRect src) {
    const int h = src.end_row - src.start_row, w = src.end_col - src.start_col;
    const bool whole_rows = src.start_col == 0 && src.end_col == cols && dest.start_col == 0;
    auto copy_row = [&](int i) {
      std::copy_n(grid->row(src.start_row + i) + src.start_col, w,
                  grid->row(dest.start_row + i) + dest.start_col);
      if (whole_rows) {
        grid->wrapped[dest.start_row + i] = grid->wrapped[src.start_row + i];
        grid->called[dest.start_row + i] = grid->called[src.start_row + i];
      }
    };
    if (dest.start_row > src.start_row) {
      for (int i = h - 1; i >= 0; --i) copy_row(i);
    } else if (dest.start_row < src.start_row) {
      for (int i = 0; i < h; ++i) copy_row(i);
    } else {
      // Same rows: std::copy_n over overlapping cells needs the right direction.
      for (int i = 0; i < h; ++i) {
        Cell* r = grid->row(src.start_row + i);
        if (dest.start_col > src.start_col) {
          std::copy_backward(r + src.start_col, r + src.end_col, r + dest.start_col + w);
        } else {
          std::copy(r + src.start_col, r + src.end_col, r + dest.start_col);
        }
      }
    }
    if (whole_rows && pending.active && pending.row >= src.start_row && pending.row < src.end_row) {
      pending.row += dest.start_row - src.start_row;
      pending.expect.row += dest.start_row - src.start_row;
    }
  }

  int erase(VTermRect rect) {
    for (int r = std::max(0, rect.start_row); r < std::min(rows, rect.end_row); ++r) {
      Cell* row = grid->row(r);
      const int from = std::max(0, rect.start_col), to = std::min(cols, rect.end_col);
      // A wide character cut by the edge goes whole.
      if (from > 0 && from < cols && row[from].wide_tail) clear_cell(row[from - 1]);
      if (to < cols && row[to].wide_tail) clear_cell(row[to]);
      for (int c = from; c < to; ++c) clear_cell(row[c]);
      if (to >= cols) grid->wrapped[r] = 0;
      if (from == 0 && to > 0) grid->called[r] = 0;
    }
    return 1;
  }

  int scrollrect(VTermRect rect, int downward, int rightward) {
    const int h = rect.end_row - rect.start_row, w = rect.end_col - rect.start_col;
    if (std::abs(downward) >= h || std::abs(rightward) >= w) {
      if (pending.row >= rect.start_row && pending.row < rect.end_row) pending.active = false;
      return erase(rect);
    }
    VTermRect dest = rect, src = rect, vacated = rect;
    if (downward > 0) {  // content moves up
      src.start_row += downward;
      dest.end_row -= downward;
      vacated.start_row = rect.end_row - downward;
    } else if (downward < 0) {
      src.end_row += downward;
      dest.start_row -= downward;
      vacated.end_row = rect.start_row - downward;
    }
    if (rightward > 0) {  // content moves left
      src.start_col += rightward;
      dest.end_col -= rightward;
      vacated.start_col = rect.end_col - rightward;
    } else if (rightward < 0) {
      src.end_col += rightward;
      dest.start_col -= rightward;
      vacated.end_col = rect.start_col - rightward;
    }
    // A row scrolled out of the region takes its pending wrap with it; one
    // that stays moves with its contents (move_cells).
    if (pending.active && pending.row >= rect.start_row && pending.row < rect.end_row &&
        (pending.row - downward < rect.start_row || pending.row - downward >= rect.end_row)) {
      pending.active = false;
    }
    move_cells(dest, src);
    erase(vacated);
    return 1;
  }

  int settermprop(VTermProp prop, VTermValue* val) {
    if (prop == VTERM_PROP_ALTSCREEN) {
      grid = val->boolean ? &alternate : &primary;
      pending.active = false;
    }
    return 1;
  }

  // The byte stream, to libvterm and the grid. `bytes` holds whole UTF-8
  // sequences only.
  void write(std::string_view bytes) {
    std::size_t from = 0;  // bytes before it have gone to for_vterm or libvterm
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      switch (parse) {
        case Parse::Ground:
          if (const std::size_t j = text::printable_ascii_end(bytes, i); j > i) {
            cells.take_ascii(bytes[j - 1]);
            cell_placed = true;
            cell_base = static_cast<unsigned char>(bytes[j - 1]);
            i = j;
          } else if (b >= 0x80) {
            text_char(bytes, from, i);
          } else {
            end_cell();
            if (b == 0x1b) parse = Parse::Escape;
            ++i;
          }
          break;
        case Parse::Escape:
          ++i;
          if (b == 0x1b) break;
          if (b == 0x18 || b == 0x1a) {
            parse = Parse::Ground;
          } else if (b == '[') {
            parse = Parse::Csi;
            params.clear();
            plain = true;
          } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
            parse = Parse::String;
          } else if (b >= 0x30 && b < 0x7F) {
            parse = Parse::Ground;
            if (b == 'c') {  // full reset
              flush(bytes, from, i);
              pen = {};
            }
          }
          // Intermediates (0x20-0x2F) and controls keep the sequence going.
          break;
        case Parse::Csi:
          ++i;
          if (b == 0x1b) {
            parse = Parse::Escape;
          } else if (b == 0x18 || b == 0x1a) {
            parse = Parse::Ground;
          } else if (b >= 0x40 && b < 0x7F) {
            parse = Parse::Ground;
            if (b == 'm' && plain) {
              // Glyphs after it take its pen.
              flush(bytes, from, i);
              pen = apply_sgr(pen, params);
            }
          } else if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
            // The run of parameter bytes at once.
            const std::size_t start = i - 1;
            while (i < n &&
                   ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';' || bytes[i] == ':'))
              ++i;
            if (params.size() + (i - start) <= 64) {
              params.append(bytes.substr(start, i - start));
            } else {
              plain = false;
            }
          } else if (b >= 0x20) {
            plain = false;  // a private marker or an intermediate: not SGR
          }
          break;
        case Parse::String:
          ++i;
          if (b == 0x07 || b == 0x18 || b == 0x1a) {
            parse = Parse::Ground;
          } else if (b == 0x1b) {
            parse = Parse::StringEscape;
          }
          break;
        case Parse::StringEscape:
          // ESC \ ends the string; any other ESC begins a new sequence.
          if (b == '\\') {
            parse = Parse::Ground;
            ++i;
          } else {
            parse = Parse::Escape;
          }
          break;
      }
    }
    flush(bytes, from, n);
  }

  // A character other than ASCII at bytes[i], in text: a stand-in of the
  // cell's width when it starts a cell, else it joins the cell on the grid.
  void text_char(std::string_view bytes, std::size_t& from, std::size_t& i) {
    const std::size_t at = i;
    const char32_t c = utf8::decode_lossy_at(bytes, i);
    if (c < 0xA0) {  // a C1 control: libvterm's to act on
      end_cell();
      return;
    }
    const bool two_columns =
        text::DrawnWide::learnable(c) && !wide.has(c) && drawn_over_space(bytes, from, at);
    // The character's bytes never reach libvterm.
    for_vterm.append(bytes.substr(from, at - from));
    from = i;
    if (cells.starts_cell(c)) {
      const int width = two_columns ? 2 : cells.width();
      drawn_wide = two_columns ? c : 0;
      // A mark with no character before it has nowhere to go.
      cell_placed = width > 0;
      if (!cell_placed) return;
      if (stand_ins_used == kStandIns) flush(bytes, from, from);
      stand_ins[stand_ins_used] = c;
      utf8::append(for_vterm, (width == 2 ? kWideStandIn : kNarrowStandIn) +
                                  static_cast<char32_t>(stand_ins_used));
      ++stand_ins_used;
      cell_base = c;
      return;
    }
    drawn_wide = 0;
    if (!cell_placed) return;
    // The cell's glyph is put first.
    flush(bytes, from, from);
    const Placed& at_cell = last_glyph;
    if (at_cell.grid != grid) return;
    Cell& cell = grid->row(at_cell.row)[at_cell.col];
    if (cell.ch != cell_base) return;
    std::u32string cps(grid->cluster_of(cell));
    cps += c;
    grid->set_cluster(cell, std::move(cps));
    if (cells.width() > at_cell.width && at_cell.col + 1 < cols) {
      // libvterm moves on by the column the cell grew by.
      utf8::append(for_vterm, kTailStandIn);
      flush(bytes, from, from);
    }
  }

  // The CLI draws a character two columns wide that a terminal may count
  // one (an emoji of a later Unicode, `⚠️`) over a space it writes in the
  // column after the character's, the cursor moved back onto the character's
  // column. Whether the bytes before bytes[at] (handed to libvterm first) did
  // so.
  bool drawn_over_space(std::string_view bytes, std::size_t& from, std::size_t at) {
    flush(bytes, from, at);
    const Placed& space = last_glyph;
    if (space.grid != grid || space.width != 1 || space.col == 0 ||
        grid->row(space.row)[space.col].ch != ' ')
      return false;
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    return cursor.row == space.row && cursor.col == space.col - 1;
  }

  // Something other than text: the next character starts a cell. A cell the
  // CLI drew two columns wide that holds one code point teaches its width.
  void end_cell() {
    if (drawn_wide != 0) {
      if (cell_base == drawn_wide) wide.learn(drawn_wide);
      drawn_wide = 0;
    }
    cells.reset();
    cell_placed = false;
  }

  // Hands libvterm what waits and bytes[from, to).
  void flush(std::string_view bytes, std::size_t& from, std::size_t to) {
    if (for_vterm.empty()) {
      if (to > from) vterm_input_write(vt, bytes.data() + from, to - from);
    } else {
      for_vterm.append(bytes.substr(from, to - from));
      vterm_input_write(vt, for_vterm.data(), for_vterm.size());
      for_vterm.clear();
    }
    from = to;
    stand_ins_used = 0;
  }

  // The input box's placeholder, drawn where typed text would go: a row
  // that reads "❯" and blanks, then a reverse-video cursor cell over the
  // placeholder's first character, the rest dim to the row's last written
  // cell. The lowest such row and the cursor cell's column.
  struct Hint {
    int row = -1;
    int col = 0;  // the cursor cell
    int end = 0;  // after the row's last written cell
  };
  Hint box_hint_at() const {
    for (int r = rows; r-- > 0;) {
      const Cell* row = grid->row(r);
      int last = cols - 1;
      while (last >= 0 && row[last].ch == 0) --last;
      int c = 0;
      while (c < last && row[c].ch == 0) ++c;
      if (c >= last || row[c].ch != kBoxMark) continue;
      ++c;
      while (c < last && (row[c].ch == 0 || blank_char(row[c].ch)) &&
             !(row[c].pen.attrs & kReverse))
        ++c;
      if (c >= last || !(row[c].pen.attrs & kReverse) || row[c].ch == 0 || blank_char(row[c].ch))
        continue;
      // Blanks may be skipped with cursor moves or drawn in any pen; every
      // other character is dim.
      bool dim = true;
      for (int k = c + 1; k <= last && dim; ++k)
        dim = row[k].wide_tail || row[k].ch == 0 || blank_char(row[k].ch) ||
              (row[k].pen.attrs & kDim);
      if (dim && (row[last].pen.attrs & kDim)) return {r, c, last + 1};
    }
    return {};
  }

  // The placeholder's text; "" when the box shows none.
  std::string hint_text(const Hint& h) const {
    std::string out;
    if (h.row < 0) return out;
    const Cell* row = grid->row(h.row);
    for (int c = h.col; c < h.end; ++c) {
      if (row[c].ch == 0 && !row[c].wide_tail) out += ' ';
      for (char32_t ch : grid->cluster_of(row[c])) utf8::append(out, ch);
    }
    return out;
  }

  // The pens the rows are told by, learnt from the echo of a prompt.
  struct Pens {
    std::uint32_t model = kDefaultFg;  // the model's bullet: the echo's text
    std::uint32_t cli = kDefaultFg;    // the CLI's grey: the echo's mark
    // Both seen: without them no row is told by its pen.
    bool known() const { return model != kDefaultFg && cli != kDefaultFg; }
  };

  // The pens of the echoed prompts: the lowest "❯ text" row whose text has
  // a colour of its own, else the last one seen (the echo may have scrolled
  // away).
  Pens echo_pens() const {
    for (int r = rows; r-- > 0;) {
      const Cell* row = grid->row(r);
      if (cols < 3 || row[0].ch == 0 || row[0].ch != kBoxMark) continue;
      if (row[1].ch != 0 && !blank_char(row[1].ch)) continue;
      const Cell& first = row[2];
      if (first.ch == 0 || blank_char(first.ch) || first.pen.fg == kDefaultFg) continue;
      if (first.pen.fg == row[0].pen.fg) continue;
      last_echo_fg = first.pen.fg;
      last_mark_fg = row[0].pen.fg;
      break;
    }
    return {last_echo_fg, last_mark_fg};
  }

  static bool has_glyph(const Cell& cell) { return cell.ch != 0 && !blank_char(cell.ch); }

  // How a row's first columns say whose it is.
  enum class Lead {
    Model,   // none of the CLI's marks: the model's, an echo's, or by place
    Notice,  // a block the CLI writes itself
    Call,    // a block the CLI draws for a call
    Grey,    // a line of the CLI's grey, where it stands above the input box
  };

  // A block the CLI writes itself (a usage limit, a retried stream, a
  // failure line): its bullet and text share one colour, neither the
  // default nor the model's. The model's blocks have the echo's colour on
  // the bullet and their own colours in the text.
  bool notice_row(const Cell* row, const Pens& pens) const {
    if (cols < 3 || row[0].ch == 0 || !bullet_char(row[0].ch)) return false;
    if (has_glyph(row[1])) return false;
    const std::uint32_t fg = row[0].pen.fg;
    if (fg == kDefaultFg || fg == pens.model) return false;
    return has_glyph(row[2]) && row[2].pen.fg == fg;
  }

  // The first row of a block the CLI draws for a call: a bullet in any pen
  // but the model's, its text in another (a drawn call, "Calling bw…"; the
  // summary of its hooks, "Ran 1 stop hook", has its bullet and text in the
  // default pen), or, while the call runs, that bullet
  // blinked off: a blank the CLI wrote in its grey where the bullet stood,
  // the next column a blank in another pen (as the row was drawn before:
  // skipped, or a space written with the text), the text not in the grey.
  // Its grey lines ("  ⎿  …") write both blanks in the grey and start in
  // it. The model's bullet has the echo's colour and never blinks.
  bool call_row(const Cell* row, const Pens& pens) const {
    if (cols < 3 || has_glyph(row[1])) return false;
    const Cell& mark = row[0];
    if (mark.ch != 0 && bullet_char(mark.ch)) return mark.pen.fg != pens.model;
    return mark.ch != 0 && blank_char(mark.ch) && mark.pen.fg == pens.cli &&
           (row[1].empty() || row[1].pen.fg != pens.cli) && has_glyph(row[2]) &&
           row[2].pen.fg != pens.cli;
  }

  // A row that starts at the block's indent in the CLI's grey, whatever pen
  // follows, nothing in its first two columns: a line of the CLI's, or the
  // model's code where a theme's highlighter draws a token in that same
  // grey (the light ANSI theme: a preprocessor's `#`, a decorator, a hunk
  // header, markup). The pen alone does not tell them apart.
  bool starts_grey(const Cell* row, const Pens& pens) const {
    constexpr int kIndent = static_cast<int>(kBlockIndent);
    if (cols <= kIndent) return false;
    for (int c = 0; c < kIndent; ++c)
      if (has_glyph(row[c])) return false;
    return has_glyph(row[kIndent]) && row[kIndent].pen.fg == pens.cli;
  }

  // The CLI's lines under a call, a block or the echo ("  ⎿  Error: …",
  // what a call returned, a spent limit's line, the tips under its spinner)
  // write their blanks before the mark in its grey; the model's rows leave
  // those columns empty or write them in the default pen.
  bool grey_blank_leads(const Cell* row, const Pens& pens) const {
    for (int c = 0; c < static_cast<int>(kBlockIndent) && c < cols; ++c)
      if (!row[c].empty() && blank_char(row[c].ch) && row[c].pen.fg == pens.cli) return true;
    return false;
  }

  // Its line for finished calls ("Ran 1 shell command · 1 failed", "Called
  // bw") ends in a blank it writes in its grey (where the classic view
  // shows "(ctrl+o to expand)"), or, in the classic view (the primary
  // screen: its rows move only by scrolling), stands in the row where the
  // call's block stood. A full-screen view redraws its rows where they
  // stand, so there a row's past tells nothing.
  bool finished_call_line(int r, const Pens& pens) const {
    const Cell* row = grid->row(r);
    const int end = row_end(r);
    if (end > 0 && blank_char(row[end - 1].ch) && row[end - 1].pen.fg == pens.cli) return true;
    if (grid != &primary) return false;
    if (grid->called[r]) return true;
    if (finished_drawn.empty()) return false;
    const std::string key = finished_drawn_key(r);
    return std::find(finished_drawn.begin(), finished_drawn.end(), key) != finished_drawn.end();
  }

  // Row r's glyphs from the block's indent on, with their pens. Blanks
  // count alike however drawn: a row drawn over another writes them, one
  // drawn anew skips them.
  std::string finished_drawn_key(int r) const {
    const Cell* row = grid->row(r);
    int end = row_end(r);
    while (end > 0 && !has_glyph(row[end - 1]) && !row[end - 1].wide_tail) --end;
    std::string key;
    for (int c = static_cast<int>(kBlockIndent); c < end; ++c) {
      const Cell& cell = row[c];
      const bool glyph = has_glyph(cell);
      const std::uint32_t parts[] = {glyph ? static_cast<std::uint32_t>(cell.ch) : 0u,
                                     glyph ? cell.pen.fg : 0u, glyph ? cell.pen.attrs : 0u,
                                     cell.wide_tail ? 1u : 0u};
      key.append(reinterpret_cast<const char*>(parts), sizeof parts);
    }
    return key;
  }

  // At a frame's end: the rows that show a call's block, and how the
  // classic view drew the lines it wrote over such rows once their calls
  // were done.
  void note_calls() {
    const Pens pens = echo_pens();
    if (!pens.known()) return;
    for (int r = 0; r < rows; ++r) {
      const Cell* row = grid->row(r);
      if (call_row(row, pens)) {
        grid->called[r] = 1;
      } else if (grid == &primary && grid->called[r] && starts_grey(row, pens) &&
                 !grey_blank_leads(row, pens)) {
        std::string key = finished_drawn_key(r);
        const auto known = std::find(finished_drawn.begin(), finished_drawn.end(), key);
        if (known != finished_drawn.end()) finished_drawn.erase(known);
        finished_drawn.push_front(std::move(key));
        if (finished_drawn.size() > kFinishedDrawnKept) finished_drawn.pop_back();
      }
    }
  }

  bool row_has_glyph(int r) const {
    const Cell* row = grid->row(r);
    for (int c = 0, end = row_end(r); c < end; ++c)
      if (has_glyph(row[c])) return true;
    return false;
  }

  // Each row's lead. A line of the CLI's grey stands above the input box (or a
  // dialog in its place), so the box is looked for only once a row starts in the grey.
  std::vector<Lead> leads_of(const Pens& pens) const {
    std::vector<Lead> leads(static_cast<std::size_t>(rows), Lead::Model);
    std::vector<int> finished;  // rows that may be a finished call's line
    std::optional<int> top;
    for (int r = 0; r < rows; ++r) {
      const Cell* row = grid->row(r);
      auto& lead = leads[static_cast<std::size_t>(r)];
      // A notice's own pens tell it: any colour but the model's.
      if (notice_row(row, pens)) {
        lead = Lead::Notice;
        continue;
      }
      if (!pens.known()) continue;
      if (call_row(row, pens)) {
        lead = Lead::Call;
        continue;
      }
      if (!starts_grey(row, pens)) continue;
      if (!top) top = box_top();
      if (r >= *top) continue;
      if (grey_blank_leads(row, pens)) {
        lead = Lead::Grey;
      } else if (finished_call_line(r, pens)) {
        finished.push_back(r);
      }
    }
    // A finished call's line is a block of its own, a blank row above and
    // below it; a row of the model's that looks like one stands among the
    // rows of its block (a line of code under or over it).
    const auto in_block = [&](int r) {
      return r >= 0 && r < *top && leads[static_cast<std::size_t>(r)] == Lead::Model &&
             row_has_glyph(r);
    };
    for (int r : finished)
      if (!in_block(r - 1) && !in_block(r + 1)) leads[static_cast<std::size_t>(r)] = Lead::Grey;
    if (top) mark_grey_details(leads, *top);
    return leads;
  }

  // What the CLI draws under a line of its grey right of the block's
  // indent (the words of a hook that failed or denied a call, the lines of
  // a reason, blank lines among them) is that line's, up to the next row
  // with anything in its first columns: the model's next block, the end
  // line, the input box. The notices right above the box are no part of it.
  void mark_grey_details(std::vector<Lead>& leads, int top) const {
    constexpr int kIndent = static_cast<int>(kBlockIndent);
    if (top < 0 || cols <= kIndent) return;
    int end = top;
    while (end > 0 && right_aligned_notice(end - 1)) --end;
    bool under_grey = false;
    for (int r = 0; r < end; ++r) {
      auto& lead = leads[static_cast<std::size_t>(r)];
      if (lead == Lead::Grey) {
        under_grey = true;
        continue;
      }
      const Cell* row = grid->row(r);
      bool leads_left = false;
      for (int c = 0; c <= kIndent && !leads_left; ++c) leads_left = has_glyph(row[c]);
      if (leads_left || lead != Lead::Model) {
        under_grey = false;
      } else if (under_grey && row_has_glyph(r)) {
        lead = Lead::Grey;
      }
    }
  }

  bool right_aligned_notice(int r) const {
    std::string text;
    append_cells(text, r, 0, row_end(r));
    return is_right_aligned_notice(text);
  }

  // After the row's last written cell; 0 when it has none.
  int row_end(int r) const {
    const Cell* row = grid->row(r);
    int last = cols - 1;
    while (last >= 0 && row[last].ch == 0) --last;
    return last + 1;
  }

  // Cells [from, end) of row r as text: empty cells before a later written
  // one as spaces, a wide character's tail as nothing.
  void append_cells(std::string& out, int r, int from, int end) const {
    const Cell* row = grid->row(r);
    for (int c = from; c < end; ++c) {
      const Cell& cell = row[c];
      if (cell.ch == 0) {
        if (!cell.wide_tail) out += ' ';
        continue;
      }
      if (cell.cluster == 0 && cell.ch < 0x80) {
        out += static_cast<char>(cell.ch);
        continue;
      }
      for (char32_t ch : grid->cluster_of(cell)) utf8::append(out, ch);
    }
  }

  // The input box's top ruler, by the rule every reader of the screen's
  // text asks (find_input_box), or that of a dialog in its place
  // (find_box_top); -1 when neither shows.
  int box_top() const {
    std::vector<std::optional<std::string>> texts(static_cast<std::size_t>(rows));
    const auto row_text = [&](std::size_t r) -> std::string_view {
      auto& text = texts[r];
      if (!text) {
        text.emplace();
        append_cells(*text, static_cast<int>(r), 0, row_end(static_cast<int>(r)));
      }
      return *text;
    };
    const auto top = find_box_top(static_cast<std::size_t>(rows), row_text);
    return top ? static_cast<int>(*top) : -1;
  }

  // Row r's colour goes on in the row under it: that row stands at the
  // block's indent with a first word that would not have fitted behind row
  // r, and the characters on both sides share a pen of a colour
  // (kColourGoesOn).
  bool colour_goes_on(int r) const {
    constexpr int kIndent = static_cast<int>(kBlockIndent);
    if (r + 1 >= rows || cols <= kIndent || grid->wrapped[r]) return false;
    const Cell* below = grid->row(r + 1);
    for (int c = 0; c < kIndent; ++c)
      if (!below[c].empty() && !blank_char(below[c].ch)) return false;
    const Cell& first = below[kIndent];
    if (first.empty() || first.wide_tail || blank_char(first.ch) || first.pen.fg == kDefaultFg)
      return false;
    int word = 0;
    while (kIndent + word < cols && !below[kIndent + word].empty() &&
           !blank_char(below[kIndent + word].ch))
      ++word;
    const Cell* row = grid->row(r);
    int end = cols;
    while (end > 0 && (row[end - 1].empty() || blank_char(row[end - 1].ch))) --end;
    if (end == 0 || end + 1 + word <= cols) return false;
    const Cell& last = row[end - 1].wide_tail && end >= 2 ? row[end - 2] : row[end - 1];
    return last.pen.fg == first.pen.fg && last.pen.attrs == first.pen.attrs;
  }

  // The placeholder is not typed text: its row reads as the empty box, the
  // cursor cell a blank. With `marks`, a notice's bullet reads as
  // kNoticeBullet, a call's as kCallBullet, a line of the CLI's grey above
  // the input box begins with kCliRow, and a row whose colour goes on ends
  // in kColourGoesOn; without them the text is what the CLI drew.
  std::string text(const Hint& hint, bool marks = true) const {
    std::string out;
    out.reserve(static_cast<std::size_t>(rows) * 64);
    std::vector<Lead> leads;
    if (marks) leads = leads_of(echo_pens());
    bool prev_wrapped = false;
    for (int r = 0; r < rows; ++r) {
      const std::size_t row_start = out.size();
      int end = row_end(r);
      if (r == hint.row) end = hint.col;
      const bool wrapped = grid->wrapped[r] != 0;
      if (end <= 0) {
        if (prev_wrapped) out += '\n';
        if (!wrapped) out += '\n';
      } else {
        int c = 0;
        switch (marks ? leads[static_cast<std::size_t>(r)] : Lead::Model) {
          case Lead::Notice:
            out += kNoticeBullet;
            c = 1;
            break;
          case Lead::Call:
            out += kCallBullet;
            c = 1;
            break;
          case Lead::Grey:
            out += kCliRow;
            c = 1;
            break;
          case Lead::Model:
            break;
        }
        append_cells(out, r, c, end);
        if (r == hint.row) {
          out += ' ';
        } else if (marks && r + 1 != hint.row && colour_goes_on(r) &&
                   wraps_past_block_indent(std::string_view(out).substr(row_start))) {
          out += kColourGoesOn;
        }
        if (!wrapped) out += '\n';
      }
      prev_wrapped = wrapped;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

namespace {

Screen::Impl* impl_of(void* user) {
  return static_cast<Screen::Impl*>(user);
}

const VTermStateCallbacks kCallbacks = {
    .putglyph = [](VTermGlyphInfo* info, VTermPos pos,
                   void* user) { return impl_of(user)->putglyph(info, pos); },
    .movecursor = [](VTermPos pos, VTermPos, int,
                     void* user) { return impl_of(user)->movecursor(pos); },
    .scrollrect = [](VTermRect rect, int down, int right,
                     void* user) { return impl_of(user)->scrollrect(rect, down, right); },
    .moverect =
        [](VTermRect dest, VTermRect src, void* user) {
          impl_of(user)->move_cells(dest, src);
          return 1;
        },
    .erase = [](VTermRect rect, int, void* user) { return impl_of(user)->erase(rect); },
    .initpen = [](void*) { return 1; },
    .setpenattr = [](VTermAttr, VTermValue*, void*) { return 1; },
    .settermprop = [](VTermProp prop, VTermValue* val,
                      void* user) { return impl_of(user)->settermprop(prop, val); },
    .bell = [](void*) { return 1; },
    .resize = [](int, int, VTermPos*, void*) { return 1; },
    .setlineinfo = [](int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; },
};

}  // namespace

Screen::Screen(int rows, int cols, text::DrawnWide& wide)
    : impl_(std::make_unique<Impl>(rows, cols, wide)) {
  impl_->vt = vterm_new(rows, cols);
  if (!impl_->vt) std::abort();
  vterm_set_utf8(impl_->vt, 1);
  // Replies to the CLI's queries are dropped: nothing is ever typed back.
  vterm_output_set_callback(
      impl_->vt, [](const char*, std::size_t, void*) {}, nullptr);
  VTermState* state = vterm_obtain_state(impl_->vt);
  vterm_state_set_callbacks(state, &kCallbacks, impl_.get());
  vterm_state_reset(state, 1);
}

Screen::~Screen() {
  vterm_free(impl_->vt);
}

namespace {

// Length of a UTF-8 sequence cut off at the end of `bytes` (0 when none):
// libvterm would garble a character split across two writes.
std::size_t partial_utf8_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = 0;
    if ((b & 0xE0) == 0xC0) {
      need = 2;
    } else if ((b & 0xF0) == 0xE0) {
      need = 3;
    } else if ((b & 0xF8) == 0xF0) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

// `s` ends with "ESC [ digits ; digits H".
bool ends_with_cursor_placement(std::string_view s) {
  if (!s.ends_with('H')) return false;
  std::size_t i = s.size() - 1;
  bool semicolon = false, digits = false;
  while (i-- > 0) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == ';' && digits && !semicolon) {
      semicolon = true;
      digits = false;
    } else {
      return c == '[' && semicolon && digits && i > 0 && s[i - 1] == '\x1b';
    }
  }
  return false;
}

// `s` ends with "ESC [ digits <final>": that sequence is taken off it.
bool take_cursor_move(std::string_view& s, char final) {
  if (!s.ends_with(final)) return false;
  std::size_t i = s.size() - 1;
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  if (i == s.size() - 1 || i < 2 || s[i - 1] != '[' || s[i - 2] != '\x1b') return false;
  s = s.substr(0, i - 2);
  return true;
}

// `s` ends with the cursor moved back into the input box as the CLI does
// after each redraw without its full-screen view (it draws below the
// scrolled text then, and moves relatively): a line feed, or a move down
// to the row under its footer, which the redraw that ends a turn erases
// ("ESC [ n B ESC [ K"); then "ESC [ n C" unless the column is the first,
// "ESC [ n A".
bool ends_with_parked_cursor(std::string_view s) {
  if (!take_cursor_move(s, 'A')) return false;
  take_cursor_move(s, 'C');
  if (s.ends_with("\x1b[K")) s.remove_suffix(3);
  return s.ends_with('\n') || take_cursor_move(s, 'B');
}

bool ends_with_frame_end(std::string_view s) {
  return ends_with_cursor_placement(s) || ends_with_parked_cursor(s);
}

// Bytes kept to find a frame's end that a chunk cut: its cursor placement
// and the title set after it.
constexpr std::size_t kFrameEndBytes = 128;

// The stream so far ends a frame: the CLI places the cursor after each
// redraw (or moves it back up into the box), and may set the title right
// after that. A BEL also ends the hyperlinks the CLI draws around URLs in
// the middle of a frame, so a BEL counts only as the end of a title that
// follows such an end.
bool ends_frame(std::string_view tail) {
  if (!tail.ends_with('\a')) return ends_with_frame_end(tail);
  const std::size_t osc = tail.rfind("\x1b]");
  if (osc == std::string_view::npos) return false;
  const std::string_view title = tail.substr(osc + 2);
  const bool is_title = title.size() >= 2 && title[0] >= '0' && title[0] <= '2' &&
                        title[1] == ';' && title.find('\a') == title.size() - 1;
  return is_title && ends_with_frame_end(tail.substr(0, osc));
}

}  // namespace

bool Screen::feed(std::string_view bytes) {
  std::string joined;
  if (!impl_->held.empty()) {
    joined = impl_->held + std::string(bytes);
    bytes = joined;
    impl_->held.clear();
  }
  const std::size_t cut = partial_utf8_tail(bytes);
  if (cut > 0) {
    impl_->held.assign(bytes.substr(bytes.size() - cut));
    bytes.remove_suffix(cut);
  }
  if (bytes.empty()) return false;
  impl_->write(bytes);
  impl_->tail +=
      bytes.size() >= kFrameEndBytes ? bytes.substr(bytes.size() - kFrameEndBytes) : bytes;
  if (impl_->tail.size() > kFrameEndBytes) {
    impl_->tail.erase(0, impl_->tail.size() - kFrameEndBytes);
  }
  const bool frame_end = cut == 0 && ends_frame(impl_->tail);
  if (frame_end) impl_->note_calls();
  return frame_end;
}

std::string Screen::text() const {
  return impl_->text(impl_->box_hint_at());
}

std::string Screen::box_hint() const {
  return impl_->hint_text(impl_->box_hint_at());
}

ScreenText Screen::read() const {
  const Impl::Hint hint = impl_->box_hint_at();
  return {impl_->text(hint), impl_->hint_text(hint), {}};
}

ScreenText Screen::read_as_drawn() const {
  const Impl::Hint hint = impl_->box_hint_at();
  return {impl_->text(hint), impl_->hint_text(hint), impl_->text(Impl::Hint{}, false)};
}

std::vector<std::size_t> Screen::frame_ends(std::string_view bytes) const {
  std::vector<std::size_t> ends;
  std::string window = impl_->tail;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != 'H' && c != 'A' && c != '\a') continue;
    // The sequences end within the tail's length before it.
    constexpr std::size_t kBack = kFrameEndBytes;
    if (i + 1 >= kBack) {
      window.assign(bytes.substr(i + 1 - kBack, kBack));
    } else {
      window = impl_->tail;
      window.append(bytes.substr(0, i + 1));
    }
    if (!ends_frame(window)) continue;
    // One frame's end sequences in a row end it once, after the last.
    if (!ends.empty()) {
      const std::string_view between = bytes.substr(ends.back(), i + 1 - ends.back());
      if (between.size() <= 64 && between.starts_with('\x1b') &&
          between.find('\x1b', 1) == std::string_view::npos) {
        ends.back() = i + 1;
        continue;
      }
    }
    ends.push_back(i + 1);
  }
  return ends;
}

std::shared_ptr<ScreenParser> new_screen_parser() {
  return std::make_shared<ScreenParser>();
}

void pty_reader_loop(process::UniqueFd reader, std::shared_ptr<ScreenParser> screen) {
  std::vector<char> buf(8192);
  for (;;) {
    ssize_t n = ::read(reader.get(), buf.data(), buf.size());
    if (n > 0) {
      screen->feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) break;  // end of input
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{reader.get(), POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    break;  // EIO once the slave side is gone, or any other error
  }
}

Task<std::string> screen_snapshot(PtySession& session) {
  auto g = co_await session.pty.lock();
  if (!g->has_value()) co_return std::string();
  co_return (*g)->screen->text();
}

ScreenText ScreenParser::read() const {
  std::lock_guard lk(mu_);
  return screen_.read();
}

ScreenText ScreenParser::read_as_drawn() const {
  std::lock_guard lk(mu_);
  return screen_.read_as_drawn();
}

void ScreenParser::feed(std::string_view bytes) {
  bool frame_end;
  {
    std::lock_guard lk(mu_);
    if (!following_) {
      frame_end = screen_.feed(bytes);
    } else {
      // Fed up to each frame's end, so each finished frame is kept.
      std::size_t fed = 0;
      for (std::size_t end : screen_.frame_ends(bytes)) {
        screen_.feed(bytes.substr(fed, end - fed));
        fed = end;
        keep_frame_locked();
      }
      // A frame kept wakes the reader, even when the chunk goes on; what
      // follows the last frame end ends none (frame_ends found every one).
      frame_end = fed > 0;
      if (fed < bytes.size()) {
        screen_.feed(bytes.substr(fed));
        if (!unframed_since_) unframed_since_ = std::chrono::steady_clock::now();
      }
    }
  }
  if (frame_end) frames_.notify();
}

void ScreenParser::keep_frame_locked() {
  unframed_since_.reset();
  ScreenText now = screen_.read();
  if (last_frame_ && last_frame_->text == now.text && last_frame_->box_hint == now.box_hint) return;
  last_frame_ = now;
  kept_bytes_ += now.text.size() + now.box_hint.size();
  kept_.push_back(std::move(now));
  while (kept_bytes_ > frame_bytes_ && kept_.size() > 1) {
    kept_bytes_ -= kept_.front().text.size() + kept_.front().box_hint.size();
    kept_.pop_front();
    dropped_ = true;
  }
}

void ScreenParser::begin_frames() {
  std::lock_guard lk(mu_);
  following_ = true;
  kept_.clear();
  kept_bytes_ = 0;
  dropped_ = false;
  last_frame_.reset();
  unframed_since_.reset();
}

void ScreenParser::end_frames() {
  std::lock_guard lk(mu_);
  following_ = false;
  kept_.clear();
  kept_bytes_ = 0;
  last_frame_.reset();
  unframed_since_.reset();
}

ScreenFrames ScreenParser::take_frames(std::chrono::milliseconds unframed) {
  std::lock_guard lk(mu_);
  ScreenFrames out;
  out.dropped = std::exchange(dropped_, false);
  if (!kept_.empty()) {
    out.screens.assign(std::make_move_iterator(kept_.begin()),
                       std::make_move_iterator(kept_.end()));
    kept_.clear();
    kept_bytes_ = 0;
    return out;
  }
  // Nothing finished since: the last finished frame, unless the CLI draws
  // without finishing frames.
  const bool drawing_unframed =
      unframed_since_ && std::chrono::steady_clock::now() - *unframed_since_ >= unframed;
  if (following_ && last_frame_ && !drawing_unframed) {
    out.screens.push_back(*last_frame_);
  } else {
    out.screens.push_back(screen_.read());
  }
  return out;
}

Task<Result<void>> pty_write(PtySession& session, std::string_view bytes, PtyWriteLimits limits) {
  auto g = co_await session.pty.lock();
  if (!g->has_value()) co_return unexpected(std::string("pty not started"));
  auto r = co_await (*g)->write_input(bytes, limits);
  if (!r) co_return unexpected("pty write failed: " + r.error());
  co_return Result<void>{};
}

}  // namespace wm::pty
