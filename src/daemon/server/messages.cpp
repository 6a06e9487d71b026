/*
 * Turns a client's messages request into a provider call and answers it either as one JSON reply
 * or as a stream of server-sent events. handle_messages parses the body, waits for start-up
 * seeding, replays a stored reply for a repeated idempotency key, reads the x-wm-* headers,
 * registers the call and runs the provider cascade. A whole reply is recorded as a CallRecord and
 * then returned. A streamed reply hands the provider's EventStream to MessagesEventStream, which
 * converts each event to SSE, keeps a running tally of usage, and records the call once the stream
 * is exhausted. Every record goes through record_call, which updates the recent-call list, the
 * call files and the activity channel.
 */
#include "daemon/server/messages.hpp"

#include <limits>
#include <mutex>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/providers/request_reader.hpp"

namespace wm::server {

namespace {

// Preview length in characters as char_count counts them; a longer preview is cut to this many and
// gets an ellipsis, so it can reach 121.
constexpr std::size_t kPreviewChars = 120;
// A session id longer than this many bytes is ignored, and the call then gets a fresh UUID session
// key, as an absent one would.
constexpr std::size_t kSessionKeyMax = 128;

// Only tab and printable ASCII (0x20–0x7E) pass. Any other byte, including every UTF-8 byte and
// CR/LF, rejects the whole value. An empty value passes.
bool accepted_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// Only ASCII letters change, so multi-byte UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Characters as the CLI driver counts them: bytes that do not continue a
// UTF-8 sequence.
uint64_t char_count(std::string_view s) {
  // Counts bytes whose top two bits are not 10. Example: "héllo" is 6 bytes, the second byte of é
  // is a continuation byte, so the count is 5. Stray continuation bytes are skipped and other
  // invalid bytes still count.
  uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The test a > max - b runs before any addition, so the sum clamps to UINT64_MAX instead of
  // wrapping.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

Json error_json(std::string text) {
  Json j = Json::object();
  j["error"] = std::move(text);
  return j;
}

// ---- the streamed reply

struct StreamTally {
  // Guards every field below; tally() and close() each take it for their whole read or update.
  std::mutex mu;
  std::optional<std::string> model;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t text_chars = 0;
  // Code and message of the latest error event, or of the incomplete marker; while set, the
  // record's status is "error".
  std::optional<std::pair<std::string, std::string>> error;
  bool saw_message_stop = false;
};

// Sent as an SSE error event and stored in the record when the provider stream ends with neither
// message_stop nor an error.
constexpr std::string_view kIncompleteCode = "daemon_stream_incomplete";
constexpr std::string_view kIncompleteMessage = "provider stream ended without message_stop";

// The call is recorded only when next() is asked for a piece after the provider stream has ended;
// close() runs exactly once, on the move from Closing to Closed.
class MessagesEventStream : public BodySource {
 public:
  MessagesEventStream(AppState state, EventStream stream, std::string call_id,
                      std::string session_key, std::optional<std::string> preview,
                      uint64_t started_at)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        call_id_(std::move(call_id)),
        session_key_(std::move(session_key)),
        preview_(std::move(preview)),
        started_at_(started_at) {}

  // Trace at the end of the provider stream: if the stream was incomplete, this call returns the
  // error event and the next call returns ": end". Otherwise control falls through to the Closing
  // block and ": end" comes out in the same call. After that, every call returns nullopt.
  Task<std::optional<std::string>> next() override {
    if (phase_ == Phase::Streaming) {
      auto item = co_await stream_.next();
      if (item) {
        tally(*item);
        auto [name, data] = stream_event_to_sse(*item);
        co_return sse_event(name, data);
      }
      // Assigning an empty EventStream releases the provider stream before the call record is
      // written.
      stream_ = EventStream();  // drop the provider stream now
      phase_ = Phase::Closing;
      bool incomplete;
      {
        std::lock_guard lk(tally_.mu);
        // An earlier provider error counts as an ending, so no second error event is added after
        // it.
        incomplete = !tally_.saw_message_stop && !tally_.error;
        if (incomplete) tally_.error.emplace(kIncompleteCode, kIncompleteMessage);
      }
      // A stream cut short must not read as a finished message.
      if (incomplete) {
        auto [name, data] = stream_event_to_sse(
            ev::Error{std::string(kIncompleteCode), std::string(kIncompleteMessage)});
        co_return sse_event(name, data);
      }
    }
    if (phase_ == Phase::Closing) {
      close();
      phase_ = Phase::Closed;
      co_return sse_comment("end");
    }
    co_return std::nullopt;
  }

 private:
  enum class Phase { Streaming, Closing, Closed };

  // MessageStart and MessageDelta overwrite the model, input tokens and output tokens rather than
  // summing them. Text deltas add their character counts with saturation. A later error replaces
  // an earlier one. Events of every other kind leave the tally unchanged.
  void tally(const StreamEvent& e) {
    std::lock_guard lk(tally_.mu);
    if (auto* s = std::get_if<ev::MessageStart>(&e)) {
      tally_.model = s->model;
      tally_.input_tokens = s->input_tokens;
    } else if (auto* d = std::get_if<ev::TextDelta>(&e)) {
      tally_.text_chars = saturating_add(tally_.text_chars, char_count(d->text));
    } else if (auto* m = std::get_if<ev::MessageDelta>(&e)) {
      tally_.output_tokens = m->output_tokens;
    } else if (auto* err = std::get_if<ev::Error>(&e)) {
      tally_.error.emplace(err->code, err->message);
    } else if (std::holds_alternative<ev::MessageStop>(e)) {
      tally_.saw_message_stop = true;
    }
  }

  void close() {
    std::optional<std::string> model;
    // The tally is copied under the lock and the record is built outside it, so record_call never
    // runs while the mutex is held.
    uint64_t in = 0, out = 0, chars = 0;
    std::optional<std::pair<std::string, std::string>> error;
    {
      std::lock_guard lk(tally_.mu);
      model = tally_.model;
      in = tally_.input_tokens;
      out = tally_.output_tokens;
      chars = tally_.text_chars;
      error = tally_.error;
    }
    CallRecord r;
    r.id = call_id_;
    r.session_id = session_key_;
    // Lengths are estimates of four characters per token. The response uses the counted text
    // characters when any text arrived; otherwise it falls back to output tokens: 0 characters and
    // 50 output tokens give 200.
    r.prompt_length = saturating_times4(in);
    r.response_length = chars != 0 ? chars : saturating_times4(out);
    r.prompt_preview = preview_;
    r.model = model;
    r.input_tokens = in;
    r.output_tokens = out;
    r.started_at = started_at_;
    r.completed_at = unix_time_ms();
    r.status = error ? "error" : "success";
    if (error) r.error = error->first + ": " + error->second;
    std::optional<double> cost;
    // No cost is computed unless a MessageStart supplied a model; the record then carries no cost
    // either.
    if (model) cost = call_cost_usd(*model, in, out);
    r.cost_avoided_usd = cost;
    record_call(state_, r, cost);
  }

  AppState state_;
  EventStream stream_;
  std::string call_id_;
  std::string session_key_;
  std::optional<std::string> preview_;
  uint64_t started_at_;
  StreamTally tally_;
  Phase phase_ = Phase::Streaming;
};

}  // namespace

// Returns a copy of the first value of the header. A value with any rejected byte yields nullopt,
// exactly as an absent header does.
std::optional<std::string> accepted_header(const Headers& headers, std::string_view name) {
  const std::string* v = headers.get(name);
  if (!v || !accepted_value(*v)) return std::nullopt;
  return *v;
}

// ASCII-case-insensitive match against "1", "yes" and "true" only; "on", padded values and
// rejected values all read as false.
bool header_flag(const Headers& headers, std::string_view name) {
  auto v = accepted_header(headers, name);
  if (!v) return false;
  auto l = ascii_lower(*v);
  return l == "1" || l == "yes" || l == "true";
}

// Accepts one optional leading '+' followed by decimal digits only; an empty string, a lone "+", a
// '-' or spaces yield nullopt. Before each step it checks v > (max - d) / 10, so
// "18446744073709551616" is rejected instead of wrapping.
std::optional<uint64_t> parse_timeout_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

WmHeaders read_wm_headers(const Headers& headers) {
  WmHeaders h;
  if (auto s = accepted_header(headers, "x-wm-session-id");
      s && !s->empty() && s->size() <= kSessionKeyMax)
    h.session_id = std::move(*s);
  if (auto p = accepted_header(headers, "x-wm-provider"); p && !p->empty())
    h.provider = std::move(*p);
  // A present but unparsable timeout leaves timeout_ms empty, as though the header were absent.
  if (auto t = accepted_header(headers, "x-wm-timeout-ms")) h.timeout_ms = parse_timeout_ms(*t);
  if (auto m = accepted_header(headers, "x-wm-render-mode"); m && !m->empty())
    h.render_mode = std::move(*m);
  h.stateless = header_flag(headers, "x-wm-stateless");
  h.include_transcript = header_flag(headers, "x-wm-include-transcript");
  return h;
}

// Walks messages from the last one backwards and takes the first user message whose text is
// non-empty after trimming. String content is used directly; array content joins the texts that
// next_text_block yields with single spaces. Non-object entries, other roles and content of other
// types are skipped.
std::optional<std::string> prompt_preview(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json* messages = json_member(body, "messages");
  if (!messages || !messages->is_array()) return std::nullopt;
  for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
    if (!m->is_object()) continue;
    const std::string* role = json_string(*m, "role");
    if (!role || *role != "user") continue;
    const Json* content = json_member(*m, "content");
    if (!content) continue;
    std::string text;
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      auto it = content->cbegin();
      bool first = true;
      while (auto t = next_text_block(it, content->cend())) {
        if (!first) text += ' ';
        text += *t;
        first = false;
      }
    } else {
      continue;
    }
    std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) continue;
    if (char_count(trimmed) <= kPreviewChars) return std::string(trimmed);
    std::string out(utf8::take_chars(trimmed, kPreviewChars));
    out += "\u2026";
    return out;
  }
  return std::nullopt;
}

// Prices in USD per million tokens, chosen by the first substring found in the order opus, haiku,
// sonnet. An unmatched model costs 0. Example: a sonnet model with 2,000 input and 500 output
// tokens gives 3×0.002 + 15×0.0005 = 0.0135.
double call_cost_usd(std::string_view model, uint64_t input_tokens, uint64_t output_tokens) {
  double in_price = 0, out_price = 0;
  if (model.find("opus") != std::string_view::npos) {
    in_price = 15;
    out_price = 75;
  } else if (model.find("haiku") != std::string_view::npos) {
    in_price = 1;
    out_price = 5;
  } else if (model.find("sonnet") != std::string_view::npos) {
    in_price = 3;
    out_price = 15;
  }
  return in_price * (static_cast<double>(input_tokens) / 1'000'000.0) +
         out_price * (static_cast<double>(output_tokens) / 1'000'000.0);
}

uint64_t saturating_times4(uint64_t n) {
  // Any n above max/4 clamps to UINT64_MAX instead of overflowing.
  return n > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                      : n * 4;
}

void record_call(const AppState& state, const CallRecord& record, std::optional<double> cost) {
  // List and files change under the list's write lock, the lock the clear
  // route holds, so a clear can't leave the record in the file only.
  auto write_files = [&] {
    if (state.call_files) state.call_files->record(record, cost);
  };
  // With no recent-call list, the files are written directly and no list lock is taken.
  if (state.recent_calls) {
    state.recent_calls->push_then(record, write_files);
  } else {
    write_files();
  }
  ActivityChannel tx = state.activity_tx;  // a handle; sending needs a mutable one
  tx.send(record);
}

// Unavailable maps to 503, Refused to 400 and Transient to 500; any other kind keeps the 500
// default. The body carries the kind's name, the error text and the session key.
Response provider_error_response(const ProviderError& error, const std::string& session_key) {
  unsigned status = 500;
  switch (error.kind) {
    case ProviderErrorKind::Unavailable:
      status = 503;
      break;
    case ProviderErrorKind::Refused:
      status = 400;
      break;
    case ProviderErrorKind::Transient:
      status = 500;
      break;
  }
  Json j = Json::object();
  j["code"] = std::string(provider_error_kind_name(error.kind));
  j["error"] = error.to_string();
  j["session_id"] = session_key;
  return Response::json(status, j);
}

Json message_reply_json(const MessageRecord& record, bool include_transcript) {
  Json content = Json::array();
  // Only text and tool_use blocks are emitted; blocks of any other kind are left out of the reply.
  for (const auto& block : record.content) {
    if (auto* t = std::get_if<TextBlock>(&block)) {
      content.push_back(Json{{"type", "text"}, {"text", t->text}});
    } else if (auto* u = std::get_if<ToolUseBlock>(&block)) {
      Json b = Json::object();
      b["type"] = "tool_use";
      b["id"] = u->id;
      b["name"] = u->name;
      b["input"] = u->input;
      content.push_back(std::move(b));
    }
  }
  Json j = Json::object();
  j["content"] = std::move(content);
  j["durationMs"] = record.latency_ms;
  j["id"] = record.id;
  j["model"] = record.model;
  j["provider"] = record.provider;
  // The transcript is added only when the client asked for it and it is non-empty.
  if (include_transcript && !record.transcript.empty()) j["raw_transcript"] = record.transcript;
  j["role"] = record.role;
  j["stop_reason"] = record.stop_reason;
  j["type"] = record.type;
  j["usage"] = Json{{"input_tokens", record.input_tokens}, {"output_tokens", record.output_tokens}};
  return j;
}

// Returns the SSE event name and its compact JSON data; the name is always the data's "type"
// field. daemon_call_id is added to message_start only when it is non-empty.
std::pair<std::string, std::string> stream_event_to_sse(const StreamEvent& event) {
  Json d = Json::object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::MessageStart>) {
          d["type"] = "message_start";
          d["message"] =
              Json{{"id", e.id},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"model", e.model},
                   {"content", Json::array()},
                   {"stop_reason", nullptr},
                   {"stop_sequence", nullptr},
                   {"usage", Json{{"input_tokens", e.input_tokens}, {"output_tokens", 0}}}};
          if (!e.daemon_call_id.empty()) d["daemon_call_id"] = e.daemon_call_id;
        } else if constexpr (std::is_same_v<E, ev::TextBlockStart>) {
          d["type"] = "content_block_start";
          d["index"] = e.index;
          d["content_block"] = Json{{"type", "text"}, {"text", ""}};
        } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
          d["type"] = "content_block_delta";
          d["index"] = e.index;
          d["delta"] = Json{{"type", "text_delta"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<E, ev::ToolUseStart>) {
          d["type"] = "content_block_start";
          d["index"] = e.index;
          d["content_block"] =
              Json{{"type", "tool_use"}, {"id", e.id}, {"name", e.name}, {"input", Json::object()}};
        } else if constexpr (std::is_same_v<E, ev::InputJsonDelta>) {
          d["type"] = "content_block_delta";
          d["index"] = e.index;
          d["delta"] = Json{{"type", "input_json_delta"}, {"partial_json", e.partial_json}};
        } else if constexpr (std::is_same_v<E, ev::BlockStop>) {
          d["type"] = "content_block_stop";
          d["index"] = e.index;
        } else if constexpr (std::is_same_v<E, ev::MessageDelta>) {
          d["type"] = "message_delta";
          d["delta"] = Json{{"stop_reason", e.stop_reason}, {"stop_sequence", nullptr}};
          d["usage"] = Json{{"output_tokens", e.output_tokens}};
        } else if constexpr (std::is_same_v<E, ev::MessageStop>) {
          d["type"] = "message_stop";
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          d["type"] = "error";
          d["error"] = Json{{"type", e.code}, {"message", e.message}};
        }
      },
      event);
  std::string name = d["type"].get<std::string>();
  return {std::move(name), dump_json(d)};
}

Task<Response> handle_messages(AppState state, Request req) {
  // 1. The body as the internal request.
  auto params = read_create_params(req.json);
  // An invalid body is answered with 400 before any wait for seeding.
  if (!params) co_return Response::json(400, error_json("invalid request body: " + params.error()));

  // 2. Start-up seeding.
  // (g++ 12 miscompiles co_await inside an if condition: keep it a statement.)
  auto latch = co_await wait_seeding_latch(state.seeding_rx, state.seeding_wait);
  // A seeding failure gives 503 with code "initializing" and retryable set.
  if (!latch) {
    Json j = Json::object();
    j["code"] = "initializing";
    j["error"] = latch.error();
    j["retryable"] = true;
    co_return Response::json(503, j);
  }

  // 3. A repeated idempotency key (whole replies only).
  const bool streamed = params->stream.value_or(false);
  std::optional<std::string> idem_key;
  // Only whole replies use idempotency keys. A hit returns the stored status and body without
  // calling a provider or writing a record, and a key with rejected bytes counts as absent.
  if (!streamed && state.idempotency) {
    idem_key = accepted_header(req.headers, "idempotency-key");
    if (idem_key) {
      if (auto hit = state.idempotency->lookup(*idem_key))
        co_return Response::json(hit->status, hit->body);
    }
  }

  // 4-8. The call's identity and options.
  WmHeaders wm = read_wm_headers(req.headers);
  // The client's session id when one was accepted, otherwise a fresh UUID.
  std::string session_key = wm.session_id ? *wm.session_id : new_uuid_v4();
  const uint64_t started_at = unix_time_ms();
  std::string call_id = new_uuid_v4();
  std::optional<std::string> preview = prompt_preview(req.json);

  // 9. Register the call.
  if (state.jobs) state.jobs->insert(call_id, session_key);

  // 10. The cascade.
  ProviderRequest preq;
  preq.params = std::move(*params);
  preq.timeout_ms = wm.timeout_ms;
  preq.session_id = session_key;
  preq.call_id = call_id;
  preq.render_mode = wm.render_mode;
  // No key of the client's: nothing could reach this CLI again, so none is kept.
  preq.stateless = wm.stateless || !wm.session_id;
  // Works on a copy of the configured cascade, or an empty one when none is configured.
  Cascade cascade = state.providers ? *state.providers : Cascade();

  if (streamed) {
    auto opened = co_await cascade_stream(std::move(preq), std::move(cascade), wm.provider);
    // A failure to open the stream is answered directly; no call record is written for it.
    if (!opened) co_return provider_error_response(opened.error(), session_key);
    co_return Response::event_stream(std::make_unique<MessagesEventStream>(
        std::move(state), std::move(opened->stream), std::move(call_id), std::move(session_key),
        std::move(preview), started_at));
  }

  auto result = co_await cascade_complete(std::move(preq), std::move(cascade), wm.provider);
  // Taken as soon as the cascade returns, before any recording or JSON building.
  const uint64_t completed_at = unix_time_ms();
  CallRecord r;
  r.id = call_id;
  r.session_id = session_key;
  r.prompt_preview = preview;
  r.started_at = started_at;
  r.completed_at = completed_at;
  // The error path records no cost, lengths or model, and the error reply is never stored under
  // the idempotency key.
  if (!result) {
    // 12. Recorded without cost; the error reply is never kept.
    r.status = "error";
    r.error = result.error().to_string();
    record_call(state, r, std::nullopt);
    co_return provider_error_response(result.error(), session_key);
  }

  // 11. Recorded, then answered (and kept under the idempotency key).
  const MessageRecord& m = result->record;
  // The whole-reply path estimates both lengths from token counts; it has no character count to
  // use.
  double cost = call_cost_usd(m.model, m.input_tokens, m.output_tokens);
  r.prompt_length = saturating_times4(m.input_tokens);
  r.response_length = saturating_times4(m.output_tokens);
  r.model = m.model;
  r.input_tokens = m.input_tokens;
  r.output_tokens = m.output_tokens;
  r.status = "success";
  r.raw_transcript = m.transcript;
  r.cost_avoided_usd = cost;
  record_call(state, r, cost);
  Json reply = message_reply_json(m, wm.include_transcript);
  // Only a successful reply is stored, after the call has been recorded.
  if (idem_key) state.idempotency->insert(*idem_key, reply);
  co_return Response::json(200, reply);
}

}  // namespace wm::server
