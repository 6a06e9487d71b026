#pragma once
// A turn typed into a CLI session's terminal, in both forms: the streaming
// task (events on the call's stream) and the whole turn (one record). The
// steps, in order: tools file (and the wait until the CLI holds exactly the
// request's list, none included), stale staged calls dropped, model switch,
// prompt rendered, input box emptied (no dialog left open), baseline screen,
// submission, up to three re-sent Enters while the CLI has not moved, the
// turn-end wait, then the staged calls as tool_use blocks.
#include <chrono>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/provider.hpp"
#include "daemon/pty/stream_json/stream_json_turn.hpp"
#include "daemon/pty/terminal/session_io.hpp"
#include "daemon/pty/turn/input_box.hpp"
#include "daemon/pty/turn/turn_wait.hpp"

namespace wm {
class SessionModel;
}

namespace wm::pty {

struct PtyTurnTimings {
  // The bound of the wait until the CLI holds the request's tools, or has
  // dropped an earlier list (the tool server's listed digest names the
  // request's list). A newly spawned CLI on a
  // loaded machine starts its tool server seconds late (up to 12 s seen with
  // 14 CLIs on two busy cores).
  std::chrono::milliseconds tools_listed{30000};
  InputSettleTimings input{};  // emptying the input box before the paste
  std::chrono::milliseconds resend_pause{1500};
  unsigned resends = 3;  // post-submit checks, each may re-send one Enter
  // A screen this many bytes longer than the baseline, with an answer
  // marker, shows that the CLI took the prompt.
  std::size_t moved_bytes = 80;
};

struct PtyTurnContext {
  TurnClock* clock = nullptr;  // the steady clock when null
  JobStatusStore* jobs = nullptr;
  StagedToolCallStore* staged = nullptr;
  TurnWaitTimings wait{};
  PtyTurnTimings timings{};
};

// The session as a turn drives it: its files and ids, its terminal, its
// recorded model.
struct PtyTurnSession {
  TurnSession files;
  SessionIo* io = nullptr;
  SessionModel* model = nullptr;
};

// Everything goes through `events`, which ends when the task returns. A
// failure sends Error and MessageStop, and comes back as the failed step's
// error text: the caller needs no other record to know the turn failed.
Task<Result<void>> pty_stream_turn(PtyTurnSession session, ProviderRequest request,
                                   StreamSink events, PtyTurnContext context = {});

// The whole turn: a record, or the failed step's error text.
Task<Result<MessageRecord>> pty_complete_turn(PtyTurnSession session, ProviderRequest request,
                                              PtyTurnContext context = {});

}  // namespace wm::pty
