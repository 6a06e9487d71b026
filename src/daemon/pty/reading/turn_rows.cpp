#include "daemon/pty/reading/turn_rows.hpp"

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"

namespace wm {

namespace {

// Rows compare without the blanks at their ends, which the CLI writes or
// leaves as it likes.
std::string_view key_of(std::string_view row) {
  return utf8::trim_end(row);
}

bool blank(std::string_view row) {
  return utf8::trim(row).empty();
}

// A row of a table as the CLI draws one: box-drawing characters at its left
// edge (after the block's bullet or indent).
bool table_row(std::string_view row) {
  std::string_view t = utf8::trim_start(row);
  for (std::string_view bullet : kBlockBullets) {
    if (t.starts_with(bullet)) {
      t = utf8::trim_start(t.substr(bullet.size()));
      break;
    }
  }
  if (t.empty()) return false;
  std::size_t at = 0;
  const char32_t c = utf8::decode_at(t, at);
  return c >= 0x2500 && c <= 0x257F;
}

// Text a window's join must repeat at least: less is too likely chance.
constexpr std::size_t kMinJoinBytes = 16;
constexpr std::size_t kMinJoinRows = 2;

// A row below the answer while the CLI works: blank, its spinner's line or
// what it shows under it, a right-aligned indicator (the reasoning effort).
bool below_text(std::string_view row) {
  return blank(row) || starts_with_status_glyph(row) || is_right_aligned_notice(row) ||
         utf8::trim_start(row).starts_with("⎿");
}

}  // namespace

std::size_t unsettled_from(const std::vector<std::string>& rows) {
  std::size_t end = rows.size();
  while (end > 0 && below_text(rows[end - 1])) --end;
  if (end == 0) return 0;
  std::size_t from = end - 1;
  while (from > 0 && row_wraps_into(rows[from - 1], rows[from])) --from;
  // A table right above the line: the line may yet turn out to be its next
  // row, drawn as text until it is whole.
  while (from > 0 && table_row(rows[from - 1])) --from;
  return from;
}

std::size_t TurnRows::count_of(const std::string& row) const {
  const auto it = counts_.find(row);
  return it == counts_.end() ? 0 : it->second;
}

void TurnRows::count(std::size_t from, std::size_t to, int by) {
  for (std::size_t i = from; i < to; ++i) {
    if (blank(rows_[i])) continue;
    std::string key(key_of(rows_[i]));
    if (by > 0) {
      ++counts_[key];
    } else if (auto it = counts_.find(key); it != counts_.end() && --it->second == 0) {
      counts_.erase(it);
    }
  }
}

void TurnRows::settle() {
  const std::size_t was = std::min(settled_, rows_.size());
  settled_ = unsettled_from(rows_);
  // The rows below `was` are counted already.
  if (settled_ > was) {
    count(was, settled_, +1);
  } else if (settled_ < was) {
    count(settled_, was, -1);
  }
}

TurnRows::Read TurnRows::add(std::string_view text, bool from_top) {
  const auto lines = split_lines(text);
  if (!from_top) {
    const bool same =
        whole_seen_ && !lost_ && std::equal(lines.begin(), lines.end(), rows_.begin(), rows_.end());
    if (same) return Read::Whole;
    counts_.clear();
    rows_.assign(lines.begin(), lines.end());
    settled_ = 0;
    settle();
    whole_seen_ = true;
    lost_ = false;
    ++version_;
    return Read::Whole;
  }
  std::size_t top = 0;
  while (top < lines.size() && blank(lines[top])) ++top;
  if (top == lines.size()) return Read::Empty;
  if (lost_) return Read::Unneeded;
  const std::size_t n = lines.size() - top;
  // Blank rows after the last settled text need not show again: the CLI
  // drops them when the end line comes.
  std::size_t s = settled_;
  while (s > 0 && blank(rows_[s - 1])) --s;
  // Where the window's top row may stand among the settled rows: it must
  // repeat all of them from there on.
  auto fits = [&](std::size_t p) {
    for (std::size_t i = p; i < s; ++i) {
      if (key_of(rows_[i]) != key_of(lines[top + i - p])) return false;
    }
    return true;
  };
  auto lose = [&] {
    lost_ = true;
    ++version_;
    return Read::Lost;
  };
  // The longest repetition: a shorter one holds only rows of it.
  std::optional<std::size_t> at;
  for (std::size_t p = s > n ? s - n : 0; whole_seen_ && p < s && !at; ++p) {
    if (fits(p)) at = p;
  }
  if (!at) return lose();
  const std::size_t p = *at;
  // A row seen once pins the window's place: two places it fits at would
  // show that row twice. Without one, new rows that repeat old ones fit as
  // well as the rows they repeat.
  std::size_t text_rows = 0, text_bytes = 0;
  bool once = false;
  for (std::size_t i = p; i < s; ++i) {
    if (blank(rows_[i])) continue;
    ++text_rows;
    text_bytes += utf8::trim(rows_[i]).size();
    if (count_of(std::string(key_of(rows_[i]))) == 1) once = true;
  }
  if (text_rows < kMinJoinRows || text_bytes < kMinJoinBytes || !once) return lose();
  count(p, settled_, -1);
  rows_.resize(p);
  rows_.insert(rows_.end(), lines.begin() + static_cast<std::ptrdiff_t>(top), lines.end());
  settled_ = p;
  settle();
  ++version_;
  return Read::Joined;
}

std::string TurnRows::first_rows(std::size_t n) const {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += rows_[i];
  }
  return out;
}

}  // namespace wm
