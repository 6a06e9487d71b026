#include "daemon/pty/reading/accumulator.hpp"

#include <string.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/pty/reading/screen_read.hpp"

namespace wm {

namespace {

constexpr std::size_t kNotFound = std::string_view::npos;
// Overlaps shorter than this are too likely to be chance.
constexpr std::size_t kMinOverlap = 16;

// Linear-time substring search (glibc's two-way algorithm).
std::size_t find_in(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<const char*>(p) - hay.data() : kNotFound;
}

bool is_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// A block's later rows lose the two-space hanging indent under the bullet,
// and blank rows whatever spaces they hold.
std::string dedent(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view row = body.substr(pos, nl == kNotFound ? kNotFound : nl - pos);
    if (!first && row.starts_with("  ")) row.remove_prefix(2);
    // A blank row may hold spaces a redraw left behind.
    if (row.find_first_not_of(' ') == kNotFound) row = {};
    if (!first) out += '\n';
    out.append(row);
    first = false;
    if (nl == kNotFound) break;
    pos = nl + 1;
  }
  return out;
}

// A block of `text`: its body from the end of its marker to the next marker
// (or the end), trimmed, and whether the CLI wrote it itself: a notice, or
// a call it draws.
struct Block {
  std::string_view body;
  bool notice = false;
  bool call = false;
  std::size_t start = 0;  // of its marker
  std::size_t end = 0;    // of its body, untrimmed
  // The column its first row stands at: right of the bullet, or, when the
  // bullet stands alone on its row, the next row's indent.
  std::size_t first_col = 2;
};

// Where a block's rows end: the CLI indents every row of a block under its
// bullet, so a row at the left edge that starts with its spinner's glyph is
// its own (an end line half drawn), whatever it says.
std::size_t block_end(std::string_view text, std::size_t from, std::size_t end) {
  for (std::size_t nl = text.find('\n', from); nl != kNotFound && nl + 1 < end;
       nl = text.find('\n', nl + 1)) {
    if (starts_with_status_glyph(text.substr(nl + 1, end - nl - 1))) return nl;
  }
  return end;
}

std::vector<Block> blocks_of(std::string_view text) {
  std::vector<Block> blocks;
  auto markers = block_marker_re().find_all(text);
  for (std::size_t i = 0; i < markers.size(); ++i) {
    std::size_t end = i + 1 < markers.size() ? markers[i + 1].start : text.size();
    // The marker's blanks may take in a line feed: the row after it is
    // looked at too.
    end = std::max(block_end(text, markers[i].start, end), markers[i].end);
    const std::string_view mark = text.substr(markers[i].start, markers[i].size());
    const std::size_t nl = mark.rfind('\n');
    const std::string_view at = text.substr(markers[i].start);
    blocks.push_back({utf8::trim(text.substr(markers[i].end, end - markers[i].end)),
                      at.starts_with(kNoticeBullet), at.starts_with(kCallBullet), markers[i].start,
                      end, nl == kNotFound ? 2 : mark.size() - nl - 1});
  }
  return blocks;
}

// The model's blocks and the CLI's notices: the CLI's calls and notices are
// never part of an answer. A turn that `ended` with its end line but shows
// no block of the model's did answer: the CLI drew the model's words in its
// own pen (an answer that reads like its failure line), so those notices
// are the answer.
bool any_model_block(const std::vector<Block>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [](const Block& b) { return !b.notice && !b.call; });
}
bool answer_block(const Block& b, bool ended, bool model) {
  return !b.call && (!b.notice || (ended && !model));
}
std::vector<Block> block_bodies(std::string_view text, bool ended = false) {
  const auto blocks = blocks_of(text);
  const bool model = any_model_block(blocks);
  std::vector<Block> bodies;
  for (const Block& b : blocks)
    if (answer_block(b, ended, model)) bodies.push_back(b);
  return bodies;
}

constexpr std::string_view kApiErrorStart = "API Error:";

bool is_api_error(std::string_view body) {
  return body.starts_with(kApiErrorStart);
}

// The answer text of one block; empty when it holds none. A block of the
// model's is its text whatever its rows say; a notice's chrome is
// told where the screen shows its rows (the first at its `first_col`, the
// others indented under the bullet).
std::string block_text(const Block& b) {
  if (b.body.empty()) return {};
  std::string rows(b.first_col, ' ');
  rows.append(b.body);
  return dedent(strip_tui_chrome(rows, !b.notice));
}

void append_piece(std::string& out, std::string piece) {
  if (piece.empty()) return;
  if (!out.empty()) out += "\n\n";
  out += piece;
}

// Indented rows at the top of the text, above its first marker: the tail of
// a block whose marker has scrolled off the screen.
std::string_view headless_rows(std::string_view text) {
  std::size_t first_marker = kNotFound;
  if (auto m = block_marker_re().find(text)) first_marker = m->start;
  std::string_view head = text.substr(0, first_marker);
  std::size_t pos = 0, end = 0;
  bool any = false;
  while (pos < head.size()) {
    std::size_t nl = head.find('\n', pos);
    std::size_t row_end = nl == kNotFound ? head.size() : nl;
    std::string_view row = head.substr(pos, row_end - pos);
    bool blank = utf8::trim(row).empty();
    if (!blank && !row.starts_with("  ")) break;
    if (!blank) any = true;
    end = row_end;
    if (nl == kNotFound) break;
    pos = nl + 1;
  }
  return any ? head.substr(0, end) : std::string_view();
}

}  // namespace

namespace {

// The latest completed turn: between the last two cooldown lines, above the
// only one; empty when there is none.
std::string_view turn_region(std::string_view screen) {
  auto cooldowns = cooldown_re().find_all(screen);
  if (cooldowns.empty()) return {};
  std::size_t from = cooldowns.size() >= 2 ? cooldowns[cooldowns.size() - 2].end : 0;
  std::size_t to = cooldowns.back().start;
  return screen.substr(from, to > from ? to - from : 0);
}

// Where byte `at` of `text` stands: its row, and the bytes into that row.
std::pair<std::size_t, std::size_t> place_of(std::string_view text, std::size_t at) {
  const std::size_t nl = at == 0 ? kNotFound : text.rfind('\n', at - 1);
  const std::size_t start = nl == kNotFound ? 0 : nl + 1;
  return {static_cast<std::size_t>(std::count(text.begin(), text.begin() + start, '\n')),
          at - start};
}

// The byte `col` bytes into row `row` of `text`, if the row has them.
std::optional<std::size_t> offset_of(std::string_view text, std::size_t row, std::size_t col) {
  std::size_t from = 0;
  for (std::size_t r = 0; r < row; ++r) {
    from = text.find('\n', from);
    if (from == kNotFound) return std::nullopt;
    ++from;
  }
  const std::size_t end = std::min(text.find('\n', from), text.size());
  if (from + col > end) return std::nullopt;
  return from + col;
}

// The part of `drawn` (the rows of `screen` as the CLI drew them, without
// the readers' marks, which stand at a row's start) that `part` of `screen`
// is; empty when `drawn` has other rows.
std::string_view same_rows(std::string_view screen, std::string_view drawn, std::string_view part) {
  const auto at = static_cast<std::size_t>(part.data() - screen.data());
  const auto [from_row, from_col] = place_of(screen, at);
  const auto [to_row, to_col] = place_of(screen, at + part.size());
  const auto from = offset_of(drawn, from_row, from_col);
  const auto to = offset_of(drawn, to_row, to_col);
  if (!from || !to || *to < *from) return {};
  return drawn.substr(*from, *to - *from);
}

// Rows continuing a block, its marker gone: every one loses the hanging
// indent (a leading empty row makes dedent treat the first as a later one).
std::string headless_text(std::string_view head) {
  if (head.empty()) return {};
  std::string rows(1, '\n');
  rows.append(strip_tui_chrome(head, true));
  return std::string(utf8::trim(dedent(rows)));
}

}  // namespace

TurnOutput extract_turn_output(std::string_view screen, std::string_view drawn) {
  if (!cooldown_re().find(screen)) return {};
  const std::string_view marked = turn_region(screen);
  std::string region = join_wrapped_lines(marked);
  TurnOutput out;
  const std::string unmarked = drawn.empty() ? as_drawn(screen) : std::string();
  if (drawn.empty()) drawn = unmarked;
  out.text = std::string(utf8::trim(join_wrapped_lines(marked, same_rows(screen, drawn, marked))));
  const auto blocks = blocks_of(region);
  const bool model = any_model_block(blocks);
  for (const Block& b : blocks) {
    const std::string_view body = b.body;
    if (b.call) {
      // A call the CLI drew ("Name(args)"); its lines for other calls tell none.
      if (auto groups = tool_call_line_re().match_at(body)) {
        auto sub = [&](const PatternSpan& g) {
          return std::string(body.substr(g.start, g.size()));
        };
        out.blocks.push_back(ToolUseBlock{"toolu_native_" + new_uuid_v4(), sub((*groups)[1]),
                                          Json{{"raw", sub((*groups)[2])}}});
      }
      continue;
    }
    if (!answer_block(b, true, model)) continue;
    std::string text = block_text(b);
    if (!text.empty()) out.blocks.push_back(TextBlock{std::move(text)});
  }
  return out;
}

bool may_be_api_error(std::string_view text) {
  return !text.empty() && (text.starts_with(kApiErrorStart) || kApiErrorStart.starts_with(text));
}

OwnTurnText own_turn_text(std::string_view rows, bool from_top, bool answer_started, bool ended) {
  const std::string region = join_wrapped_lines(rows);
  OwnTurnText out;
  if (from_top && (answer_started || !block_marker_re().find(region))) {
    append_piece(out.text, headless_text(headless_rows(region)));
  }
  bool held = false;
  for (const Block& b : block_bodies(region, ended)) {
    std::string text = block_text(b);
    if (!held && may_be_api_error(text)) {
      held = true;
      out.before_api_error = out.text.size();
    }
    append_piece(out.text, std::move(text));
  }
  if (!held) out.before_api_error = out.text.size();
  return out;
}

namespace {

// A failure line read: after its first "API Error:", a status of three
// ASCII digits (`\\d` would match any script's) and the message; a line
// without one is all message.
UpstreamError upstream_error_of(std::string text) {
  static const ScreenPattern parts("(?s)^API Error:\\s*(?:([0-9]{3})(?!\\d)\\s*)?(.*)$");
  UpstreamError e;
  std::string flat = text;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  e.message = std::string(utf8::trim(flat));
  if (const std::size_t at = flat.find(kApiErrorStart); at != kNotFound) {
    const std::string_view tail = std::string_view(flat).substr(at);
    if (auto g = parts.match_at(tail)) {
      if (const PatternSpan digits = (*g)[1]; digits.start != kNotFound) {
        uint32_t status = 0;
        for (char c : tail.substr(digits.start, digits.size()))
          status = status * 10 + static_cast<uint32_t>(c - '0');
        e.status = status;
      }
      e.message = std::string(utf8::trim(tail.substr((*g)[2].start, (*g)[2].size())));
    }
  }
  e.text = std::move(text);
  return e;
}

}  // namespace

std::optional<UpstreamError> last_block_failure(std::string_view rows) {
  const std::string region = join_wrapped_lines(rows);
  const auto blocks = blocks_of(region);
  if (blocks.empty() || blocks.back().call) return std::nullopt;
  std::string text = block_text(blocks.back());
  if (text.empty()) return std::nullopt;
  return upstream_error_of(std::move(text));
}

std::optional<UpstreamError> notice_failure(std::string_view rows) {
  const std::string region = join_wrapped_lines(rows);
  const auto blocks = blocks_of(region);
  const std::string_view above =
      std::string_view(region).substr(0, blocks.empty() ? region.size() : blocks.front().start);
  // The CLI's line under the echo ("⎿  You've hit your 5-hour limit …"),
  // with the rows it indented under it. It draws what it did with the
  // prompt there first (an attached file read) and the failure last.
  std::string line;
  bool in_line = false;
  for (std::string_view row : split_lines(above)) {
    // In the CLI's grey (a file it read) or in its error colour.
    if (is_cli_row(row)) row.remove_prefix(1);
    const std::string_view t = utf8::trim(row);
    if (t.starts_with("⎿")) {
      const std::string_view said = utf8::trim(t.substr(std::string_view("⎿").size()));
      in_line = !said.empty();
      if (in_line) line = std::string(said);
    } else if (in_line && !t.empty() && row.starts_with("   ")) {
      line += ' ';
      line.append(t);
    } else {
      in_line = false;
    }
  }
  const bool notice_last = !blocks.empty() && blocks.back().notice;
  if (!notice_last && !(blocks.empty() && !line.empty())) return std::nullopt;
  if (line.empty()) line = block_text(blocks.back());
  if (line.empty()) return std::nullopt;
  return upstream_error_of(std::move(line));
}

namespace {

// The CLI's fixed words for a prompt that a hook stopped.
constexpr std::string_view kStoppedByHook = "Operation stopped by hook";

// A block's bullet, in any pen, at the row's start; not a drawn call's.
bool starts_with_bullet(std::string_view row) {
  for (std::string_view bullet : kBlockBullets)
    if (bullet != kCallBullet && row.starts_with(bullet)) return true;
  return false;
}

}  // namespace

std::optional<std::string> given_back_notice(std::string_view rows) {
  const auto lines = split_lines(rows);
  std::size_t at = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    // The CLI's pen tells its notice when the pens are known; a prompt
    // given back was never answered, so a bullet last is its notice anyway.
    if (starts_with_bullet(lines[i])) {
      at = i;
      break;
    }
    // Below the notice: its own rows, indented, and blank rows.
    if (!is_blank_row(lines[i]) && !lines[i].starts_with("  ")) return std::nullopt;
  }
  if (at == lines.size()) {
    if (contains_bullet(rows)) return std::nullopt;
    return std::string();
  }
  std::size_t end = at + 1;
  while (end < lines.size() && !is_blank_row(lines[end])) ++end;
  const auto from = static_cast<std::size_t>(lines[at].data() - rows.data());
  const auto to =
      static_cast<std::size_t>(lines[end - 1].data() - rows.data()) + lines[end - 1].size();
  const std::string joined = join_wrapped_lines(rows.substr(from, to - from));
  const auto parts = split_lines(joined);
  std::string words;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!words.empty()) words += '\n';
    words += utf8::trim(parts[i]);
  }
  return words;
}

std::optional<std::string> stopped_prompt_notice(std::string_view rows) {
  const std::string region = join_wrapped_lines(rows);
  const auto blocks = blocks_of(region);
  if (blocks.empty()) return std::nullopt;
  for (const Block& b : blocks)
    if (!b.notice) return std::nullopt;
  std::string text = block_text(blocks.back());
  if (!text.starts_with(kStoppedByHook)) return std::nullopt;
  for (char& c : text)
    if (c == '\n') c = ' ';
  std::string_view reason = std::string_view(text).substr(kStoppedByHook.size());
  if (reason.starts_with(":")) reason.remove_prefix(1);
  return std::string(utf8::trim(reason));
}

std::string without_notices(std::string_view rows) {
  std::string out(rows);
  const auto blocks = blocks_of(rows);
  for (auto b = blocks.rbegin(); b != blocks.rend(); ++b)
    if (b->notice) out.erase(b->start, b->end - b->start);
  return out;
}

std::optional<UpstreamError> find_upstream_error(std::string_view screen) {
  if (screen.find("API Error:") == kNotFound) return std::nullopt;
  // Only what follows the last echoed prompt belongs to the latest turn.
  std::size_t from = 0;
  for (std::size_t pos = 0; pos < screen.size();) {
    std::size_t nl = screen.find('\n', pos);
    std::string_view row = screen.substr(pos, nl == kNotFound ? kNotFound : nl - pos);
    if (is_prompt_echo_row(row)) from = nl == kNotFound ? screen.size() : nl + 1;
    if (nl == kNotFound) break;
    pos = nl + 1;
  }
  std::string region = join_wrapped_lines(screen.substr(from));
  std::optional<UpstreamError> found;
  for (const Block& b : blocks_of(region)) {
    if (!is_api_error(b.body)) continue;
    found = upstream_error_of(block_text(b));
  }
  return found;
}

std::string accumulate_text(TextAccumulator& acc, std::string_view input) {
  if (input.empty() || input == acc.last_input) return {};
  std::string_view text = acc.text;
  std::string piece;
  bool joined = true;
  if (input.starts_with(text)) {
    piece = input.substr(text.size());
  } else if (input.size() < kMinOverlap || text.size() < kMinOverlap) {
    joined = false;
  } else if (std::size_t at = find_in(input, text); at != kNotFound) {
    piece = input.substr(at + text.size());
  } else {
    // The longest suffix of the text (at least 16 bytes, starting on a
    // character boundary) found in the input. A suffix that occurs implies
    // every shorter one does, so a binary search over its start finds it.
    std::size_t len = text.size();
    std::size_t lo = input.size() >= len - 1 ? 1 : len - input.size();
    std::size_t hi = len - kMinOverlap;
    while (hi > lo && !is_boundary(text, hi)) --hi;
    if (!is_boundary(text, hi)) lo = hi + 1;  // no suffix long enough starts on a boundary
    auto snap = [&](std::size_t p) {
      while (!is_boundary(text, p)) ++p;
      return p;
    };
    auto occurs_at = [&](std::size_t p) { return find_in(input, text.substr(snap(p))); };
    if (lo > hi || occurs_at(hi) == kNotFound) {
      joined = false;
    } else {
      while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (occurs_at(mid) != kNotFound)
          hi = mid;
        else
          lo = mid + 1;
      }
      std::size_t start = snap(lo);
      std::size_t at = find_in(input, text.substr(start));
      piece = input.substr(at + (len - start));
    }
  }
  if (!joined && acc.dropped_appends != std::numeric_limits<uint32_t>::max()) ++acc.dropped_appends;
  if (!piece.empty()) {
    acc.text += piece;
    ++acc.chunks;
    acc.saw_text_delta = true;
  }
  acc.last_input.assign(input);
  return piece;
}

std::string text_head(std::string_view text) {
  return std::string(utf8::take_chars(text, 200));
}

std::string text_tail(std::string_view text) {
  std::size_t chars = utf8::char_count(text);
  if (chars <= 200) return std::string(text);
  std::size_t skip = chars - 200;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (is_boundary(text, i)) {
      if (skip == 0) break;
      --skip;
    }
  }
  return std::string(text.substr(i));
}

uint64_t utf8_char_count(std::string_view text) {
  return utf8::char_count(text);
}

}  // namespace wm
