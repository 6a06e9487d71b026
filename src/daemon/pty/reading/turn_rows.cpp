#include "daemon/pty/reading/turn_rows.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"

namespace wm {

namespace {

// A gathered row without the mark TurnRows put at its end.
std::string_view as_read(std::string_view row) {
  if (row.ends_with(kRowGoesOn)) row.remove_suffix(1);
  return row;
}

// A row's text without the marks at its end (kColourGoesOn of the screen's
// text, kRowGoesOn): the marks say how it goes on, not what it holds.
std::string_view shown(std::string_view row) {
  row = as_read(row);
  if (row.ends_with(kColourGoesOn)) row.remove_suffix(1);
  return row;
}

// Rows compare without the blanks at their ends, which the CLI writes or
// leaves as it likes.
std::string_view key_of(std::string_view row) {
  return utf8::trim_end(shown(row));
}

bool blank(std::string_view row) {
  return utf8::trim(shown(row)).empty();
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

// Characters that may open markup (or a table row, a heading, a quote, drawn
// as text until whole): the CLI draws a word with one otherwise once the
// markup is closed.
constexpr std::string_view kMarkupOpeners = "*_`[~<\\&|#>";

// Text a window's join must repeat at least.
constexpr std::size_t kMinJoinBytes = 16;
// Words the end of the rows gathered may lose in the next reading: what the
// CLI shows below the answer while it works (its spinner's line, the effort
// indicator) is gone once the end line comes.
constexpr std::size_t kSlackWords = 64;

// Where the answer's rows end: below them, while the CLI works, blank rows,
// the CLI's grey lines (what it shows under its spinner, "⎿ Tip: …", among
// them) and its spinner's line at the left edge.
std::size_t text_end_of(const std::vector<std::string>& rows) {
  std::size_t end = rows.size();
  while (end > 0) {
    const std::string_view row = rows[end - 1];
    if (!blank(row) && !starts_with_status_glyph(row) && !is_cli_row(row)) break;
    --end;
  }
  return end;
}

// How a word follows the one before it.
enum class Link {
  Same,   // in the same row, or the first word
  Wrap,   // in the next row, which the row before wraps into
  Break,  // in the next row, a line of its own
  Blank,  // after blank rows
};

// Words are runs of bytes between blanks: spaces, and the no-break space
// the CLI draws in a list item before a number once the period after it
// has come (a reading before showed a space there).
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";

std::size_t word_start(std::string_view row, std::size_t i) {
  while (i < row.size()) {
    if (row[i] == ' ') {
      ++i;
    } else if (row.substr(i).starts_with(kNoBreakSpace)) {
      i += kNoBreakSpace.size();
    } else {
      return i;
    }
  }
  return std::string_view::npos;
}

std::size_t word_end(std::string_view row, std::size_t i) {
  while (i < row.size() && row[i] != ' ' && !row.substr(i).starts_with(kNoBreakSpace)) ++i;
  return i;
}

struct Word {
  std::string_view text;
  std::size_t row = 0;  // of the rows it was taken from
  std::size_t at = 0;   // byte offset in its row
  Link link = Link::Same;
};

// The words (runs of bytes other than spaces) of rows[from..], `wraps` what
// the rows above say of each row.
std::vector<Word> words_of(const std::vector<std::string_view>& rows,
                           const std::vector<RowWrap>& wraps, std::size_t from) {
  std::vector<Word> out;
  std::optional<std::size_t> last_row;
  for (std::size_t r = from; r < rows.size(); ++r) {
    const std::string_view row = shown(rows[r]);
    bool first = true;
    for (std::size_t i = word_start(row, 0); i != std::string_view::npos;) {
      const std::size_t end = word_end(row, i);
      Link link = Link::Same;
      if (first && last_row) {
        link = *last_row + 1 != r ? Link::Blank : wraps[r].wraps ? Link::Wrap : Link::Break;
      }
      out.push_back({row.substr(i, end - i), r, i, link});
      first = false;
      i = word_start(row, end);
    }
    if (!first) last_row = r;
  }
  return out;
}

std::size_t word_count(std::string_view row) {
  std::size_t n = 0;
  row = shown(row);
  for (std::size_t i = word_start(row, 0); i != std::string_view::npos;
       i = word_start(row, word_end(row, i)))
    ++n;
  return n;
}

std::vector<std::string_view> views(const std::vector<std::string>& rows) {
  return {rows.begin(), rows.end()};
}

// For each position of `in`, how many words from there repeat the start of
// `pattern` (compared by hash; the caller checks the place it takes).
std::vector<std::size_t> repeats_of(const std::vector<Word>& pattern, const std::vector<Word>& in) {
  std::vector<std::uint64_t> s;
  s.reserve(pattern.size() + 1 + in.size());
  const std::hash<std::string_view> hash;
  for (const Word& w : pattern) s.push_back(hash(w.text) | 1);
  s.push_back(0);  // no word hashes to it
  for (const Word& w : in) s.push_back(hash(w.text) | 1);
  // The Z-function: z[i] is the longest common prefix of s and s[i..].
  std::vector<std::size_t> z(s.size(), 0);
  for (std::size_t i = 1, l = 0, r = 0; i < s.size(); ++i) {
    if (i < r) z[i] = std::min(r - i, z[i - l]);
    while (i + z[i] < s.size() && s[z[i]] == s[i + z[i]]) ++z[i];
    if (i + z[i] > r) l = i, r = i + z[i];
  }
  return {z.begin() + static_cast<std::ptrdiff_t>(pattern.size() + 1), z.end()};
}

bool goes_on(Link link) {
  return link == Link::Same || link == Link::Wrap;
}

// What a reading shows of the rows it takes the place of.
struct Redrawn {
  // The CLI drew as lines of their own words it had shown in one line, or
  // the other way round: it lays out a paragraph anew as it streams it.
  bool relaid = false;
  // Rows the line that ends the repeated words grew by.
  std::size_t grown = 0;
};

// Compares `old` from `from` with `now` (the words of the rows now drawn,
// `fresh`) as far as they hold the same words. Where `now` shows a line of
// its own after a word that `old` showed going on in the same line, the CLI
// cut a paragraph it is still laying out: that row of `fresh` goes on in the
// next.
Redrawn compare_rows(const std::vector<Word>& old, std::size_t from, const std::vector<Word>& now,
                     std::vector<std::string>& fresh) {
  Redrawn out;
  std::size_t k = 0;
  while (from + k < old.size() && k < now.size() && old[from + k].text == now[k].text) {
    const Link was = old[from + k].link;
    if (k > 0 && now[k].link == Link::Break && goes_on(was)) {
      std::string& row = fresh[now[k - 1].row];
      if (!row.ends_with(kRowGoesOn)) row += kRowGoesOn;
      out.relaid = true;
    } else if (k > 0 && was == Link::Break && goes_on(now[k].link)) {
      out.relaid = true;
    }
    ++k;
  }
  for (k = std::max<std::size_t>(k, 1); k < now.size() && goes_on(now[k].link); ++k) {
    if (now[k].link == Link::Wrap) ++out.grown;
  }
  return out;
}

// Row `r` ends a line although the next row of text goes on right under it,
// and nothing in how the next row looks says it starts a line of its own: a
// line break the model wrote, or a cut the CLI made while it streamed.
bool plain_break_after(const std::vector<std::string>& rows, const std::vector<RowWrap>& wraps,
                       std::size_t r) {
  return r + 1 < rows.size() && !blank(rows[r]) && !blank(rows[r + 1]) &&
         !rows[r].ends_with(kRowGoesOn) && !wraps[r + 1].wraps &&
         !starts_own_line(shown(rows[r + 1]));
}

// Rows of the line that row `r` ends.
std::size_t line_rows(const std::vector<RowWrap>& wraps, std::size_t r) {
  std::size_t n = 1;
  while (r > 0 && wraps[r].wraps) ++n, --r;
  return n;
}

std::size_t unsettled_from(const std::vector<std::string>& rows,
                           const std::vector<RowWrap>& wraps) {
  const std::size_t end = text_end_of(rows);
  if (end == 0) return 0;
  std::size_t from = end - 1;
  while (from > 0 && wraps[from].wraps) --from;
  // A table right above the line: the line may yet turn out to be its next
  // row, drawn as text until it is whole.
  while (from > 0 && table_row(rows[from - 1])) --from;
  return from;
}

}  // namespace

std::size_t unsettled_from(const std::vector<std::string>& rows) {
  return unsettled_from(rows, row_wraps(views(rows)));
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

void TurnRows::settle(std::size_t changed) {
  // Rows above the change say what they said, but for the line the change
  // is in: what a row says may depend on the rows under it.
  std::size_t from = std::min(changed, wraps_.size());
  from = from > 0 ? from - 1 : 0;
  while (from > 0 && wraps_[from].wraps) --from;
  if (from == 0) wraps_.assign(rows_.empty() ? 0 : 1, RowWrap{});
  row_wraps_from(views(rows_), wraps_, from);
  settled_ = unsettled_from(rows_, wraps_);
  text_end_ = text_end_of(rows_);
  line_from_ = settled_;
  while (line_from_ < rows_.size() && table_row(rows_[line_from_])) ++line_from_;
  // A line the CLI wrapped that a plain break ends may be a cut it has not
  // drawn whole yet, or a block whose blank row it has not drawn yet: what
  // follows it may still join it.
  stream_end_ = settled_;
  for (std::size_t r = 1; r < settled_; ++r) {
    if (plain_break_after(rows_, wraps_, r) && wraps_[r].wraps) {
      stream_end_ = r + 1;
      break;
    }
  }
}

bool TurnRows::unsure() const {
  if (!cuts_possible_) return false;
  // The CLI cuts a paragraph into parts of many rows: a shorter line is no part.
  for (std::size_t r = 0; r < final_from_ && r < rows_.size(); ++r) {
    if (plain_break_after(rows_, wraps_, r) && line_rows(wraps_, r) >= kCutLineRows) return true;
  }
  return false;
}

void TurnRows::note_redrawn(bool relaid, std::size_t grown) {
  if (relaid || grown >= kUnseenCutRows) cuts_possible_ = true;
}

void TurnRows::replace_from(std::size_t row, std::vector<std::string> rows) {
  if (std::equal(rows.begin(), rows.end(), rows_.begin() + static_cast<std::ptrdiff_t>(row),
                 rows_.end()))
    return;
  count(row, rows_.size(), -1);
  rows_.resize(row);
  rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  count(row, rows_.size(), +1);
  settle(row);
  ++version_;
}

TurnRows::Read TurnRows::add(std::string_view text, bool from_top) {
  const auto lines = split_lines(text);
  if (!from_top) {
    const bool same =
        whole_seen_ && !lost_ &&
        std::equal(lines.begin(), lines.end(), rows_.begin(), rows_.end(),
                   [](std::string_view a, const std::string& b) { return a == as_read(b); });
    if (same) {
      final_from_ = 0;
      return Read::Whole;
    }
    std::vector<std::string> fresh(lines.begin(), lines.end());
    const auto now = words_of(lines, row_wraps(lines), 0);
    const std::vector<Word> old =
        whole_seen_ && !lost_ ? words_of(views(rows_), wraps_, 0) : std::vector<Word>{};
    const Redrawn redrawn = compare_rows(old, 0, now, fresh);
    note_redrawn(redrawn.relaid, redrawn.grown);
    whole_seen_ = true;
    lost_ = false;
    final_from_ = 0;
    replace_from(0, std::move(fresh));
    return Read::Whole;
  }
  std::size_t top = 0;
  while (top < lines.size() && blank(lines[top])) ++top;
  if (top == lines.size()) return Read::Empty;
  if (lost_) return Read::Unneeded;
  if (!whole_seen_) {
    lose();
    return Read::Lost;
  }
  const std::vector<std::string_view> window(lines.begin() + static_cast<std::ptrdiff_t>(top),
                                             lines.end());
  auto now = words_of(window, row_wraps(window), 0);
  // The window ends where the turn now ends, so its top stands no further
  // back than its own words from the end of the rows gathered.
  std::size_t from = rows_.size(), behind = 0;
  while (from > 0 && behind < now.size() + kSlackWords) behind += word_count(rows_[--from]);
  const auto old = words_of(views(rows_), wraps_, from);
  // The window must repeat every settled word from its place on, and the
  // words of the line the CLI was drawing up to any that may open markup
  // (it draws those anew once the markup is closed): a place that fits the
  // settled words alone may be an earlier copy of them.
  std::size_t settled_words = 0;
  while (settled_words < old.size() && old[settled_words].row < settled_) ++settled_words;
  std::size_t must_repeat = settled_words;
  // The line's last word may still grow: the window's word there starts so.
  std::optional<std::size_t> growing;
  if (!old.empty() && old.front().row <= line_from_) {
    std::size_t k = settled_words;
    while (k < old.size() && old[k].row < line_from_) ++k;
    std::size_t end = k;
    while (end < old.size() && old[end].row < text_end_) ++end;
    for (; k < end; ++k) {
      if (old[k].text.find_first_of(kMarkupOpeners) != std::string_view::npos) break;
      if (k + 1 == end) {
        growing = k;
      } else {
        must_repeat = k + 1;
      }
    }
  }
  // The place is certain: many rows repeated, one of them seen once. A row
  // seen once pins the window's place: two places it fits at would show
  // that row twice. Without one, new rows that repeat old ones fit as well
  // as the rows they repeat. The blank rows between them count too: they
  // stand where they stood.
  auto certain = [&](std::size_t j, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      if (old[j + k].text != now[k].text) return false;
    }
    std::size_t text_rows = 0, text_bytes = 0;
    std::optional<std::size_t> first_row, last_row;
    bool once = false;
    for (std::size_t k = j; k < j + n;) {
      const std::size_t row = old[k].row;
      std::size_t end = k;
      while (end < old.size() && old[end].row == row) ++end;
      const bool whole_row = (k == 0 || old[k - 1].row != row) && end <= j + n;
      if (whole_row) {
        ++text_rows;
        text_bytes += key_of(rows_[row]).size();
        if (count_of(std::string(key_of(rows_[row]))) == 1) once = true;
        if (!first_row) first_row = row;
        last_row = row;
      }
      k = end;
    }
    const std::size_t repeated_rows = first_row ? *last_row - *first_row + 1 : 0;
    return repeated_rows >= kMinJoinRows && text_rows >= kMinJoinTextRows &&
           text_bytes >= kMinJoinBytes && once;
  };
  // The one place that fits; where a second one fits as well, the window
  // cannot tell which it is.
  const auto repeats = repeats_of(now, old);
  std::optional<std::size_t> at;
  for (std::size_t j = 0; j < old.size(); ++j) {
    const std::size_t n = repeats[j];
    if (n == 0 || j + n < must_repeat || !certain(j, n)) continue;
    if (growing && j + n <= *growing &&
        (*growing - j >= now.size() || !now[*growing - j].text.starts_with(old[*growing].text)))
      continue;
    if (at) {
      lose();
      return Read::Lost;
    }
    at = j;
  }
  if (!at) {
    lose();
    return Read::Lost;
  }
  const std::size_t j = *at;
  std::size_t row = old[j].row;
  const bool mid_row = j > 0 && old[j - 1].row == row;
  // The window's top row stands where the gathered row did: the rows above
  // say the same of it.
  if (!mid_row) now = words_of(window, row_wraps(window, wraps_[row]), 0);
  std::vector<std::string> fresh(window.begin(), window.end());
  const Redrawn redrawn = compare_rows(old, j, now, fresh);
  note_redrawn(redrawn.relaid, redrawn.grown);
  if (mid_row) {
    // The window's top row begins inside this one: the words before it go on.
    std::string head(utf8::trim_end(shown(rows_[row]).substr(0, old[j].at)));
    head += kRowGoesOn;
    fresh.insert(fresh.begin(), std::move(head));
  }
  final_from_ = row;
  replace_from(row, std::move(fresh));
  return Read::Joined;
}

void TurnRows::lose() {
  if (lost_) return;
  lost_ = true;
  ++version_;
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
