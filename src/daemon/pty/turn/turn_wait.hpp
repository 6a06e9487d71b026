#pragma once
// Deciding from the CLI's screen alone that a submitted turn has ended:
// polling every 100 ms, following (and streaming) the answer as it grows,
// answering permission dialogs, watching for the end signs (idle prompt or
// "? for shortcuts", a new cooldown line, a staged tool call), waiting for
// the screen to settle, and enforcing the time limits. On failure the screen
// and the CLI's state are recorded in the call's job status.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/provider.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/pty/reading/auto_mode.hpp"
#include "daemon/pty/terminal/session_io.hpp"

namespace wm {

class JobStatusStore;
class StagedToolCallStore;

// The time limits of the wait and the pauses of its loop.
struct TurnWaitTimings {
  // The five limits: the hard cap without a request time-out, the longest
  // stretch without progress, the time for a first block marker or text and
  // for some answer text (both plus the allowance for big prompts and
  // answers), and how long a lone cooldown line waits for a tool call when
  // the request offers tools.
  std::chrono::milliseconds hard_cap{600'000};
  std::chrono::milliseconds no_progress{120'000};
  std::chrono::milliseconds no_output{90'000};
  std::chrono::milliseconds no_text{120'000};
  std::chrono::milliseconds tool_cooldown_grace{10'000};
  // Allowance: per whole KiB of prompt beyond 2 KiB, and per max token.
  std::chrono::milliseconds per_prompt_kib{60'000};
  std::chrono::milliseconds per_max_token{60};
  // The screen is read after each frame the CLI draws, at the latest every
  // tick.
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds stable_for{500};
  // With the strongest end sign (this turn's own end-of-turn line, an idle
  // empty input box, no staged call), or an upstream failure's line over a
  // placeholder in the input box, this many equal reads at most
  // `settle_gap` apart settle the screen instead of `stable_for`.
  unsigned settle_reads = 3;
  std::chrono::milliseconds settle_gap{20};
  std::chrono::milliseconds pane_sample_every{5'000};
  PermissionAnswerPauses permission{};
  DialogRefusalLimits refusal{};
  AutoModeLimits auto_mode{};
  // A prompt given back whose notice's head left the top (the prompt is
  // taller than the screen): at most this many PageUps, each once the view
  // showed the one before moved, at most `notice_page_wait` apart, to bring
  // the hook's words into view; then one key takes the view back to its
  // bottom.
  unsigned max_notice_pages = 40;
  std::chrono::milliseconds notice_page_wait{2'000};
};

// The limits of one wait, in milliseconds.
struct WaitLimits {
  uint64_t hard_cap_ms = 0;
  uint64_t no_progress_ms = 0;
  uint64_t extra_allowance_ms = 0;
  uint64_t no_output_ms = 0;
  uint64_t no_text_ms = 0;
  bool operator==(const WaitLimits&) const = default;
};

WaitLimits compute_wait_limits(std::optional<uint64_t> timeout_ms,
                               std::optional<uint64_t> max_tokens, uint64_t prompt_bytes,
                               const TurnWaitTimings& timings = {});

// What of `screen` the CLI had drawn already on `baseline` (the screen
// before a prompt was submitted). The CLI draws its conversation in a screen
// without scrollback, so once the screen is full every new row pushes the
// oldest one out and counts of what the screen shows stop growing: a turn
// counts what is new against `old_rows`, the screen's rows carried over from
// the baseline (a prefix of `screen`), and compares lengths with `length`,
// those rows plus the baseline's rows below its conversation. When the rows
// above the input box do not line up at any shift, the view has moved past
// all of the baseline's conversation: no old rows.
struct BaselineOnScreen {
  std::string_view old_rows;
  std::size_t length = 0;
};
BaselineOnScreen baseline_on_screen(std::string_view baseline, std::string_view screen);

// Whether `screen` shows a turn that ended past the whole of `baseline`: the
// CLI is idle, its input box empty, an end-of-turn line stands above it, and
// neither a prompt's echo nor any row of the baseline is left. The CLI drew
// more than a screen between two frames that were read, so the turn's first
// rows went by unseen.
bool ended_past_baseline(std::string_view baseline, std::string_view screen);

struct TurnWaitRequest {
  std::optional<uint64_t> timeout_ms{};
  std::optional<uint64_t> max_tokens{};
  std::string session_id{};       // the CLI session's id: key of its staged tool calls
  std::string baseline_screen{};  // taken just before the input line was cleared
  std::string call_id{};
  uint64_t prompt_bytes = 0;
  bool has_tools = false;
  // The prompt as pasted: its echo on the screen opens this turn's rows.
  std::string prompt{};
  bool prompt_echo_seen = false;  // the caller saw that echo already
};

// Where the wait reads and writes besides the session.
struct TurnWaitContext {
  pty::TurnClock* clock = nullptr;        // the steady clock when null
  JobStatusStore* jobs = nullptr;         // the process-wide store when null
  StagedToolCallStore* staged = nullptr;  // the process-wide store when null
  TurnWaitTimings timings{};
};

// The answer text, or an error text that begins with its code:
// "daemon_max_timeout", "daemon_stuck_no_output",
// "daemon_stuck_no_assistant_text", "daemon_empty_response",
// "daemon_no_activity", "daemon_api_error" when the CLI shows an upstream
// failure for this turn (no end-of-turn line, the screen idle and settled,
// and its last block "● API Error: <status> <message>", or any last block
// with a placeholder in the input box, as the CLI leaves after 401, 404,
// 413 and 5xx: "Please run /login · API Error: 401 …"; with that line the
// block is answer text),
// "daemon_turn_start_not_found" when the CLI worked and went idle but this
// turn's prompt is not found on its screen (its text cannot be told from
// earlier turns'), or
// "daemon_cli_exited" (with the child's exit status or signal) as soon as the
// CLI has exited. A failed write of
// a permission answer returns the write's own error text.
//
// With a sender, the answer goes out as block 0 (TextBlockStart, TextDelta
// pieces, BlockStop); before the end-of-turn line shows, only what the CLI
// drew while busy, and nothing from a block that may be that failure on.
// Send failures are ignored. Arguments are taken by value: name the task
// before awaiting it.
Task<Result<std::string>> wait_for_turn(pty::SessionIo& io, TurnWaitRequest request,
                                        std::optional<StreamSink> sender,
                                        TurnWaitContext context = {});

}  // namespace wm
