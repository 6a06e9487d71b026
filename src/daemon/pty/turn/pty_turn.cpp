#include "daemon/pty/turn/pty_turn.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/uuid.hpp"
#include "daemon/pty/reading/accumulator.hpp"
#include "daemon/pty/reading/prompt_echo.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/sessions/listed_watch.hpp"
#include "daemon/pty/sessions/mcp_files.hpp"
#include "daemon/pty/turn/input_box.hpp"
#include "daemon/pty/turn/job_updates.hpp"
#include "daemon/pty/turn/model_switch.hpp"
#include "daemon/pty/turn/prompt.hpp"
#include "daemon/pty/turn/submit.hpp"
#include "daemon/pty/turn/turn_anchor.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/staged_tool_calls.hpp"

namespace wm::pty {

namespace {

constexpr std::chrono::milliseconds kListedPoll{5};
// A missed file event costs at most this.
constexpr std::chrono::milliseconds kListedRecheck{100};

uint64_t estimate_tokens(std::size_t bytes) {
  return (static_cast<uint64_t>(bytes) + 3) / 4;
}

std::string start_model(const ProviderRequest& r) {
  return r.params.model.value_or(std::string(kStreamJsonDefaultModel));
}

JobStatusStore& jobs_of(const PtyTurnContext& c) {
  return c.jobs ? *c.jobs : job_status_store();
}

StagedToolCallStore& staged_of(const PtyTurnContext& c) {
  return c.staged ? *c.staged : staged_tool_call_store();
}

// Real timers run the turn (no virtual clock of a test).
bool real_time(const PtyTurnContext& c) {
  return !c.clock || c.clock == &steady_turn_clock();
}

// What the steps before the submission leave.
struct Prepared {
  RenderedPrompt prompt;
  std::string baseline;
  bool has_tools = false;
  Clock::time_point start{};  // right after the baseline
};

// Whether the CLI holds the tools whose digest is `want`: the tool server
// names them beside the tools file once the CLI has taken them in. Waits on
// the folder's file events with real timers (the virtual clock of tests is
// polled instead), at most `limit`.
Task<bool> await_tools_listed(const McpToolsFile& file, const std::string& want, TurnClock& clock,
                              std::chrono::milliseconds limit, bool real_time) {
  if (file.listed_digest() == want) co_return true;
  // Set up before the next look, so a digest written meanwhile still wakes us.
  std::unique_ptr<ListedWatch> watch;
  if (real_time) watch = co_await ListedWatch::open(file.path());
  const auto deadline = clock.now() + limit;
  while (file.listed_digest() != want) {
    const auto now = clock.now();
    if (now >= deadline) co_return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (watch) {
      co_await watch->changed(std::min(left, kListedRecheck));
    } else {
      co_await clock.sleep(std::min(left, kListedPoll));
    }
  }
  co_return true;
}

// Tools file, stale calls, model, prompt, an empty input box, baseline.
Task<Result<Prepared>> prepare(const PtyTurnSession& s, const ProviderRequest& r,
                               const PtyTurnContext& c, TurnClock& clock) {
  Prepared p;
  const auto& tools = r.params.tools;
  p.has_tools = tools && !tools->empty();
  const McpToolsFile file(s.files.tools_path);
  const auto listed = tools.value_or(std::vector<Json>{});
  // The CLI learns of its tools from the tool server only. A turn goes on
  // once the CLI holds exactly the request's list, the empty one too (else it
  // would offer the model an earlier turn's tools); a list it holds already
  // costs no wait, and a session's start names the empty list as held.
  const auto written = file.write_if_changed(listed);
  if (!written) co_return unexpected("tools file write failed: " + written.error());
  const std::string want = sha256_hex(McpToolsFile::render(listed));
  const auto asked = clock.now();
  auto listing = await_tools_listed(file, want, clock, c.timings.tools_listed, real_time(c));
  const bool held = co_await std::move(listing);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - asked).count();
  const char* what = p.has_tools ? "take in the request's tools" : "drop its earlier tools";
  if (!held) {
    log::warn(log::target::pty_provider, "pty: session {} did not {} within {} ms", s.files.id,
              what, waited);
    co_return unexpected(fmt::format("daemon_tools_not_listed: the CLI did not {} within {} ms",
                                     what, c.timings.tools_listed.count()));
  }
  log::debug(log::target::pty_provider, "pty: session {} holds the request's {} tools after {} ms",
             s.files.id, listed.size(), waited);
  staged_of(c).take(s.files.id);
  auto model = co_await ensure_model(*s.io, *s.model, clock, r.params.model);
  if (!model) co_return unexpected(model.error());
  p.prompt = render_prompt(r.params, r.render_mode);
  // Nothing is pasted into a dialog or after half-typed text: the box is
  // made empty first, and the baseline is the screen ready for the paste.
  auto settle = settle_input(*s.io, clock, c.timings.input);
  auto settled = co_await std::move(settle);
  if (!settled) co_return unexpected(settled.error());
  p.baseline = co_await s.io->snapshot();
  p.start = clock.now();
  co_return p;
}

// Whether the screen shows that the CLI took the prompt: it works, it has
// drawn the prompt's echo, or it answered past the whole baseline. A screen
// without any echo (a CLI that draws none) has moved when it has grown by an
// answer below the baseline's rows.
bool moved(std::string_view screen, const std::string& baseline, TurnAnchor& anchor,
           std::size_t more) {
  if (screen_is_busy(screen)) return true;
  const std::string_view area = conversation_area(screen);
  const auto echoes = prompt_echoes(area);
  if (anchor.locate(area, echoes)) return true;
  if (!echoes.empty()) return false;
  if (ended_past_baseline(baseline, screen)) return true;
  const bool marker = contains_bullet(screen);
  const BaselineOnScreen shown = baseline_on_screen(baseline, screen);
  return marker && !shown.old_rows.empty() && screen.size() > shown.length + more;
}

// Submission, the re-sent Enters, the turn-end wait: the answer text.
Task<Result<std::string>> submit_and_wait(const PtyTurnSession& s, const ProviderRequest& r,
                                          const PtyTurnContext& c, TurnClock& clock,
                                          const Prepared& p, std::optional<StreamSink> sender) {
  // From the paste on, the turn reads every frame the CLI finishes.
  co_await s.io->begin_frames();
  const FollowedFrames followed(*s.io);
  auto submitted = co_await submit_prompt(*s.io, clock, p.prompt.text, r.call_id, jobs_of(c));
  if (!submitted) co_return unexpected(submitted.error());
  const std::string& pasted = *submitted;
  TurnAnchor anchor(pasted, p.baseline);
  // Each check looks every tick and ends as soon as the CLI has moved, so a
  // quick answer is not held back; an Enter is re-sent only after a whole
  // pause without movement.
  const auto tick = std::max(std::chrono::milliseconds(1), c.wait.tick);
  const std::function<bool(std::string_view)> went_on = [&](std::string_view screen) {
    return moved(screen, p.baseline, anchor, c.timings.moved_bytes);
  };
  for (unsigned pass = 0; pass < c.timings.resends; ++pass) {
    auto check = wait_for_screen(*s.io, clock, c.timings.resend_pause, tick, went_on);
    const bool went = (co_await std::move(check)).has_value();
    if (went) break;
    auto written = co_await s.io->write("\r");
    if (!written) co_return unexpected(written.error());
  }
  TurnWaitRequest wait{.timeout_ms = r.timeout_ms,
                       .max_tokens = r.params.max_tokens,
                       .session_id = s.files.id,
                       .baseline_screen = p.baseline,
                       .call_id = r.call_id,
                       .prompt_bytes = p.prompt.text.size(),
                       .has_tools = p.has_tools,
                       .prompt = pasted,
                       .prompt_echo_seen = anchor.echo_seen()};
  TurnWaitContext context{
      .clock = &clock, .jobs = &jobs_of(c), .staged = &staged_of(c), .timings = c.wait};
  auto waited = wait_for_turn(*s.io, std::move(wait), std::move(sender), context);
  co_return co_await std::move(waited);
}

}  // namespace

Task<Result<void>> pty_stream_turn(PtyTurnSession session, ProviderRequest request,
                                   StreamSink events, PtyTurnContext context) {
  TurnClock& clock = context.clock ? *context.clock : steady_turn_clock();
  auto report = [&](const std::string& text) {
    auto e = split_turn_error(text);
    mark_job_error(jobs_of(context), request.call_id, e.code, e.message);
    events.send(ev::Error{e.code, e.message});
    events.send(ev::MessageStop{});
  };
  auto prepared = co_await prepare(session, request, context, clock);
  if (!prepared) {
    report(prepared.error());
    co_return unexpected(prepared.error());
  }
  std::string model = start_model(request);
  uint64_t input_tokens = estimate_tokens(prepared->prompt.text.size());
  events.send(ev::MessageStart{"msg_" + new_uuid_v4(), model, request.call_id, input_tokens});
  set_job_model_input_tokens(jobs_of(context), request.call_id, model, input_tokens);

  auto text = co_await submit_and_wait(session, request, context, clock, *prepared, events);
  delete_attachments(prepared->prompt.attachments);
  if (!text) {
    report(text.error());
    co_return unexpected(text.error());
  }
  auto calls = staged_of(context).take(session.files.id);
  uint32_t index = 1;
  for (const auto& call : calls) {
    events.send(ev::ToolUseStart{call.tool_use_id, call.name, index});
    events.send(ev::InputJsonDelta{dump_json(call.input), index});
    events.send(ev::BlockStop{index});
    ++index;
  }
  uint64_t output_tokens = estimate_tokens(text->size());
  set_job_output_tokens(jobs_of(context), request.call_id, output_tokens);
  events.send(ev::MessageDelta{calls.empty() ? "end_turn" : "tool_use", output_tokens});
  events.send(ev::MessageStop{});
  mark_job_complete(jobs_of(context), request.call_id);
  co_return Result<void>{};
}

Task<Result<MessageRecord>> pty_complete_turn(PtyTurnSession session, ProviderRequest request,
                                              PtyTurnContext context) {
  TurnClock& clock = context.clock ? *context.clock : steady_turn_clock();
  auto prepared = co_await prepare(session, request, context, clock);
  if (!prepared) {
    auto e = split_turn_error(prepared.error());
    mark_job_error(jobs_of(context), request.call_id, e.code, e.message);
    co_return unexpected(prepared.error());
  }

  auto text = co_await submit_and_wait(session, request, context, clock, *prepared, std::nullopt);
  auto end = clock.now();
  auto final_screen = co_await session.io->snapshot_as_drawn();
  delete_attachments(prepared->prompt.attachments);
  if (!text) {
    auto e = split_turn_error(text.error());
    mark_job_error(jobs_of(context), request.call_id, e.code, e.message);
    co_return unexpected(text.error());
  }
  mark_job_complete(jobs_of(context), request.call_id);

  MessageRecord m;
  m.id = "msg_" + new_uuid_v4();
  m.transcript = extract_turn_output(final_screen.text, final_screen.drawn).text;
  if (!text->empty()) m.content.push_back(TextBlock{*text});
  auto calls = staged_of(context).take(session.files.id);
  for (auto& call : calls)
    m.content.push_back(ToolUseBlock{call.tool_use_id, call.name, std::move(call.input)});
  m.model = start_model(request);
  m.input_tokens = estimate_tokens(prepared->prompt.text.size());
  set_job_model_input_tokens(jobs_of(context), request.call_id, m.model, m.input_tokens);
  m.output_tokens = estimate_tokens(text->size());
  set_job_output_tokens(jobs_of(context), request.call_id, m.output_tokens);
  m.stop_reason = calls.empty() ? "end_turn" : "tool_use";
  m.provider = "pty-claude";
  m.latency_ms = end > prepared->start
                     ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 end - prepared->start)
                                                 .count())
                     : 0;
  co_return m;
}

}  // namespace wm::pty
