/*
 * Prepares a CLI session for one turn, runs the stream-json runner once, and turns what it emits
 * into either a live event stream or one message record. Both forms write the tools file and MCP
 * configuration, drop leftover staged calls and render the prompt before the run. The run is raced
 * against the wall-clock limit. Afterwards the calls the MCP server staged are appended as
 * tool_use blocks, the prompt's attachments are deleted, and the job status is marked complete or
 * failed.
 */
#include "daemon/pty/stream_json/stream_json_turn.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/time_limit.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/pty/sessions/find_bin.hpp"
#include "daemon/pty/sessions/mcp_files.hpp"
#include "daemon/pty/turn/job_updates.hpp"
#include "daemon/pty/turn/prompt.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/staged_tool_calls.hpp"

namespace wm::pty {

namespace {

using namespace asio::experimental::awaitable_operators;

// Steps before the run, both forms: the tools file (a failed write does not
// matter), stale staged calls dropped, the MCP configuration, the prompt.
Result<RenderedPrompt> prepare(const TurnSession& s, const ProviderRequest& r,
                               StreamJsonTurnDeps& deps) {
  (void)McpToolsFile(s.tools_path).write(r.params.tools.value_or(std::vector<Json>{}));
  // The returned calls are discarded: only calls staged during this turn's run should be reported
  // when it ends.
  if (deps.staged) deps.staged->take(s.id);
  if (deps.write_mcp_config) {
    auto written = deps.write_mcp_config(s);
    // The prompt is not rendered after a failed write; the caller splits this text into a code and
    // message.
    if (!written) return unexpected(written.error());
  }
  return render_prompt(r.params, r.render_mode);
}

StreamJsonInput run_input(const TurnSession& s, const ProviderRequest& r, std::string prompt,
                          StreamJsonText text) {
  StreamJsonInput in;
  in.call_id = r.call_id;
  in.prompt = std::move(prompt);
  in.model = r.params.model;
  in.working_dir = s.working_dir;
  in.config_path = s.config_path;
  in.builtin_tools_enabled = s.builtin_tools_enabled;
  in.text = text;
  return in;
}

StreamJsonDeps runner_deps(const StreamJsonTurnDeps& deps) {
  // The runner's find_bin is kept as given; only the token report is replaced.
  StreamJsonDeps d = deps.runner;
  JobStatusStore* jobs = deps.jobs;
  // The store pointer is captured by value, so a turn without a job store still runs and simply
  // reports nothing.
  d.set_model_input_tokens = [jobs](std::string_view id, const std::string& model, uint64_t n) {
    if (jobs) set_job_model_input_tokens(*jobs, id, model, n);
  };
  return d;
}

void mark_error(const StreamJsonTurnDeps& deps, const std::string& call_id, const TurnError& e) {
  if (deps.jobs) mark_job_error(*deps.jobs, call_id, e.code, e.message);
}

void mark_complete(const StreamJsonTurnDeps& deps, const std::string& call_id) {
  if (deps.jobs) mark_job_complete(*deps.jobs, call_id);
}

std::vector<StagedToolCall> take_staged(const StreamJsonTurnDeps& deps, const std::string& id) {
  if (!deps.staged) return {};
  return deps.staged->take(id);
}

// The run under the caller's limit, if any (one the clock cannot count is
// none); nullopt when the limit passed first: the run is dropped, and its CLI
// with it.
Task<std::optional<Result<void>>> with_wall_clock(Task<Result<void>> running,
                                                  std::optional<uint64_t> limit_ms) {
  std::optional<Clock::time_point> deadline;
  if (limit_ms) deadline = limit_deadline(Clock::now(), *limit_ms);
  // No deadline means the run is awaited with no timer at all.
  if (!deadline) co_return co_await std::move(running);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The `||` operator cancels whichever side loses; as_tuple makes the cancelled timer wait
  // complete without throwing.
  auto first = co_await (std::move(running) || std::move(expired));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

std::string timeout_text(uint64_t limit_ms) {
  // The "daemon_" prefix makes split_turn_error give code "daemon_stream_json_timeout" rather than
  // "daemon_error".
  return fmt::format("daemon_stream_json_timeout: stream-json runner exceeded {}ms wall-clock",
                     limit_ms);
}

}  // namespace

TurnError split_turn_error(std::string_view text) {
  auto colon = text.find(':');
  // The colon must come at or after the prefix: "daemon:x" has its colon at 6 and becomes
  // daemon_error with the whole text; "daemon_x:  y" gives code "daemon_x" and message "y".
  if (colon != std::string_view::npos && colon >= 7 && text.substr(0, 7) == "daemon_") {
    return {std::string(text.substr(0, colon)), std::string(utf8::trim(text.substr(colon + 1)))};
  }
  return {"daemon_error", std::string(text)};
}

StreamJsonTurnDeps stream_json_turn_deps(JobStatusStore& jobs, StagedToolCallStore& staged) {
  StreamJsonTurnDeps d;
  d.runner.find_bin = [](unsigned seconds) { return find_bin_with_timeout(seconds); };
  d.jobs = &jobs;
  d.staged = &staged;
  d.write_mcp_config = [](const TurnSession& s) {
    return write_mcp_config(s.config_path, s.tools_path, s.id);
  };
  return d;
}

Task<Result<void>> stream_json_stream_turn(TurnSession session, ProviderRequest request,
                                           StreamSink events, StreamJsonTurnDeps deps,
                                           StreamJsonTurnLimits limits) {
  auto prompt = prepare(session, request, deps);
  if (!prompt) {
    auto e = split_turn_error(prompt.error());
    mark_error(deps, request.call_id, e);
    // A failed preparation still closes the stream with Error then MessageStop, so the client sees
    // an ended message.
    events.send(ev::Error{e.code, e.message});
    events.send(ev::MessageStop{});
    co_return unexpected(prompt.error());
  }

  // The run's closing pair is held back, so that staged calls can come
  // before it; everything else goes through as it comes.
  struct Seen {
    std::optional<ev::MessageDelta> delta;
    bool stop = false;
    bool error = false;
    uint32_t next_index = 0;
  };
  Seen seen;
  // `seen` is captured by reference; this coroutine frame lives until the run has finished or been
  // dropped.
  StreamJsonEmit emit = [&seen, events](StreamEvent e) {
    if (auto* d = std::get_if<ev::MessageDelta>(&e)) {
      seen.delta = *d;
      return;
    }
    // Once an Error has passed, the runner's own MessageStop goes straight out, so the error path
    // below sends no second pair.
    if (std::holds_alternative<ev::MessageStop>(e) && !seen.error) {
      seen.stop = true;
      return;
    }
    // Tracks the index after the last text block, so tool_use blocks continue the numbering.
    if (auto* b = std::get_if<ev::TextBlockStart>(&e)) seen.next_index = b->index + 1;
    if (std::holds_alternative<ev::Error>(e)) seen.error = true;
    events.send(std::move(e));
  };
  auto running = run_stream_json(run_input(session, request, prompt->text, StreamJsonText::Live),
                                 emit, runner_deps(deps), limits.run);
  // The caller's time limit holds for a stream too: a run past it is dropped
  // with its CLI, and with any agent the CLI still waits on. Without one a
  // stream has no limit of its own.
  auto within = co_await with_wall_clock(std::move(running), request.timeout_ms);
  Result<void> run =
      within ? std::move(*within) : unexpected(timeout_text(request.timeout_ms.value_or(0)));
  // Attachments are deleted once the run has ended or been dropped, on both the success and the
  // failure path.
  delete_attachments(prompt->attachments);

  if (!run) {
    auto e = split_turn_error(run.error());
    mark_error(deps, request.call_id, e);
    // The runner already sent its Error and MessageStop; sending them again would close the stream
    // twice.
    if (!seen.error) {
      events.send(ev::Error{e.code, e.message});
      events.send(ev::MessageStop{});
    }
    co_return unexpected(run.error());
  }
  // Staged calls are taken only on success; after a failure they stay until the next turn's
  // preparation drops them.
  auto calls = take_staged(deps, session.id);
  // With text blocks 0 and 1 streamed, next_index is 2, so two staged calls get indices 2 and 3.
  uint32_t index = seen.next_index;
  for (const auto& call : calls) {
    events.send(ev::ToolUseStart{call.tool_use_id, call.name, index});
    events.send(ev::InputJsonDelta{dump_json(call.input), index});
    events.send(ev::BlockStop{index});
    ++index;
  }
  ev::MessageDelta delta = seen.delta.value_or(ev::MessageDelta{"end_turn", 0});
  // Only "end_turn" is rewritten; a reason such as "max_tokens" is kept even when calls were
  // staged.
  if (!calls.empty() && delta.stop_reason == "end_turn") delta.stop_reason = "tool_use";
  events.send(std::move(delta));
  events.send(ev::MessageStop{});
  mark_complete(deps, request.call_id);
  co_return Result<void>{};
}

Task<Result<MessageRecord>> stream_json_complete_turn(TurnSession session, ProviderRequest request,
                                                      StreamJsonTurnDeps deps,
                                                      StreamJsonTurnLimits limits) {
  auto prompt = prepare(session, request, deps);
  if (!prompt) co_return unexpected(prompt.error());

  auto start = Clock::now();
  struct Collected {
    std::string id;
    std::string model{kStreamJsonDefaultModel};
    std::string stop_reason = "end_turn";
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    // Each text block's deltas, in the order the blocks started: the whole
    // reply keeps the blocks the streamed one sends.
    std::vector<std::pair<uint32_t, std::string>> texts;
    std::optional<TurnError> error;
  };
  Collected got;
  StreamJsonEmit fold = [&got](StreamEvent e) {
    if (auto* s = std::get_if<ev::MessageStart>(&e)) {
      got.id = s->id;
      got.model = s->model;
      got.input_tokens = s->input_tokens;
    } else if (auto* t = std::get_if<ev::TextDelta>(&e)) {
      // Blocks are found by index and new ones go at the end, so deltas for 0, 1, 0 give two
      // entries with block 0 first.
      auto it = std::find_if(got.texts.begin(), got.texts.end(),
                             [t](const auto& b) { return b.first == t->index; });
      if (it == got.texts.end()) it = got.texts.insert(it, {t->index, ""});
      it->second += t->text;
    } else if (auto* d = std::get_if<ev::MessageDelta>(&e)) {
      got.stop_reason = d->stop_reason;
      got.output_tokens = d->output_tokens;
    } else if (auto* err = std::get_if<ev::Error>(&e)) {
      got.error = TurnError{err->code, err->message};
    }
  };

  // A negative default limit is clamped to 0 before the cast, so it cannot wrap to a huge unsigned
  // value.
  const uint64_t wall = request.timeout_ms.value_or(
      static_cast<uint64_t>(std::max<int64_t>(limits.default_wall_clock.count(), 0)));
  auto running = run_stream_json(run_input(session, request, prompt->text, StreamJsonText::Whole),
                                 fold, runner_deps(deps), limits.run);
  auto within = co_await with_wall_clock(std::move(running), wall);
  // A timeout replaces any earlier error.
  if (!within) {
    got.error = split_turn_error(timeout_text(wall));
  } else if (!*within && !got.error) {
    got.error = split_turn_error(within->error());
  }

  std::optional<MessageRecord> record;
  if (!got.error) {
    MessageRecord m;
    // A run that sent no MessageStart still gets a fresh "msg_" id.
    m.id = got.id.empty() ? "msg_" + new_uuid_v4() : got.id;
    for (auto& [index, text] : got.texts)
      if (!text.empty()) m.content.push_back(TextBlock{std::move(text)});
    auto calls = take_staged(deps, session.id);
    for (auto& call : calls)
      m.content.push_back(ToolUseBlock{call.tool_use_id, call.name, std::move(call.input)});
    m.stop_reason = got.stop_reason;
    if (!calls.empty() && m.stop_reason == "end_turn") m.stop_reason = "tool_use";
    m.model = got.model;
    m.input_tokens = got.input_tokens;
    m.output_tokens = got.output_tokens;
    m.provider = "claude-cli";
    // Latency counts from after preparation, so it covers the run and the record's assembly.
    m.latency_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    record = std::move(m);
  }
  delete_attachments(prompt->attachments);
  if (!record) {
    mark_error(deps, request.call_id, *got.error);
    // A code of "daemon_error" gives "daemon_error: " followed by the whole original text.
    co_return unexpected(got.error->code + ": " + got.error->message);
  }
  mark_complete(deps, request.call_id);
  co_return std::move(*record);
}

}  // namespace wm::pty
