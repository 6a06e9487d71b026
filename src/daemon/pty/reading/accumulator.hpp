#pragma once
// The answer of a CLI turn as read off the screen: the latest turn cut into
// content blocks, the answer text of one turn from its own rows, an upstream
// failure block, and the accumulator that joins successive readings of a
// moving, redrawn screen into one growing answer. All pure text processing.
//
// Never part of an answer: the echo of the submitted prompt ("❯ text", its
// two-space-indented rows, the "──── (~9 KB hidden) ────" fold), pasted-text
// placeholders, the chrome that `strip_tui_chrome` knows, the blocks the
// CLI writes itself (`kNoticeBullet`: a usage limit, a retried stream, a
// failure line), the blocks it draws for calls (`kCallBullet`) and its grey
// lines (`kCliRow`). Rows the CLI hard-wrapped are
// joined, and the two-space hanging indent of a block's later rows is
// removed. A block "● API Error: …" is
// text like any other: only a turn that ends without its end-of-turn line
// after such a block failed upstream (the turn wait decides that).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/providers/provider.hpp"

namespace wm {

// The latest completed turn: `text` is the region between the last two
// cooldown lines (above the only one), trimmed, echo and all, as the CLI
// drew it (the rows of `drawn`, the screen without the readers' marks;
// as_drawn(screen) when it is empty), joined where the CLI wrapped them; `blocks` are
// its answer text blocks and the tool calls the CLI drew (a `kCallBullet`
// block "Name(args)": a tool use with id "toolu_native_<uuid>" and input
// {"raw": args}), in screen order.
struct TurnOutput {
  std::vector<ContentBlock> blocks;
  std::string text;
};

// No cooldown line on the screen: no blocks, empty text.
TurnOutput extract_turn_output(std::string_view screen, std::string_view drawn = {});

// The answer of one turn from its own rows: those after its prompt's echo,
// up to its end-of-turn line. Its text blocks, chrome stripped, joined by a
// blank line; tool calls the CLI drew left out. `from_top`: the rows begin
// at the top of the screen (the echo has left it), so indented rows above
// the first marker go on with a block whose marker left too; they count
// once the answer has begun (the accumulator drops what precedes its
// overlap) or when no marker shows at all.
struct OwnTurnText {
  std::string text;
  // How much of `text` comes before the first block that starts with "API
  // Error:" or may still grow into such a start ("API Err"): until the
  // turn's end line shows, that block may be an upstream failure.
  std::size_t before_api_error = 0;
};
// `ended`: the turn's end line shows; when no block of the model's shows
// then, the CLI drew the model's words in its own pen (an answer that reads
// like its failure line) and its notices are the answer.
OwnTurnText own_turn_text(std::string_view rows, bool from_top, bool answer_started,
                          bool ended = false);

// Whether `text` (a block's text, or what an answer holds from a block's
// start on) starts with "API Error:" or is a start of it.
bool may_be_api_error(std::string_view text);

// The CLI's report of a failed API call: the block "● API Error: <status>
// <message>" standing after the last echoed prompt (and so belonging to the
// turn submitted last). The CLI draws no cooldown line after it.
struct UpstreamError {
  std::optional<uint32_t> status;  // the HTTP status, when it shows as three ASCII digits
  std::string message;             // the rest of the block, rows joined by spaces
  std::string text;                // "API Error: 400 …" as shown
  bool operator==(const UpstreamError&) const = default;
};
std::optional<UpstreamError> find_upstream_error(std::string_view screen);
// The last block of a turn's own rows read as the CLI's failure line, in
// whatever words it says it ("Please run /login · API Error: 401 …", "There's
// an issue with the selected model …"): `text` the block as shown, `status`
// the three ASCII digits after an "API Error:" in it, `message` what
// follows them (the whole line without a status). None when the rows hold
// no block, or the last one is the CLI's call. Whether the turn failed is
// the turn wait's to say.
std::optional<UpstreamError> last_block_failure(std::string_view rows);
// A turn's own rows that end on the CLI's own words: its last block is a
// notice the CLI wrote itself (`kNoticeBullet`), or no block shows and the
// CLI's line stands under the echo ("⎿  You've hit your 5-hour limit …",
// "⎿  Prompt is too long …"). The last such line (the files the CLI read
// for the prompt come above it), with the rows indented under it, is the
// failure's text, else the last notice. None when the model's block
// or a drawn tool call comes last. Whether the turn failed is the turn
// wait's to say.
std::optional<UpstreamError> notice_failure(std::string_view rows);
// What the CLI says of a prompt a user's prompt hook kept from the model,
// each read off the turn's rows after the baseline's; none when the rows
// show no such notice.
// - Given back (blocked: exit 2, a JSON "block"; the CLI is idle with the
//   prompt in its input box again and no echo among the rows): the block
//   that stands last (the CLI's notice, whatever the pens say: the model
//   never saw the prompt), its rows below its first up to a blank row (the
//   hook's command and words); "" when no block shows at all: a notice that
//   quotes a prompt taller than the screen, whose head is above the top.
std::optional<std::string> given_back_notice(std::string_view rows);
// - Stopped ("continue": false): a notice of the CLI's that opens with its
//   words "Operation stopped by hook", after no block but its notices: the
//   words after them.
std::optional<std::string> stopped_prompt_notice(std::string_view rows);
// `rows` without the blocks the CLI wrote itself.
std::string without_notices(std::string_view rows);

// The answer text of one turn, built across screen readings.
struct TextAccumulator {
  std::string text;              // only ever appended to
  std::string last_input;        // the last input not skipped
  uint32_t chunks = 0;           // non-empty pieces appended
  uint32_t dropped_appends = 0;  // inputs that could not be joined (saturating)
  bool saw_text_delta = false;
};

// Joins `input` (one reading of the answer) to what was gathered: the input
// continues the text (prefix), contains it whole, or overlaps its end by 16
// bytes or more (the longest such overlap, starting on a character
// boundary); the rest of the input after that is appended and returned.
// An empty input or one equal to the last is skipped; one that cannot be
// joined counts in `dropped_appends`. Cost: a few linear searches per call
// (binary search on the overlap length), never quadratic in the text.
std::string accumulate_text(TextAccumulator& acc, std::string_view input);

// First / last 200 characters (the whole text when shorter).
std::string text_head(std::string_view text);
std::string text_tail(std::string_view text);
// Bytes that are not UTF-8 continuation bytes.
uint64_t utf8_char_count(std::string_view text);

}  // namespace wm
