/*
 * Runs one assigned bridge job from its parameters to a posted result. job_dispatch_body wraps
 * dispatch_job for the registry, and dispatch_job builds the per-job client and hands a
 * JobRunState to run_job. run_job reads the request, waits for seeding and opens the pinned
 * provider stream. It forwards every stream item to the event upload while JobResultAccumulator
 * gathers the answer. Before any result or failure is posted, claim_end is asked, so a cancel that
 * took the job's end keeps the run from posting anything.
 */
#include "daemon/bridge/dispatcher.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/bridge/job_events.hpp"
#include "daemon/bridge/result_content.hpp"
#include "daemon/bridge/stream_events.hpp"
#include "daemon/providers/cascade.hpp"
#include "daemon/providers/request_reader.hpp"
#include "daemon/state/seeding_latch.hpp"

namespace wm {

namespace {

constexpr std::string_view kTarget = log::target::bridge_dispatcher;

// The debug form of an optional text: None, or Some("...") with quotes,
// backslashes and control characters escaped.
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

std::string debug_optional(const std::optional<int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Only ASCII letters are lowered, so callers must pass an already lowercase needle.
bool lower_contains(std::string_view text, std::string_view needle) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(needle) != std::string::npos;
}

// Everything one job knows while it runs.
struct JobRunState {
  AppState state;
  std::shared_ptr<const BridgeConfig> config;
  JobAssign job;
  // May be null; claim_end then treats the run as owning its end.
  JobRunPtr run;
  DispatchOptions options;
  // Built by dispatch_job from the DispatchOptions time-outs and used for the event upload and
  // every post.
  HttpClient client;

  std::string excerpt(std::string_view text) const {
    // Outside texts are shortened and stripped of the device token before they are logged.
    return bridge_log_excerpt(text, config->token);
  }

  // Every failure post carries the job's attempt and connection ids and the retry settings.
  Task<void> post_failure(std::string code, std::string detail) {
    co_await post_failure_result(client, config, job.jobId, std::move(code), std::move(detail),
                                 job.bridgeAttemptId, job.bridgeConnectionId, options.retry);
  }
};

// The stream has ended, however: true when this run still owns the job's
// end (no cancel took it first).
bool claim_end(const JobRunPtr& run) {
  // A cancel that began finishing first makes begin_finishing false, and the run then posts
  // nothing.
  return !run || run->begin_finishing();
}

Task<void> run_job(JobRunState js) {
  const JobAssign& job = js.job;
  const auto& conn = job.bridgeConnectionId;
  log::info(kTarget, "{}", job_assign_log_line(job, *js.config));

  // Steps before the upload is open send no event.
  auto params = read_create_params(job.params);
  // Malformed params end the job as tool_input_malformed, with the parser's message as detail.
  if (!params) {
    log::warn(kTarget, "bridge: job {} param parse failed: {}", job.jobId,
              js.excerpt(params.error()));
    if (claim_end(js.run)) {
      std::string code = "tool_input_malformed";
      std::string detail = fmt::format("param parse: {}", params.error());
      co_await js.post_failure(std::move(code), std::move(detail));
    }
    co_return;
  }
  // The answer is always read as a stream, whatever the job's params said.
  params->stream = true;

  // Waits for start-up seeding within the AppState's limit; a failed wait ends the job as
  // daemon_unavailable.
  auto latch = co_await wait_seeding_latch(js.state.seeding_rx, js.state.seeding_wait);
  if (!latch) {
    if (claim_end(js.run)) {
      std::string code = "daemon_unavailable";
      std::string detail = fmt::format("daemon initializing: {}", latch.error());
      co_await js.post_failure(std::move(code), std::move(detail));
    }
    co_return;
  }

  SessionChoice session = resolve_session_policy(job);
  // A fresh call id per run keys the job table and names the call in the events below.
  const std::string call_id = new_uuid_v4();
  ProviderRequest request;
  request.params = std::move(*params);
  request.session_id = session.session_id;
  request.call_id = call_id;
  request.render_mode = std::string(kBridgeRenderMode);
  request.stateless = session.stateless;

  // Registered so the loop can look the call up by call_id and turn its state changes into status
  // events.
  js.state.jobs->insert(call_id, session.session_id);

  auto ex = co_await asio::this_coro::executor;
  // Events go to the events URL of this job and attempt through an upload task started on this
  // coroutine's executor.
  EventUpload upload = start_event_upload(
      ex,
      EventUploadTarget{js.client, js.config->token,
                        bridge_job_url(js.config->url, "events", job.jobId, job.bridgeAttemptId),
                        conn},
      js.options.upload);
  // Each event is named before it is awaited (g++ 12 and temporaries).
  Json e;

  AcceptedJob accepted;
  accepted.daemon_call_id = call_id;
  accepted.lane = job.lane;
  accepted.priority = job.priority;
  accepted.session_policy = job.sessionPolicy;
  accepted.effective_session_id = session.session_id;
  accepted.relay_purpose = job.relayPurpose;
  accepted.byos_trace = job.byosTrace;
  e = liveness_accepted(accepted, now_unix_ms());
  co_await emit_job_event(upload, std::move(e), conn);

  std::optional<std::string> pin = std::string(kBridgeProvider);
  // The cascade is copied, and the pin passed with it names kBridgeProvider.
  Cascade cascade = *js.state.providers;
  auto opened = co_await cascade_stream(std::move(request), std::move(cascade), std::move(pin));
  // A stream that cannot open is reported twice: first as a failed liveness event, then, once the
  // upload is finished, as the posted failure with the same code and detail.
  if (!opened) {
    const std::string err = opened.error().to_string();
    log::warn(kTarget, "bridge: job {} pinned provider {} create_stream failed: {}", job.jobId,
              kBridgeProvider, js.excerpt(err));
    std::string code = "daemon_unavailable";
    std::string detail = fmt::format("pinned provider {}: {}", kBridgeProvider, err);
    e = liveness_failed(code, detail, now_unix_ms());
    co_await emit_job_event(upload, std::move(e), conn);
    co_await finish_event_upload(upload);
    if (claim_end(js.run)) co_await js.post_failure(std::move(code), std::move(detail));
    co_return;
  }
  EventStream stream = std::move(opened->stream);

  e = liveness_spawned(call_id, opened->provider, now_unix_ms());
  co_await emit_job_event(upload, std::move(e), conn);
  JobResultAccumulator acc;
  // seq counts stream items only, while offset counts every line the upload holds, status events
  // included. Example: the first status event takes offset 0, so the first item is seq 1 at offset
  // 1.
  uint64_t seq = 0;
  uint64_t offset = 0;
  e = liveness_running(now_unix_ms());
  co_await emit_job_event(upload, std::move(e), conn);
  e = tui_status_event(kFirstStatusPhase, call_id, now_unix_ms());
  co_await emit_offset_event(upload, std::move(e), conn, offset);
  ++offset;
  // Starting from the Submitted phase means a job-table state still at Submitted sends no status
  // event.
  std::optional<std::string> last_phase = std::string(status_phase(JobState::Submitted));
  std::optional<std::pair<std::string, std::string>> recorded_error;
  std::optional<std::string> last_event_type;
  bool saw_stop = false;

  // The loop ends on the first error item or when the stream has no more items.
  while (!recorded_error) {
    auto item = co_await stream.next();
    if (!item) break;
    ++seq;
    // When update reports the first text, a first-text liveness event is sent.
    if (acc.update(*item)) {
      e = liveness_first_text(acc);
      co_await emit_job_event(upload, std::move(e), conn);
    }
    if (std::holds_alternative<ev::MessageStop>(*item)) saw_stop = true;
    if (const auto* err = std::get_if<ev::Error>(&*item)) {
      std::string mapped = map_bridge_error_code(err->code, err->message);
      log::warn(kTarget, "bridge: job {} stream error code={} mapped={} msg={}", job.jobId,
                err->code, mapped, js.excerpt(err->message));
      // The mapped code and the raw message are kept for the final failure post, and the error
      // item itself is still forwarded below.
      recorded_error.emplace(std::move(mapped), err->message);
      e = liveness_failed(recorded_error->first, recorded_error->second, now_unix_ms());
      co_await emit_job_event(upload, std::move(e), conn);
    }
    Json event = stream_event_to_bridge_json(*item);
    if (auto t = event.find("type"); t != event.end() && t->is_string()) {
      last_event_type = t->get<std::string>();
    }
    // Each item is stored in the replay buffer as one JSON line, enveloped with the connection id,
    // its seq and its offset.
    std::string line = dump_json(stream_envelope(conn, seq, offset, std::move(event))) + "\n";
    co_await push_replay_buffer(upload, offset, std::move(line));
    ++offset;
    // One progress event every 25 items: at seq 25, 50, 75 and so on.
    if (seq % 25 == 0) {
      e = liveness_progress(acc, now_unix_ms());
      co_await emit_job_event(upload, std::move(e), conn);
    }
    // A status event goes out only when the job table's phase changes, and each one takes its own
    // offset.
    if (auto status = js.state.jobs->get(call_id)) {
      std::string phase(status_phase(status->state));
      if (phase != last_phase) {
        e = tui_status_event(phase, call_id, now_unix_ms());
        co_await emit_offset_event(upload, std::move(e), conn, offset);
        ++offset;
        last_phase = std::move(phase);
      }
    }
  }
  // Nothing more is read: an error item ends the job even when more would come.
  stream.abandon();

  // An answer is complete only with its message_stop; anything shorter is
  // a failure, never an empty success.
  if (!recorded_error && !saw_stop) {
    // No item at all counts as a time-out. Items but no message_stop, e.g. 7 of them, gives
    // daemon_unavailable with "after 7 items".
    std::string code = seq == 0 ? "job_timeout_no_output" : "daemon_unavailable";
    std::string detail = seq == 0 ? "provider stream ended without any item"
                                  : fmt::format(
                                        "provider stream ended before message_stop "
                                        "(after {} items)",
                                        seq);
    e = liveness_failed(code, detail, now_unix_ms());
    co_await emit_job_event(upload, std::move(e), conn);
    recorded_error.emplace(std::move(code), std::move(detail));
  }

  if (!claim_end(js.run)) co_return;  // a cancel owns the job's end now

  if (recorded_error) {
    co_await finish_event_upload(upload);
    // Copies, not moves: the log line after the post still reads recorded_error.
    std::string code = recorded_error->first;
    std::string detail = recorded_error->second;
    co_await js.post_failure(std::move(code), std::move(detail));
    log::warn(kTarget,
              "bridge: job {} failed closed after stream error code={} seq={} text_deltas={}",
              job.jobId, recorded_error->first, seq, acc.text_delta_count());
    co_return;
  }

  // The completed event is emitted before the upload is finished, so it is among the uploaded
  // events.
  e = liveness_completed(acc, now_unix_ms());
  co_await emit_job_event(upload, std::move(e), conn);
  EventUploadOutcome outcome = co_await finish_event_upload(upload);
  // The upload's failure count and truncation flag go into the result, so a success can still
  // report lost events.
  Json result =
      build_job_result(acc, job.structuredOutputKind, outcome.failures, outcome.truncated);
  Json body = Json::object();
  body["ok"] = true;
  body["result"] = std::move(result);
  // A success goes through post_result_with_retry with the job's retry settings.
  co_await post_result_with_retry(js.client, js.config, job.jobId, std::move(body),
                                  job.bridgeAttemptId, conn, js.options.retry);
  log::info(kTarget, "bridge: job {} done — seq={} text_deltas={} stop_reason={} last_event={}",
            job.jobId, seq, acc.text_delta_count(), acc.stop_reason(),
            debug_optional(last_event_type));
}

}  // namespace

HttpClientConfig job_client_config(const DispatchOptions& options) {
  HttpClientConfig c;
  c.connect_timeout = options.connect_timeout;
  c.read_timeout = options.read_timeout;
  return c;
}

SessionChoice resolve_session_policy(const JobAssign& job) {
  // A missing policy counts as stateless.
  const std::string policy = job.sessionPolicy.value_or("stateless");
  const bool has_key = job.sessionKey && !job.sessionKey->empty();
  std::string_view prefix;
  if (policy == "conversation_sticky") {
    prefix = "conv_sticky:";
  } else if (policy == "lane_sticky") {
    prefix = "lane_sticky:";
  } else {
    // Any policy other than the two sticky ones, known or not, gets a fresh UUID with no warning.
    return {new_uuid_v4(), true};
  }
  // Example: lane_sticky with key "k1" gives session "lane_sticky:k1", not stateless. The same key
  // under conversation_sticky gets a different prefix, so the two policies never share a session.
  if (has_key) return {std::string(prefix) + *job.sessionKey, false};
  log::warn(kTarget, "bridge: job {} requested {} without sessionKey; downgrading to stateless",
            job.jobId, policy);
  return {new_uuid_v4(), true};
}

std::string map_bridge_error_code(std::string_view code, std::string_view message) {
  // Only daemon_error looks at the message, case-insensitively: "PTY write failed: broken pipe"
  // maps to pty_write_failed.
  if (code == "daemon_error") {
    return lower_contains(message, "pty write failed") ? "pty_write_failed" : "daemon_unavailable";
  }
  if (code == "pty_write_failed" || code == "spawn_failed" || code == "claude_missing") {
    return std::string(code);
  }
  if (code == "daemon_no_activity" || code == "daemon_empty_response" ||
      code == "daemon_stuck_no_output") {
    return "job_timeout_no_output";
  }
  // Any code not listed above, an empty one included, falls back to daemon_unavailable.
  return "daemon_unavailable";
}

std::string job_assign_log_line(const JobAssign& job, const BridgeConfig& config) {
  // Every field comes from outside: each is shortened and cleared of the
  // token, so neither the assignment nor its trace is ever logged whole.
  auto cut = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return bridge_log_excerpt(*v, config.token);
  };
  // A missing trace is logged as legacy_identity_missing rather than left out.
  std::string trace = job.byosTrace ? bridge_log_excerpt(dump_json(*job.byosTrace), config.token)
                                    : std::string("legacy_identity_missing");
  return fmt::format(
      "bridge: job_assign job_id={} request_id={} attempt_id={} purpose={} lane={} priority={} "
      "policy={} byos_trace={}",
      bridge_log_excerpt(job.jobId, config.token), bridge_log_excerpt(job.requestId, config.token),
      debug_optional(cut(job.bridgeAttemptId)), debug_optional(cut(job.relayPurpose)),
      debug_optional(cut(job.lane)), debug_optional(job.priority),
      debug_optional(cut(job.sessionPolicy)), trace);
}

Task<void> dispatch_job(AppState state, std::shared_ptr<const BridgeConfig> config, JobAssign job,
                        JobRunPtr run, DispatchOptions options) {
  // One client per job, with the connect and read limits taken from options.
  HttpClient client(job_client_config(options));
  JobRunState js{std::move(state), std::move(config),  std::move(job),
                 std::move(run),   std::move(options), std::move(client)};
  // run_job takes the state by value, so it stays alive across every suspension of the coroutine.
  co_await run_job(std::move(js));
}

JobBody job_dispatch_body(AppState state, std::shared_ptr<const BridgeConfig> config, JobAssign job,
                          DispatchOptions options) {
  return [state = std::move(state), config = std::move(config), job = std::move(job),
          options = std::move(options)](JobRunPtr run) {
    // The lambda is not mutable, so its captures are copied into each call; only run is moved.
    return dispatch_job(state, config, job, std::move(run), options);
  };
}

}  // namespace wm
