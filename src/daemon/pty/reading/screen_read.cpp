#include "daemon/pty/reading/screen_read.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/evp.h>
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/text_width.hpp"
#include "base/utf8.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/state/job_status.hpp"

namespace wm {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != npos;
}

// First character of s (U+FFFD when s is empty or broken).
char32_t first_char(std::string_view s, std::size_t* len = nullptr) {
  if (s.empty()) return 0;
  std::size_t i = 0;
  char32_t c = utf8::decode_at(s, i);
  if (len) *len = i;
  return c;
}

bool is_ruler_char(char32_t c) {
  return c == U'-' || c == U'=' || c == U'_' || c == U'\u2500' || c == U'\u2501' || c == U'\u2550';
}

// A trimmed line of at least 8 bytes made only of ruler characters.
bool is_ruler(std::string_view t) {
  if (t.size() < 8) return false;
  for (std::size_t i = 0; i < t.size();)
    if (!is_ruler_char(utf8::decode_at(t, i))) return false;
  return true;
}

// U+2580 to U+259F are E2 96 80 to E2 96 9F in UTF-8.
bool has_block_element(std::string_view t) {
  for (std::size_t pos = t.find("\xE2\x96"); pos != npos && pos + 2 < t.size();
       pos = t.find("\xE2\x96", pos + 1)) {
    auto third = static_cast<unsigned char>(t[pos + 2]);
    if (third >= 0x80 && third <= 0x9F) return true;
  }
  return false;
}

// A spinner or status line: a glyph, a space, and a sign of progress.
bool is_spinner_status(std::string_view l) {
  if (!starts_with_status_glyph(l)) return false;
  return contains(l, "…") || contains(l, " for ") || contains(l, "tokens") || contains(l, "↑") ||
         contains(l, "↓");
}

// The older spinner's verb at a row's start, where the CLI drew it.
const ScreenPattern& busy_verb_re() {
  static const ScreenPattern re(
      "(?m)^(Cooking|Baking|Thinking|Mulling|Brewing|Pondering|Cogitating|Wondering|Considering|"
      "Deliberating)…");
  return re;
}

const ScreenPattern& banner_model_re() {
  static const ScreenPattern re(
      "^[\\s\\x{2580}-\\x{259F}]*(Opus|Sonnet|Haiku)\\s+\\d+(?:\\.\\d+)*\\s+·\\s+\\S");
  return re;
}

const ScreenPattern& mcp_line_re() {
  static const ScreenPattern re(
      "^(?:Calling|Called)(?: \\S+)?(?: \\d+ times?)?…?(?:\\s*\\(ctrl\\+o to expand\\))?$");
  return re;
}

const ScreenPattern& shell_summary_re() {
  static const ScreenPattern re("^Ran \\d+ shell commands?(?:\\s*\\(ctrl\\+o to expand\\))?$");
  return re;
}

const ScreenPattern& pasted_text_re() {
  static const ScreenPattern re("^\\[Pasted text #\\d+(?: \\+\\d+ lines)?\\]$");
  return re;
}

bool starts_with_any(std::string_view t, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (t.starts_with(p)) return true;
  return false;
}

// A row of a quote (`t` trimmed): its bar, then its text; no other block
// element, as the logo's rows have.
bool quote_row(std::string_view t) {
  if (!t.starts_with(kQuoteBar)) return false;
  const std::string_view text = t.substr(kQuoteBar.size());
  return (text.empty() || text.starts_with(' ')) && !has_block_element(text);
}

// Bytes of a block's bullet and the space after it at the start of `t`
// (two columns on the screen), or 0.
std::size_t bullet_length(std::string_view t) {
  for (std::string_view bullet : kBlockBullets) {
    if (t.starts_with(bullet) && t.substr(bullet.size()).starts_with(' ')) {
      return bullet.size() + 1;
    }
  }
  return 0;
}

// The text of a quote's row, after its bar.
std::string_view quote_text(std::string_view row) {
  return utf8::trim_start(row.substr(kQuoteBar.size()));
}

// A line of the CLI's own, outside the model's blocks, that never belongs
// to an answer. `t` is the line trimmed, `l` with only its leading white
// space removed; `in_block`: it stands in a block, on its bullet's row or
// indented under it (the CLI's logo, spinner and warnings stand at the left
// edge, its notices' and calls' rows in their blocks).
bool is_chrome_line(std::string_view t, std::string_view l, bool in_block) {
  if (t == ">" || t == "❯" || t.starts_with("> ") || t.starts_with("❯ ")) return true;
  if (t == "paste again to expand") return true;
  if (t.starts_with("⎿")) return true;
  if (is_ruler(t)) return true;
  if (!in_block && has_block_element(t) && !quote_row(t)) return true;
  if (t.starts_with("Using ") && contains(t, "/model to change")) return true;
  if (!in_block && is_spinner_status(l)) return true;
  if (contains(t, "/effort") || contains(t, "/model to change")) return true;
  if (t == "Calling" || t == "Called" || starts_with_any(t, {"Calling…", "Called…", "Input: {"}))
    return true;
  if (t.starts_with("Call") && mcp_line_re().matches(t)) return true;
  if (t.starts_with("(") && t.ends_with(")") &&
      (contains(t, "tokens") || contains(t, "↑") || contains(t, "↓")))
    return true;
  // The CLI's own lines of 2.1.328: mode footers, warnings, shell summaries,
  // the fold of a long echoed prompt, pasted-text placeholders, a lone bullet.
  if (starts_with_any(t, {"⏵⏵", "⏸ "})) return true;
  if (!in_block && t.starts_with("⚠")) return true;
  if (t.starts_with("Ran ") && shell_summary_re().matches(t)) return true;
  if (t.starts_with("─") && contains(t, " hidden) ")) return true;
  if (t.starts_with("[Pasted text #") && pasted_text_re().matches(t)) return true;
  if (std::ranges::find(kBlockBullets, t) != kBlockBullets.end()) return true;
  return false;
}

void remove_all(std::string& s, std::string_view what) {
  std::size_t pos = 0;
  while ((pos = s.find(what, pos)) != npos) s.erase(pos, what.size());
}

// What the CLI writes on its rows that it folds.
constexpr std::string_view kFoldHint = "(ctrl+o to expand)";

// A bullet of the model's at the start of `t`: not one the screen marks as
// the CLI's.
bool model_bullet(std::string_view t) {
  return bullet_length(t) > 0 && !t.starts_with(kNoticeBullet) && !t.starts_with(kCallBullet);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == npos) break;
    pos = nl + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// ScreenPattern

ScreenPattern::ScreenPattern(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    log::error("wendmoor_app::daemon::pty::screen", "pattern {} does not compile: {}",
               std::string(pattern), reinterpret_cast<const char*>(msg));
    std::abort();
  }
  // JIT is only a speed-up; the interpreter serves when it is unavailable.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

ScreenPattern::~ScreenPattern() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

namespace {

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) std::abort();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  pcre2_match_data* md;
};

int run_match(const pcre2_code* code, std::string_view text, std::size_t from, uint32_t options,
              pcre2_match_data* md) {
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options,
                     md, nullptr);
}

}  // namespace

std::optional<PatternSpan> ScreenPattern::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  auto* code = static_cast<const pcre2_code*>(code_);
  MatchData m(code);
  if (run_match(code, text, from, 0, m.md) < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  return PatternSpan{ov[0], ov[1]};
}

std::optional<std::vector<PatternSpan>> ScreenPattern::match_at(std::string_view text,
                                                                std::size_t at) const {
  if (at > text.size()) return std::nullopt;
  auto* code = static_cast<const pcre2_code*>(code_);
  MatchData m(code);
  int rc = run_match(code, text, at, PCRE2_ANCHORED, m.md);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  uint32_t pairs = pcre2_get_ovector_count(m.md);
  std::vector<PatternSpan> groups;
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET)
      groups.push_back({npos, npos});
    else
      groups.push_back({ov[2 * i], ov[2 * i + 1]});
  }
  return groups;
}

std::vector<PatternSpan> ScreenPattern::find_all(std::string_view text) const {
  std::vector<PatternSpan> out;
  auto* code = static_cast<const pcre2_code*>(code_);
  MatchData m(code);
  std::size_t from = 0;
  while (from <= text.size()) {
    if (run_match(code, text, from, 0, m.md) < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    out.push_back({ov[0], ov[1]});
    if (ov[1] > ov[0]) {
      from = ov[1];
    } else {
      // An empty match: step over one whole character.
      from = ov[1] + 1;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
  }
  return out;
}

const ScreenPattern& block_marker_re() {
  static const ScreenPattern re("(?m)^[⏺●•◌◍]\\s+");
  return re;
}

const ScreenPattern& spinner_re() {
  // The older verbs (with optional "…", duration and tail), or any one word
  // directly followed by "…" as the CLI draws it now; at the left edge,
  // where the CLI draws it (the model's rows stand indented in their block).
  static const ScreenPattern re(
      "(?m)^[✻❉❋*·✢✶✽]\\s+(?:(?:Cogitating|Brewing|Thinking|Pondering|Cooking|Baking|"
      "Mulling|Wondering|Considering|Deliberating|Envisioning|Forming|Synthesizing|Reasoning|"
      "Analyzing)(?:…)?(?:\\s+for\\s+(?:\\d+m\\s+)?\\d+s)?(?:\\s*\\([^)]*\\))?|\\p{L}[\\p{L}'-]*"
      "…)");
  return re;
}

const ScreenPattern& cooldown_re() {
  // Any capitalised past-tense verb ("Churned", "Sautéed", "Thought"), never
  // a present participle (the spinner's); at the left edge, where the CLI
  // draws it (a row of the model's that reads so stands in its block).
  static const ScreenPattern re(
      "(?m)^[✻❉❋]\\s+(?:Cogitated|Brewed|Thought|Pondered|Cooked|Baked|Mulled|Wondered|"
      "Considered|Deliberated|Envisioned|Formed|Synthesized|Reasoned|Analyzed|"
      "\\p{Lu}\\p{Ll}+(?<!ing))\\s+for\\s+(?:\\d+m\\s+)?\\d+s"
      "(?:\\s+·\\s+done\\s+\\d{1,2}:\\d{2}\\s*[AP]M)?");
  return re;
}

const ScreenPattern& tool_call_line_re() {
  static const ScreenPattern re("^([A-Z][A-Za-z0-9_]*)\\(([^\\n]*)\\)");
  return re;
}

// ---------------------------------------------------------------------------
// State of the screen

namespace {

// The first of the notice rows right above the input box's top ruler `top`
// (`top` when there are none).
std::size_t notices_from(const std::vector<std::string_view>& lines, std::size_t top) {
  while (top > 0 && is_right_aligned_notice(lines[top - 1])) --top;
  return top;
}

// The screen around the CLI's input box: the conversation above it (less
// the notices right above the box) and the footer rows below it, where the
// CLI says what keys do. Both are the whole screen when no box shows. An
// answer may quote the footer's phrases.
struct ScreenParts {
  std::string_view area;
  std::string_view footer;
};
ScreenParts parts_of(std::string_view screen) {
  const auto lines = split_lines(screen);
  const auto box = find_input_box(lines);
  if (!box) return {screen, screen};
  const auto at = [&](std::size_t row) {
    return static_cast<std::size_t>(lines[row].data() - screen.data());
  };
  const std::size_t from = box->bottom + 1;
  return {screen.substr(0, at(notices_from(lines, box->top))),
          from < lines.size() ? screen.substr(at(from)) : std::string_view()};
}

std::string_view footer_of(std::string_view screen) {
  return parts_of(screen).footer;
}

}  // namespace

std::string_view conversation_area(std::string_view screen) {
  return parts_of(screen).area;
}

bool screen_is_busy(std::string_view screen) {
  const ScreenParts parts = parts_of(screen);
  if (contains(parts.footer, "esc to interrupt")) return true;
  // The spinner stands at the left edge above the input box; the answer's
  // rows, whatever they say, stand in their blocks.
  return spinner_re().matches(parts.area) || busy_verb_re().matches(parts.area);
}

namespace {

// The last `n` non-blank rows, bottom first.
std::vector<std::string_view> lowest_rows(const std::vector<std::string_view>& lines,
                                          std::size_t n) {
  std::vector<std::string_view> rows;
  for (auto it = lines.rbegin(); it != lines.rend() && rows.size() < n; ++it)
    if (!utf8::trim(*it).empty()) rows.push_back(*it);
  return rows;
}

}  // namespace

bool screen_has_dialog(std::string_view screen) {
  for (auto row : lowest_rows(split_lines(screen), 2))
    if (contains(row, "Enter to confirm · Esc to cancel") ||
        contains(row, "Esc to cancel · Tab to amend") ||
        contains(row, "Enter to continue · Esc to cancel"))
      return true;
  return false;
}

bool is_box_ruler(std::string_view row) {
  constexpr std::string_view kLine = "─";
  row = utf8::trim_end(row);
  std::size_t n = 0;
  while (row.starts_with(kLine)) {
    row.remove_prefix(kLine.size());
    ++n;
  }
  return row.empty() && n >= 3;
}

std::optional<InputBoxRows> find_input_box(const std::vector<std::string_view>& rows) {
  return find_input_box(rows.size(), [&](std::size_t i) { return rows[i]; });
}

bool screen_input_box_idle(std::string_view screen) {
  const auto lines = split_lines(screen);
  const auto box = find_input_box(lines);
  return box && box->bottom == box->top + 2 && utf8::trim(lines[box->top + 1]) == "❯";
}

bool screen_is_idle(std::string_view screen) {
  if (screen_has_dialog(screen) || screen_is_busy(screen)) return false;
  return contains(footer_of(screen), "? for shortcuts") || screen_input_box_idle(screen);
}

std::optional<std::string> detect_model_from_screen(std::string_view screen) {
  static constexpr std::string_view families[] = {"opus", "sonnet", "haiku"};
  for (auto line : split_lines(screen)) {
    if (contains(line, "Claude Max")) {
      std::string lower(line);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      for (auto f : families)
        if (contains(lower, f)) return std::string(f);
    }
    if (contains(line, "·")) {
      if (auto m = banner_model_re().match_at(line)) {
        std::string f(line.substr((*m)[1].start, (*m)[1].size()));
        f[0] = static_cast<char>(f[0] - 'A' + 'a');
        return f;
      }
    }
  }
  return std::nullopt;
}

bool contains_bullet(std::string_view screen) {
  return std::ranges::any_of(kBlockBullets,
                             [&](std::string_view b) { return contains(screen, b); });
}

bool starts_with_status_glyph(std::string_view row) {
  std::size_t n = 0;
  const char32_t c = first_char(row, &n);
  const bool glyph = c == U'*' || c == U'\u00B7' || (c >= 0x2722 && c <= 0x274B);
  return glyph && n < row.size() && row[n] == ' ';
}

uint64_t count_block_markers(std::string_view screen) {
  uint64_t n = 0;
  for (std::string_view bullet : kBlockBullets) {
    const std::string m = std::string(bullet) + ' ';
    for (std::size_t pos = screen.find(m); pos != npos; pos = screen.find(m, pos + m.size())) ++n;
  }
  return n;
}

uint64_t count_cooldown_lines(std::string_view screen) {
  return cooldown_re().count(screen);
}

bool is_prompt_echo_row(std::string_view row) {
  static const ScreenPattern marked_option("^❯\\s+\\d+\\.\\s");
  if (!row.starts_with("❯ ") || utf8::trim(row).size() <= std::string_view("❯").size())
    return false;
  return !marked_option.matches(row);
}

// ---------------------------------------------------------------------------
// Text

std::string strip_tui_chrome(std::string_view text, bool model_block) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  // Inside the echo of a submitted prompt ("❯ text" and its indented rows).
  bool in_echo = false;
  // Inside a block of the model's: a bullet of the model's at the left edge
  // and the rows indented under it, up to the next row at the left edge. A
  // block of a call the CLI draws goes whole.
  bool in_model = model_block;
  bool in_call = false;
  const auto lines = split_lines(text);
  // The notices right above the input box, the box and the rows below it.
  const auto box = find_input_box(lines);
  const std::size_t end = box ? notices_from(lines, box->top) : lines.size();
  for (std::size_t i = 0; i < end; ++i) {
    std::string_view line = lines[i];
    std::string_view t = utf8::trim(line);
    std::string_view l = utf8::trim_start(line);
    // A line in the CLI's grey ends the block above it.
    if (is_cli_row(line)) {
      in_model = model_block;
      in_call = false;
      continue;
    }
    if (t.empty()) {
      in_echo = false;
    } else if (in_echo && l.size() < line.size()) {
      continue;
    } else {
      const std::size_t bullet = bullet_length(t);
      if (l.size() == line.size()) {
        in_model = model_bullet(t);
        in_call = t.starts_with(kCallBullet);
      }
      if (in_call) continue;
      in_echo = is_prompt_echo_row(line);
      const bool in_block = line.size() - l.size() >= kBlockIndent || bullet > 0;
      // The model's rows are its text whatever they say.
      if (!in_model && is_chrome_line(t, l, in_block)) continue;
    }
    // A bullet left alone at the end of a row of the CLI's (a call still
    // running).
    if (!in_model && t.size() > 4 && (t.ends_with(" ●") || t.ends_with(" ⏺"))) {
      line = utf8::trim_end(line);
      line.remove_suffix(std::string_view("●").size());
      line = utf8::trim_end(line);
    }
    if (!first) out += '\n';
    first = false;
    if (in_model || !contains(line, kFoldHint)) {
      out.append(line);
      continue;
    }
    std::string row(line);
    remove_all(row, kFoldHint);
    out.append(row);
  }
  std::string_view trimmed = utf8::trim(out);
  return std::string(trimmed);
}

std::size_t display_width(std::string_view text) {
  return text::display_width(text);
}

namespace {

// Columns of a row of an answer block: the bullet or the hanging indent,
// then the text the CLI wrapped.
constexpr std::size_t kRowColumns = kCliWrapColumns + 2;

// The row reaches its last column, or the one before when the next
// character (`next` its cell's width) is a wide one that would not have
// fitted there. A row is never wider than its bytes, so most rows need no
// count.
bool fills_row(std::string_view row, int next) {
  const std::size_t room = next == 2 ? kRowColumns - 1 : kRowColumns;
  return row.size() >= room && display_width(row) >= room;
}

std::string_view last_word(std::string_view row) {
  const std::size_t sp = row.rfind(' ');
  return sp == npos ? row : row.substr(sp + 1);
}

}  // namespace

bool is_right_aligned_notice(std::string_view row) {
  const std::size_t lead = row.find_first_not_of(' ');
  if (lead == npos || lead < 20) return false;
  const std::string_view t = utf8::trim_end(row);
  return t.size() >= kCliWrapColumns && display_width(t) == kCliWrapColumns;
}

namespace {

std::string_view trim_spaces_end(std::string_view row) {
  while (row.ends_with(' ')) row.remove_suffix(1);
  return row;
}

// A list item's mark and the space after it ("- ", "* ", "+ ", "12. ",
// "3) "): its length, or 0. The CLI draws the mark alone before the item's
// text comes.
std::size_t list_mark_length(std::string_view t) {
  t = trim_spaces_end(t);
  std::size_t mark = 0;
  if (t.starts_with('-') || t.starts_with('*') || t.starts_with('+')) {
    mark = 1;
  } else {
    while (mark < t.size() && mark < 9 && t[mark] >= '0' && t[mark] <= '9') ++mark;
    if (mark == 0 || mark == t.size() || (t[mark] != '.' && t[mark] != ')')) return 0;
    ++mark;
  }
  if (mark == t.size()) return mark + 1;
  return t[mark] == ' ' ? mark + 1 : 0;
}

// The mark of an ordered list inside a list as the CLI draws it: letters
// one level down ("a.", after "z." "aa."), lower-case roman numerals two
// levels down ("iv."). Its length with the space after it, or 0. Only marks
// of the first hundred items count: a word that ends a sentence looks the
// same ("vs. the old one").
std::size_t lettered_mark_length(std::string_view t) {
  t = trim_spaces_end(t);
  std::size_t n = 0;
  while (n < t.size() && n < 8 && t[n] >= 'a' && t[n] <= 'z') ++n;
  if (n == 0 || n == t.size() || t[n] != '.') return 0;
  const std::string_view mark = t.substr(0, n);
  std::size_t letters = 0;  // a = 1, z = 26, aa = 27
  for (char c : mark) letters = std::min<std::size_t>(letters * 26 + (c - 'a' + 1), 1000);
  static const ScreenPattern roman("^(?:c|xc|xl|l?x{0,3})(?:ix|iv|v?i{0,3})$");
  if (letters > 100 && !roman.matches(mark)) return 0;
  if (n + 1 == t.size()) return n + 2;
  return t[n + 1] == ' ' ? n + 2 : 0;
}

// Where a line's first row begins: the column of its text, past a block's
// bullet, and that text.
struct LineStart {
  std::size_t col = npos;
  std::string_view text;
};
LineStart line_start(std::string_view first) {
  LineStart out{first.find_first_not_of(' '), {}};
  if (out.col == npos) return out;
  out.text = first.substr(out.col);
  if (const std::size_t bullet = bullet_length(out.text)) {
    out.col += kBlockIndent;
    out.text = out.text.substr(bullet);
  }
  return out;
}

// The length of a lettered mark a line starts with right of the block's
// indent, where a nested list's item stands (`start` its first row), or 0.
std::size_t lettered_mark_of(const LineStart& start) {
  return start.col != npos && start.col > kBlockIndent ? lettered_mark_length(start.text) : 0;
}

// The column a line's wrapped rows stand at least, from its first row: a
// list item's stand under its text, right of its mark; others at the
// block's indent (a long line of code too).
std::size_t hanging_of(std::string_view first) {
  const LineStart start = line_start(first);
  if (start.col == npos) return 0;
  std::size_t mark = list_mark_length(start.text);
  if (mark == 0) mark = lettered_mark_of(start);
  return mark > 0 ? start.col + mark : std::min(start.col, kBlockIndent);
}

}  // namespace

bool wraps_past_block_indent(std::string_view first) {
  return hanging_of(first) > kBlockIndent;
}

namespace {

// A row that by its look starts a line of its own: a list item's mark, a
// table's row. (The CLI draws a quote with a bar, never with ">".)
bool marks_own_line(std::string_view rest) {
  if (list_mark_length(rest) > 0) return true;
  std::size_t at = 0;
  const char32_t first = utf8::decode_at(rest, at);
  return first >= 0x2500 && first <= 0x257F;
}

// The marks a row may end in, and the row without them.
struct RowEnd {
  std::string_view text;
  bool goes_on = false;         // kRowGoesOn
  bool colour_goes_on = false;  // kColourGoesOn
};
RowEnd row_end(std::string_view row) {
  RowEnd out{row};
  out.goes_on = out.text.ends_with(kRowGoesOn);
  if (out.goes_on) out.text.remove_suffix(1);
  out.colour_goes_on = out.text.ends_with(kColourGoesOn);
  if (out.colour_goes_on) out.text.remove_suffix(1);
  return out;
}

// row_wrap, a mark at the row's start taken as text when `marks` is off.
RowWrap wrap_of(std::string_view prev, const RowWrap& above, std::string_view line, bool marks) {
  RowWrap out;
  line = row_end(line).text;
  const RowEnd prev_end = row_end(prev);
  prev = prev_end.text;
  out.hanging = above.wraps ? above.hanging : hanging_of(prev);
  if (prev_end.goes_on) {
    out.wraps = !utf8::trim(line).empty();
    return out;
  }
  prev = utf8::trim_end(prev);
  const std::string_view before = utf8::trim_start(prev);
  // Blank rows, the input box's rulers and the CLI's grey lines never go
  // on in the next row, and no such line goes on from the row above.
  if (before.empty() || is_box_ruler(prev) || is_cli_row(prev)) return out;
  const std::string_view rest = utf8::trim_start(line);
  if (!line.starts_with("  ") || rest.empty()) return out;
  // A quote's rows each start with its bar: one goes on only from a row of
  // the same quote.
  std::string_view text = rest;
  if (quote_row(rest)) {
    const std::size_t bullet = bullet_length(before);
    const std::size_t above_column = prev.size() - before.size() + (bullet > 0 ? kBlockIndent : 0);
    if (!quote_row(before.substr(bullet)) || above_column != line.size() - rest.size()) {
      return out;
    }
    text = quote_text(rest);
  } else if (marks && marks_own_line(rest)) {
    // A list mark or a table starts a line of its own (row_wraps looks below
    // it for prose that only reads so).
    return out;
  }
  // A row left of where the line's wrapped rows stand is none of them, but
  // for two. A line of code that starts like a list item wraps at the
  // block's indent in the colour it was drawn in (kColourGoesOn); a block
  // the CLI draws there right under an item starts in a pen of its own or
  // in the default pen of the item's text. A line typed with a letter
  // inside an item ("a. …") wraps at the letter's column, unlike the nested
  // items the CLI draws with letters, and its rows there start with no mark.
  const std::size_t column = line.size() - rest.size();
  if (column < out.hanging) {
    const bool code = column == kBlockIndent && prev_end.colour_goes_on;
    const LineStart start = above.wraps ? LineStart{} : line_start(prev);
    const bool typed =
        column == start.col && lettered_mark_of(start) > 0 && lettered_mark_length(rest) == 0;
    if (!code && !typed) return out;
  }
  // The CLI moves a word that does not fit to the next row whole.
  const std::string_view word = text.substr(0, text.find(' '));
  if (word.empty()) return out;
  const std::size_t carried = above.carried ? 1 : 0;
  if (prev.size() + carried + 1 + word.size() <= kRowColumns) return out;
  const std::size_t used = display_width(prev) + carried;
  if (used + 1 + display_width(word) <= kRowColumns) return out;
  out.wraps = true;
  out.hanging = std::min(out.hanging, column);
  // Only a word longer than a row is cut, and its cut fills the row.
  out.cut = fills_row(prev, text::first_cell_width(text)) &&
            display_width(last_word(prev)) + display_width(word) > kCliWrapColumns;
  out.carried = !out.cut && used >= kRowColumns;
  return out;
}

std::size_t indent_of(std::string_view row) {
  const std::size_t at = row.find_first_not_of(' ');
  return at == npos ? row.size() : at;
}

// Whether rows[i] may go on from the row above when a word longer than a
// row starts it. The CLI starts such a word behind the row above, cutting
// it there, unless starting it on a row of its own takes fewer rows; so a
// row that such a word starts otherwise begins a line.
bool cut_word_fits_above(const std::vector<std::string_view>& rows, std::size_t i,
                         const RowWrap& above, std::size_t hanging) {
  const std::string_view rest = utf8::trim(rows[i]);
  if (rest.find(' ') != npos || !fills_row(utf8::trim_end(rows[i]), 0) || hanging >= kRowColumns) {
    return true;
  }
  // The word's width: this row, and the rows it was cut into after it.
  std::size_t word = display_width(rest);
  for (std::size_t j = i + 1; j < rows.size(); ++j) {
    const std::string_view next = utf8::trim_start(rows[j]);
    const std::string_view piece = next.substr(0, next.find(' '));
    if (indent_of(rows[j]) != indent_of(rows[i]) || piece.empty()) break;
    word += display_width(piece);
    if (piece.size() < next.size() || !fills_row(utf8::trim_end(rows[j]), 0)) break;
  }
  const std::size_t width = kRowColumns - hanging;
  const std::size_t prev =
      utf8::trim_end(rows[i - 1]).empty()
          ? 0
          : display_width(utf8::trim_end(rows[i - 1])) + (above.carried ? 1 : 0);
  const std::size_t used = prev > hanging ? prev - hanging + 1 : 0;
  if (used >= width || word <= width) return true;
  const std::size_t room = width - used;
  const std::size_t breaks_here = 1 + (word - room - 1) / width;
  const std::size_t breaks_next = (word - 1) / width;
  return breaks_next < breaks_here;
}

}  // namespace

RowWrap row_wrap(std::string_view prev, const RowWrap& above, std::string_view line) {
  return wrap_of(prev, above, line, true);
}

std::vector<RowWrap> row_wraps(const std::vector<std::string_view>& rows, const RowWrap& top) {
  std::vector<RowWrap> out;
  if (rows.empty()) return out;
  out.reserve(rows.size());
  out.push_back(top);
  row_wraps_from(rows, out, 1);
  return out;
}

void row_wraps_from(const std::vector<std::string_view>& rows, std::vector<RowWrap>& out,
                    std::size_t from) {
  from = std::max<std::size_t>(from, 1);
  out.resize(std::min(from, rows.size()));
  for (std::size_t i = from; i < rows.size(); ++i) {
    RowWrap wrap = row_wrap(rows[i - 1], out[i - 1], rows[i]);
    // A list mark where the row above has no room for its first word: a
    // list item, or prose that goes on with a dash or a number. An item's
    // wrapped rows stand under its text, right of its mark; prose wraps to
    // where this row stands: a row under it there, going on from it, tells
    // prose.
    if (!wrap.wraps && i + 1 < rows.size() && indent_of(rows[i + 1]) == indent_of(rows[i]) &&
        list_mark_length(utf8::trim_start(rows[i])) > 0) {
      const RowWrap as_text = wrap_of(rows[i - 1], out[i - 1], rows[i], false);
      if (as_text.wraps && row_wrap(rows[i], as_text, rows[i + 1]).wraps) wrap = as_text;
    }
    if (wrap.wraps && !wrap.cut && !cut_word_fits_above(rows, i, out[i - 1], wrap.hanging)) {
      wrap = {};
    }
    out.push_back(wrap);
  }
}

bool row_wraps_into(std::string_view prev, std::string_view line) {
  return row_wrap(prev, {}, line).wraps;
}

bool starts_own_line(std::string_view line) {
  const std::string_view t = utf8::trim_start(line);
  if (t.empty()) return false;
  for (std::string_view mark : kBlockBullets) {
    if (t.starts_with(mark)) return true;
  }
  for (std::string_view mark :
       std::initializer_list<std::string_view>{"- ", "* ", "+ ", ">", "#", "|", "⎿", kQuoteBar}) {
    if (t.starts_with(mark)) return true;
  }
  std::size_t at = 0;
  const char32_t first = utf8::decode_at(t, at);
  if (first >= 0x2500 && first <= 0x257F) return true;  // box drawing: a table
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  return digits > 0 && digits < t.size() && (t[digits] == '.' || t[digits] == ')');
}

namespace {

// Inside a list item the CLI draws the space before a number that ends in
// "." or ")" (at most nine digits, no letter, digit or "_" after it) as a
// no-break space, so that the number never starts a row where it would
// read as an item's mark. A line of an item is one that starts with a list
// mark or stands right of the block's indent.
void restore_item_spaces(std::string& text) {
  constexpr std::string_view kNbsp = "\xC2\xA0";
  if (text.find(kNbsp) == npos) return;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t end = text.find('\n', line);
    if (end == npos) end = text.size();
    std::string_view t = std::string_view(text).substr(line, end - line);
    const std::size_t indent = t.find_first_not_of(' ');
    t = utf8::trim_start(t);
    for (std::string_view bullet : kBlockBullets) {
      if (t.starts_with(bullet)) {
        t = utf8::trim_start(t.substr(bullet.size()));
        break;
      }
    }
    const bool in_item = list_mark_length(t) > 0 || (indent != npos && indent > kBlockIndent);
    for (std::size_t at = text.find(kNbsp, line); in_item && at != npos && at < end;
         at = text.find(kNbsp, at + 1)) {
      const std::size_t digits = at + kNbsp.size();
      std::size_t past = digits;
      while (past < end && past - digits <= 9 && text[past] >= '0' && text[past] <= '9') ++past;
      if (past == digits || past - digits > 9 || past == end) continue;
      if (text[past] != '.' && text[past] != ')') continue;
      const char after = past + 1 < end ? text[past + 1] : ' ';
      if (std::isalnum(static_cast<unsigned char>(after)) || after == '_') continue;
      text.replace(at, kNbsp.size(), " ");
      --end;
    }
    line = end + 1;
  }
}

}  // namespace

namespace {

// The lines of `rows` joined where row_wraps says the CLI wrapped them; the
// text of each row from `shown` (the same rows, as they are to read).
std::string join_rows(const std::vector<std::string_view>& rows,
                      const std::vector<std::string_view>& shown, std::size_t size) {
  const auto wraps = row_wraps(rows);
  std::string out;
  out.reserve(size);
  bool first = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view row = trim_spaces_end(row_end(shown[i]).text);
    if (wraps[i].wraps) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      if (!wraps[i].cut) out += ' ';
      std::string_view rest = utf8::trim_start(row);
      // A quote's row goes on after its bar.
      if (quote_row(rest)) rest = quote_text(rest);
      out.append(rest);
      continue;
    }
    if (!first) out += '\n';
    first = false;
    out.append(row);
  }
  restore_item_spaces(out);
  return out;
}

}  // namespace

std::string join_wrapped_lines(std::string_view text) {
  const auto lines = split_lines(text);
  return join_rows(lines, lines, text.size());
}

std::string join_wrapped_lines(std::string_view text, std::string_view drawn) {
  const auto lines = split_lines(text);
  const auto drawn_lines = split_lines(drawn);
  if (drawn_lines.size() != lines.size()) return as_drawn(join_wrapped_lines(text));
  return join_rows(lines, drawn_lines, drawn.size());
}

std::string as_drawn(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool row_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (row_start && (rest.starts_with(kNoticeBullet) || rest.starts_with(kCallBullet))) {
      out += kCliBullet;
      i += rest.starts_with(kNoticeBullet) ? kNoticeBullet.size() : kCallBullet.size();
    } else if (row_start && rest.front() == kCliRow) {
      out += ' ';
      ++i;
    } else if (rest.front() == kColourGoesOn || rest.front() == kRowGoesOn) {
      ++i;
    } else {
      out += rest.front();
      ++i;
    }
    row_start = out.empty() ? row_start : out.back() == '\n';
  }
  return out;
}

std::string tail_on_char_boundary(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t cut = text.size() - n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(cut));
}

std::pair<std::string, bool> screen_tail_with_markers(std::string_view screen) {
  return {tail_on_char_boundary(screen, 4096), contains_bullet(screen)};
}

std::string latest_turn_text(std::string_view screen) {
  auto cooldowns = cooldown_re().find_all(screen);
  std::string_view region = screen;
  if (cooldowns.size() == 1) {
    region = screen.substr(0, cooldowns[0].start);
  } else if (cooldowns.size() >= 2) {
    std::size_t from = cooldowns[cooldowns.size() - 2].end;
    std::size_t to = cooldowns.back().start;
    region = to > from ? screen.substr(from, to - from) : std::string_view();
  }
  if (region.empty()) return {};
  return strip_tui_chrome(join_wrapped_lines(region));
}

uint32_t count_answer_start_occurrences(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view prefix = utf8::take_chars(text, 40);
  if (prefix.size() < 8) return 1;
  uint32_t n = 0;
  for (std::size_t pos = text.find(prefix); pos != npos;
       pos = text.find(prefix, pos + prefix.size()))
    ++n;
  return n == 0 ? 1 : n;
}

// ---------------------------------------------------------------------------
// Failure snapshot

namespace {

std::string short_sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

int32_t delta(uint64_t now, uint64_t base) {
  return static_cast<int32_t>(static_cast<int64_t>(now - base));
}

}  // namespace

FailureSnapshot failure_snapshot(const TurnBaselines& baselines, std::string_view screen) {
  FailureSnapshot s;
  s.pane_tail = tail_on_char_boundary(as_drawn(strip_tui_chrome(screen)), 4096);
  s.pane_tail_hash = short_sha256_hex(s.pane_tail);
  s.thinking = screen_is_busy(screen);
  s.has_permission_prompt =
      is_permission_prompt(screen) || contains(screen, "1. Yes") || contains(screen, "2. Yes,");
  s.block_marker_count_delta = delta(count_block_markers(screen), baselines.block_markers);
  s.cooldown_count_delta = delta(count_cooldown_lines(screen), baselines.cooldown_lines);
  return s;
}

void screen_digest(JobStatusStore& store, const TurnBaselines& baselines, std::string_view call_id,
                   std::string_view screen) {
  FailureSnapshot s = failure_snapshot(baselines, screen);
  store.update(call_id, [&](JobStatus& job) {
    if (!job.diagnostic) job.diagnostic.emplace();
    auto& d = *job.diagnostic;
    d.failure_pane_tail = std::move(s.pane_tail);
    d.failure_pane_tail_hash = std::move(s.pane_tail_hash);
    d.failure_thinking = s.thinking;
    d.failure_has_permission_prompt = s.has_permission_prompt;
    d.failure_block_marker_count_delta = s.block_marker_count_delta;
    d.failure_cooldown_count_delta = s.cooldown_count_delta;
  });
}

}  // namespace wm
