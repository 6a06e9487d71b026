#pragma once
// Reading the claude CLI's screen. Every function takes the screen text as the
// session's snapshot gives it (rows joined by "\n", trailing blanks of a row
// dropped) and is pure, except `screen_digest`, which writes the job status.
// Patterns are PCRE2 compiled once per process with UTF and UCP, so `\s`,
// `\d` and `\b` are Unicode-aware; matching needs no lock.
//
// What the readers know of the CLI (2.1.328 and the older form both read):
// - answer blocks start with "● ", "⏺ " or "• " at a line start; the screen
//   text shows the blocks and lines only a pen tells from the model's with
//   marks of its own: the CLI's notices (kNoticeBullet), its calls
//   (kCallBullet) and its grey lines under them (kCliRow);
// - busy: "esc to interrupt" in the footer, or a spinner line at the left
//   edge above the input box (a glyph out of "✻ ❉ ❋ * · ✢ ✶ ✽", one word,
//   "…"); the model's rows stand indented in their blocks, whatever they say;
// - the footer is the rows below the input box; its phrases ("esc to
//   interrupt", "? for shortcuts") count only there, as an answer may quote
//   them (the whole screen is the footer when no box shows);
// - notices such as "Removed 3 invisible characters from your prompt" and
//   "◐ medium · /effort" stand right-aligned right above the input box;
// - a finished turn leaves a cooldown line at the left edge: "✻ Churned for
//   9s · done 1:50 PM" (any capitalised past-tense verb; minutes optional;
//   the tail optional);
// - dialogs end with "Enter to confirm · Esc to cancel",
//   "Esc to cancel · Tab to amend" or (the rewind dialog)
//   "Enter to continue · Esc to cancel" on their lowest rows;
// - the idle input box is "❯" between two rulers of "─" that start at the
//   left edge (the model's rows stand indented in their blocks);
// - the banner's model row reads "Opus 5.5 · API Usage Billing" and the like.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm {

class JobStatusStore;

// The bullet the screen text shows for a block the CLI wrote itself (a
// usage limit, a retried stream, a failure line): a block, never the
// model's answer.
inline constexpr std::string_view kNoticeBullet = "◌";
// The bullet the screen text shows for a block the CLI draws for a call (a
// drawn tool call, "Calling bw…"): a bullet in a colour that is not the
// model's, or that bullet blinked off while the call runs. Never the
// model's answer, whatever its rows say.
inline constexpr std::string_view kCallBullet = "◍";
// The bullet the CLI draws (2.1.328) at a block's start.
inline constexpr std::string_view kCliBullet = "●";
// Every glyph a block's first row starts with: the CLI's bullets for its
// blocks and the two marks above.
inline constexpr std::array<std::string_view, 5> kBlockBullets = {"⏺", kCliBullet, "•",
                                                                  kNoticeBullet, kCallBullet};
// Begins a row the CLI drew without a bullet, starting at the block's indent
// in its own grey (the pen of its prompt mark) whatever pen follows, above
// the input box, and drawn as only its lines are (the screen says how): its
// line for a call of the daemon's tools ("Called bw"), a summary of its calls
// ("Ran 1 shell command · 1 failed"), what a call returned or its error, a
// file it read for the prompt, its failure under the echo. The model's code
// that a theme draws in that grey is no such row. The mark stands in the
// row's first column, blank on the screen; never a character a screen holds.
// Never part of an answer.
inline constexpr char kCliRow = '\x1d';
inline bool is_cli_row(std::string_view row) {
  return row.starts_with(kCliRow);
}
// The bar the CLI draws at the start of every row of a quote (it draws no ">").
inline constexpr std::string_view kQuoteBar = "\u258E";

// Byte offsets of a match (or of a capture group) in the searched text.
struct PatternSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
};

// One compiled PCRE2 pattern (UTF, UCP; invalid UTF-8 in a subject never
// matches and never faults). A pattern that does not compile aborts.
class ScreenPattern {
 public:
  explicit ScreenPattern(std::string_view pattern);
  ~ScreenPattern();
  ScreenPattern(const ScreenPattern&) = delete;
  ScreenPattern& operator=(const ScreenPattern&) = delete;

  // The first match starting at or after `from`.
  std::optional<PatternSpan> find(std::string_view text, std::size_t from = 0) const;
  // A match that begins exactly at `at`; group 0 is the whole match, then
  // the capture groups (an unset group is {npos, npos}).
  std::optional<std::vector<PatternSpan>> match_at(std::string_view text, std::size_t at = 0) const;
  // All matches, left to right, without overlap.
  std::vector<PatternSpan> find_all(std::string_view text) const;
  bool matches(std::string_view text) const { return find(text).has_value(); }
  std::size_t count(std::string_view text) const { return find_all(text).size(); }

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

// The shared vocabulary, compiled on first use.
const ScreenPattern& block_marker_re();    // "(?m)^[⏺●•◌◍]\s+"
const ScreenPattern& spinner_re();         // spinner line while busy
const ScreenPattern& cooldown_re();        // end-of-turn line
const ScreenPattern& tool_call_line_re();  // "^Name(args)" at the start of a block

// The indent of a block's rows: the bullet's width.
inline constexpr std::size_t kBlockIndent = 2;

// Width the CLI wraps its own output at (a 200-column terminal, less the
// bullet or hanging indent of two columns).
inline constexpr std::size_t kCliWrapColumns = 198;

// ---------------------------------------------------------------------------
// State of the screen

// The screen above the CLI's input box and the notices it draws
// right-aligned right above the box (the rows from there on are notices,
// the box and the footer); the whole screen when no box shows.
std::string_view conversation_area(std::string_view screen);

// The CLI is working on a turn: "esc to interrupt" in the footer, or above
// the input box a spinner line at the left edge, or one of the older spinner
// verbs directly followed by "…" starting a row.
bool screen_is_busy(std::string_view screen);
// The lowest non-blank rows hold a dialog's key hints. A dialog screen is
// never idle.
bool screen_has_dialog(std::string_view screen);
// A ruler of the CLI's input box: "─" from the left edge (three at least),
// nothing else.
bool is_box_ruler(std::string_view row);
// Where the CLI's input box stands among a screen's rows (`row(i)` the text
// of row i, i < count): the lowest two rulers (is_box_ruler) with the box's
// first row, "❯" or "!" in shell mode, right under the top one; more rows
// between them while the box holds several lines. None when no box shows.
// Every reader of the screen finds the box by this rule, the screen's own
// marks too.
struct InputBoxRows {
  std::size_t top = 0;     // its top ruler
  std::size_t bottom = 0;  // its bottom ruler
};
template <class Row>
std::optional<InputBoxRows> find_input_box(std::size_t count, Row&& row) {
  std::size_t bottom = count;
  while (bottom-- > 0 && !is_box_ruler(row(bottom))) {
  }
  if (bottom >= count) return std::nullopt;
  std::size_t top = bottom;
  while (top-- > 0 && !is_box_ruler(row(top))) {
  }
  if (top >= count || top + 1 >= bottom) return std::nullopt;
  const std::string_view first = row(top + 1);
  if (!first.starts_with("\u276F") && !first.starts_with("!")) return std::nullopt;
  return InputBoxRows{top, bottom};
}
std::optional<InputBoxRows> find_input_box(const std::vector<std::string_view>& rows);
// Where the conversation ends above what the CLI draws at the bottom: the
// input box's top ruler, or, while one of its dialogs stands in the box's
// place (the box is gone until the dialog closes), the dialog's top ruler,
// the lowest ruler on the screen. None when no ruler shows.
template <class Row>
std::optional<std::size_t> find_box_top(std::size_t count, Row&& row) {
  if (const auto box = find_input_box(count, row)) return box->top;
  std::size_t top = count;
  while (top-- > 0 && !is_box_ruler(row(top))) {
  }
  if (top >= count) return std::nullopt;
  return top;
}
// The input box at the bottom is empty: its one row reads "❯".
bool screen_input_box_idle(std::string_view screen);
// Ready for input: no dialog, not busy, and either "? for shortcuts" in the
// footer or an empty input box (bypass mode has no shortcuts footer).
bool screen_is_idle(std::string_view screen);

// "opus", "sonnet" or "haiku": from the first row that either holds
// "Claude Max" and names a family (any case), or is the banner's model row
// ("Sonnet 5.5 · <account kind>"). None when no such row shows.
std::optional<std::string> detect_model_from_screen(std::string_view screen);

// Whether any of `kBlockBullets` occurs anywhere in the text.
bool contains_bullet(std::string_view screen);
// The row starts as the CLI's spinner and end line do: one of their glyphs
// ("*", "·", "✢" … "✻" …) and a space.
bool starts_with_status_glyph(std::string_view row);
// Occurrences of "⏺ ", "● ", "• " and "◌ " anywhere in the text.
uint64_t count_block_markers(std::string_view screen);
// Non-overlapping matches of `cooldown_re()`.
uint64_t count_cooldown_lines(std::string_view screen);

// A row that echoes a submitted prompt: "❯ " at the row's start followed by
// text, but not a dialog's marked option ("❯ 1. Yes") nor the empty box.
bool is_prompt_echo_row(std::string_view row);

// ---------------------------------------------------------------------------
// Text

// The rows of a screen text as views into it (a CR before a line feed dropped).
std::vector<std::string_view> split_lines(std::string_view text);
// A row of blanks, or none at all.
inline bool is_blank_row(std::string_view row) {
  return row.find_first_not_of(' ') == std::string_view::npos;
}

// The text without the CLI's chrome lines (prompt box and the echo of the
// submitted prompt, rulers, logo, spinner and status lines, the notices
// right above the input box and every row below it, hints,
// warnings, MCP call lines, "Ran N shell commands", pasted-text
// placeholders), "(ctrl+o to expand)" cut out, trimmed at both ends.
// Remaining lines are kept as they are (not trimmed); blank lines remain.
// These are told by their words only outside the model's blocks (a bullet
// of the model's at the left edge and the rows indented under it; all of
// `text` when `model_block`), for the rows there that neither place nor pen
// tell (the older CLI's, a screen read before an echo showed the pens):
// in a block of the model's a row is its text, whatever it says. The CLI's
// grey lines (kCliRow) go wherever they stand.
std::string strip_tui_chrome(std::string_view text, bool model_block = false);

// A row drawn right-aligned (at least 20 blanks before it, ending at the
// wrap column): where it stands right above the input box, a notice.
bool is_right_aligned_notice(std::string_view row);

// How the CLI's row stands to the row above it. The CLI wraps a line at a
// space, the space staying at the end of the row the next word did not fit
// on; after a row filled to its last column it has no room there and starts
// the next row, where it takes the first column unseen. So a row after a full
// one holds a column less, and a word that would end in the last column of
// it starts the next row all the same. Only a word longer than a row (a URL,
// a line of CJK text) is cut, and its cut fills the row. A line's wrapped rows
// stand under its text: a list item's under the item's text, not its mark; a
// line of code that starts like an item's at the block's indent, where its
// row ends in kColourGoesOn; a line typed with a letter inside an item
// ("a. …") at the letter.
struct RowWrap {
  bool wraps = false;    // the row goes on from the one above it
  bool cut = false;      // inside a word: joined without a space
  bool carried = false;  // it begins with the space carried from a full row
  // The column the wrapped rows of the row's line stand at.
  std::size_t hanging = 0;
};
// What the rows above say of `line`, the row under `prev`; `above` is what
// they said of `prev` (nothing known for a row at the top).
RowWrap row_wrap(std::string_view prev, const RowWrap& above, std::string_view line);
// Each row's RowWrap, top to bottom; `top` is what is known of the first.
std::vector<RowWrap> row_wraps(const std::vector<std::string_view>& rows, const RowWrap& top = {});
// The same for rows[from..], `wraps` holding what was said of the rows above
// (kept) and of the rows from `from` on (worked out anew); from 1 at least.
void row_wraps_from(const std::vector<std::string_view>& rows, std::vector<RowWrap>& wraps,
                    std::size_t from);

// The CLI's logical lines from its rows: right-aligned notice rows dropped,
// a row the CLI wrapped (row_wrap) joined with the next, with one space, or
// none where it cut a word longer than a row ("…a1b" + "  2c3d…" ->
// "…a1b2c3d…"; "…on and on This" + "  is a long…" -> "…on and on This is a
// long…"); a quote's row joins after its bar. Other rows stay as they are,
// less blanks at their ends, which the CLI writes or leaves as it likes. In a
// list item, the no-break space the CLI draws before a number ending in "."
// or ")" is the model's space again.
std::string join_wrapped_lines(std::string_view text);
// The same, the rows' text taken from `drawn`, the same rows as the CLI drew
// them (without the readers' marks): what it drew, joined where `text` says
// it wrapped them.
std::string join_wrapped_lines(std::string_view text, std::string_view drawn);
// The screen's text with the readers' marks undone where the text alone
// says what the CLI drew there: kCliRow a blank, a notice's or a call's
// mark its bullet (kCliBullet; a call's bullet blinked off was a blank),
// kRowGoesOn and kColourGoesOn nothing.
std::string as_drawn(std::string_view text);
// Whether the CLI wrapped the row `prev` into the next row `line`, as
// join_wrapped_lines joins them, nothing known of the rows above `prev`.
bool row_wraps_into(std::string_view prev, std::string_view line);
// A line (or row, its indent aside) that by its look starts a line of its
// own, or may turn into something else once it is whole: a list item, a
// heading, a quote, a table's row (box lines, or "|" still drawn as text), a
// block's bullet, a result mark ("⎿").
bool starts_own_line(std::string_view line);

// Ends a row gathered from the CLI's screens that goes on in the next row
// after a space, though the CLI drew it as a line of its own: while it
// streams a long paragraph it lays it out in parts, each from a new row, and
// draws it whole only at the end. Never on a screen (a control character
// the terminal does not draw); join_wrapped_lines joins such a row with the
// next and drops the mark.
inline constexpr char kRowGoesOn = '\x1f';
// Ends a row of the screen's text that would put its line's wrapped rows
// right of the block's indent (wraps_past_block_indent), when the row
// under it stands at the block's indent, its first word would not have
// fitted behind this row, and the CLI drew the characters on both sides in
// one pen of a colour: a line of code that starts like a list item,
// wrapped. A block the CLI draws right under a list item stands there too,
// in a pen of its own (a heading's bold, code's colour) or in the default
// pen of the item's text (as prose and some code are). Never on a screen
// either; join_wrapped_lines drops it.
inline constexpr char kColourGoesOn = '\x1e';
// A line whose first row this is would put its wrapped rows right of the
// block's indent, under the text of a list item (or a line of code that
// starts like one).
bool wraps_past_block_indent(std::string_view first);

// Columns the text takes on the CLI's screen, as it counts them
// (text::display_width: wide characters and every emoji 2, marks 0).
std::size_t display_width(std::string_view text);

// The end of the text, at least n bytes long (or the whole text), starting
// on a character boundary (n to n+3 bytes).
std::string tail_on_char_boundary(std::string_view text, std::size_t n);

// The last 4096 bytes of the screen, and whether any bullet (⏺ ● • ◌) occurs
// anywhere on it.
std::pair<std::string, bool> screen_tail_with_markers(std::string_view screen);

// The chrome-stripped text of the latest completed turn: between the last two
// cooldown lines, above the only one, or the whole screen when there is none.
std::string latest_turn_text(std::string_view screen);

// How often the first 40 characters of the text occur in it (0 for the empty
// text, 1 when that start is shorter than 8 bytes).
uint32_t count_answer_start_occurrences(std::string_view text);

// ---------------------------------------------------------------------------
// Failure snapshot

// Counts taken on the screen when the turn's wait began.
struct TurnBaselines {
  uint64_t block_markers = 0;
  uint64_t cooldown_lines = 0;
};

struct FailureSnapshot {
  std::string pane_tail;       // chrome-stripped screen as drawn (as_drawn), last 4096 bytes
  std::string pane_tail_hash;  // first 8 bytes of its SHA-256, 16 hex digits
  bool thinking = false;
  bool has_permission_prompt = false;
  int32_t block_marker_count_delta = 0;
  int32_t cooldown_count_delta = 0;
  bool operator==(const FailureSnapshot&) const = default;
};

FailureSnapshot failure_snapshot(const TurnBaselines& baselines, std::string_view screen);
// Computes the snapshot, then writes its six fields into the call's
// diagnostic (created empty when absent). Unknown call id: nothing written.
void screen_digest(JobStatusStore& store, const TurnBaselines& baselines, std::string_view call_id,
                   std::string_view screen);

}  // namespace wm
