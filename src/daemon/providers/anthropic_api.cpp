/*
 * Talks to the Anthropic Messages API for the provider. send builds the JSON body from the
 * request's params, adds the key and version headers, and opens the answer through open_checked,
 * which maps a non-2xx status through anthropic_status_error. A whole answer is read as JSON and
 * turned into a MessageRecord by read_message. A streamed answer goes to sse_event_stream, which
 * feeds each server-sent event to an AnthropicStreamState; that state maps the event with
 * anthropic_sse_to_event and ends the stream with an Error item unless message_stop arrived. The
 * key is read from the settings on every call and is redacted from error texts.
 */
#include "daemon/providers/anthropic_api.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/uuid.hpp"
#include "daemon/providers/http_common.hpp"

namespace wm {

// Each message keeps only its content and role. Every optional field is written as JSON null when
// unset rather than left out, so the body always carries the same six keys.
Json create_params_to_value(const CreateParams& p) {
  Json messages = Json::array();
  for (const auto& m : p.messages) {
    messages.push_back(Json{{"content", m.content}, {"role", m.role}});
  }
  Json body = Json::object();
  body["max_tokens"] = p.max_tokens ? Json(*p.max_tokens) : Json(nullptr);
  body["messages"] = std::move(messages);
  body["model"] = p.model ? Json(*p.model) : Json(nullptr);
  // send overwrites this value with its own stream flag, so the request's own field only survives
  // when this function is called directly.
  body["stream"] = p.stream ? Json(*p.stream) : Json(nullptr);
  body["system"] = p.system ? Json(*p.system) : Json(nullptr);
  body["tools"] = p.tools ? Json(*p.tools) : Json(nullptr);
  return body;
}

// Maps a status to the error kind the cascade acts on. 400, 401 and 403 are Refused, which stops
// the cascade at once. 429 and every 5xx are Unavailable, which fall through to the next provider.
// Anything else, such as 404 or a 3xx, is Transient and is retried on the same provider.
ProviderError anthropic_status_error(int status, std::string_view body) {
  std::string message = fmt::format("anthropic API {}: {}", status, status_body_excerpt(body));
  if (status == 400 || status == 401 || status == 403) return ProviderError::refused(message);
  if (status == 429 || (status >= 500 && status <= 599)) return ProviderError::unavailable(message);
  return ProviderError::transient(message);
}

// The data of every event must parse as JSON, or the event yields nothing. message_stop is then
// accepted whatever that JSON is, while every other name needs an object. Unknown event names and
// unknown block or delta types yield nullopt, which the stream state skips.
std::optional<StreamEvent> anthropic_sse_to_event(std::string_view name, std::string_view data) {
  auto parsed = parse_json(data);
  if (!parsed) return std::nullopt;
  const Json& d = *parsed;
  if (name == "message_stop") return ev::MessageStop{};
  if (!d.is_object()) return std::nullopt;

  // A missing index makes the caller drop the whole event rather than guess a block.
  auto index = [&]() -> std::optional<uint32_t> {
    if (auto i = json_u64(d, "index")) return static_cast<uint32_t>(*i);  // low 32 bits
    return std::nullopt;
  };

  if (name == "message_start") {
    const Json* msg = json_member(d, "message");
    if (msg == nullptr) return std::nullopt;
    const std::string* id = json_string(*msg, "id");
    const std::string* model = json_string(*msg, "model");
    if (id == nullptr || model == nullptr) return std::nullopt;
    // Input tokens default to 0 when usage or its input_tokens field is absent. A missing id or
    // model, by contrast, drops the event.
    uint64_t input = 0;
    if (const Json* usage = json_member(*msg, "usage"))
      input = json_u64(*usage, "input_tokens").value_or(0);
    return ev::MessageStart{*id, *model, "", input};
  }
  if (name == "content_block_start") {
    auto i = index();
    const Json* block = json_member(d, "content_block");
    if (!i || block == nullptr) return std::nullopt;
    const std::string* type = json_string(*block, "type");
    if (type == nullptr) return std::nullopt;
    // Only text and tool_use blocks start an item; any other block type yields nullopt.
    if (*type == "text") return ev::TextBlockStart{*i};
    if (*type == "tool_use") {
      const std::string* id = json_string(*block, "id");
      const std::string* tool = json_string(*block, "name");
      if (id == nullptr || tool == nullptr) return std::nullopt;
      // The tool's id and name come only from this start event; its input follows as
      // input_json_delta fragments carrying the same index.
      return ev::ToolUseStart{*id, *tool, *i};
    }
    return std::nullopt;
  }
  if (name == "content_block_delta") {
    auto i = index();
    const Json* delta = json_member(d, "delta");
    if (!i || delta == nullptr) return std::nullopt;
    const std::string* type = json_string(*delta, "type");
    if (type == nullptr) return std::nullopt;
    if (*type == "text_delta") {
      const std::string* text = json_string(*delta, "text");
      if (text == nullptr) return std::nullopt;
      return ev::TextDelta{*text, *i};
    }
    // partial_json is passed on unparsed as a string fragment; this file never joins or parses the
    // fragments.
    if (*type == "input_json_delta") {
      const std::string* partial = json_string(*delta, "partial_json");
      if (partial == nullptr) return std::nullopt;
      return ev::InputJsonDelta{*partial, *i};
    }
    return std::nullopt;
  }
  if (name == "content_block_stop") {
    auto i = index();
    if (!i) return std::nullopt;
    return ev::BlockStop{*i};
  }
  if (name == "message_delta") {
    const Json* delta = json_member(d, "delta");
    // The delta must be an object here. usage is read from the event itself, beside delta, not
    // from inside it.
    if (delta == nullptr || !delta->is_object()) return std::nullopt;
    const std::string* stop = json_string(*delta, "stop_reason");
    uint64_t output = 0;
    if (const Json* usage = json_member(d, "usage"))
      output = json_u64(*usage, "output_tokens").value_or(0);
    // A missing or non-string stop_reason reads as end_turn; output tokens default to 0.
    return ev::MessageDelta{stop ? *stop : "end_turn", output};
  }
  return std::nullopt;
}

// --- stream state ---------------------------------------------------------------

void AnthropicStreamState::on_event(const SseEvent& event, std::vector<StreamEvent>& out) {
  // Once finished, every later event is ignored, so at most one terminal item (MessageStop or
  // Error) is ever emitted.
  if (finished_) return;
  if (event.event == "error") {
    // The API reports a failure mid-stream ({"error":{"type","message"}}).
    std::string code = "api_error";
    // The raw data is the fallback message when it is not JSON or has no error.message. The code
    // stays api_error when error.type is absent or empty.
    std::string message = event.data;
    if (auto parsed = parse_json(event.data)) {
      if (const Json* error = json_member(*parsed, "error")) {
        if (const std::string* t = json_string(*error, "type"); t && !t->empty()) code = *t;
        if (const std::string* m = json_string(*error, "message")) message = *m;
      }
    }
    out.emplace_back(ev::Error{std::move(code), std::move(message)});
    finished_ = true;
    return;
  }
  // Events that map to nothing are skipped without ending the stream.
  auto item = anthropic_sse_to_event(event.event, event.data);
  if (!item) return;
  bool stop = std::holds_alternative<ev::MessageStop>(*item);
  out.push_back(std::move(*item));
  // Nothing belongs to the message after its stop.
  if (stop) finished_ = true;
}

// A clean end of the body without message_stop still counts as a failure, so a cut answer is
// reported rather than looking complete.
void AnthropicStreamState::on_end(std::vector<StreamEvent>& out) {
  if (finished_) return;
  out.emplace_back(ev::Error{"stream_incomplete", "anthropic stream ended before message_stop"});
  finished_ = true;
}

// The reason comes from the HTTP layer or the SSE parser; pump_sse_stream removes the secret from
// it, not this method.
void AnthropicStreamState::on_error(std::string_view reason, std::vector<StreamEvent>& out) {
  if (finished_) return;
  out.emplace_back(ev::Error{"stream_error", fmt::format("anthropic stream failed: {}", reason)});
  finished_ = true;
}

// --- provider -------------------------------------------------------------------

namespace {

// Copies the key out of the shared settings, so a later change to the settings does not affect a
// call already in flight.
std::string read_key(const SharedSettings& settings) {
  return settings->read([](const DaemonSettings& s) { return s.anthropic_api_key; });
}

// Builds and sends the request and checks the status; the open body on
// success. `start` (when given) is taken just before the request is built.
Task<Result<HttpStream, ProviderError>> send(SharedSettings settings, HttpClient client,
                                             std::string endpoint, ProviderRequest request,
                                             bool stream, std::string* key_out,
                                             Clock::time_point* start) {
  // An empty key is Unavailable rather than Refused, so the cascade moves on to the next provider.
  std::string key = read_key(settings);
  if (key.empty()) co_return unexpected(ProviderError::unavailable("anthropic_api_key not set"));
  std::string body;
  std::string failure;
  // A serialization error is captured as text and reported after the try block as Refused, which
  // ends the cascade instead of retrying the same params.
  try {
    Json value = create_params_to_value(request.params);
    // The caller's flag replaces whatever stream value the params carried.
    value["stream"] = stream;
    body = dump_json(value);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    co_return unexpected(ProviderError::refused(fmt::format("serialize params: {}", failure)));
  }
  // The clock starts after the body is built, so latency covers the HTTP exchange and the reading
  // of the answer, not serialization.
  if (start) *start = Clock::now();
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(endpoint);
  req.headers.push_back({"x-api-key", key});
  req.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  req.headers.push_back({"content-type", "application/json"});
  if (stream) req.headers.push_back({"accept", "text/event-stream"});
  req.body = std::move(body);

  // The key is passed as the secret, so it is removed from every error text and from an error body
  // before that body is cut.
  auto res = co_await open_checked(std::move(client), std::move(req), key, "anthropic API",
                                   anthropic_status_error);
  if (!res) co_return unexpected(std::move(res.error()));
  // The key is handed out only on success, where the caller needs it to redact later read errors.
  if (key_out) *key_out = std::move(key);
  co_return std::move(*res);
}

// Reads a non-streamed answer with defaults instead of failing. A missing id becomes msg_ plus a
// fresh UUID, the model becomes unknown, stop_reason becomes end_turn, and token counts become 0.
// Content blocks with no type or another type are skipped, and a text block whose text is not a
// string is dropped.
MessageRecord read_message(const Json& answer, uint64_t latency_ms) {
  MessageRecord r;
  const std::string* id = json_string(answer, "id");
  r.id = id ? *id : "msg_" + new_uuid_v4();
  if (const Json* content = json_member(answer, "content"); content && content->is_array()) {
    for (const Json& block : *content) {
      const std::string* type = json_string(block, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        if (const std::string* text = json_string(block, "text"))
          r.content.emplace_back(TextBlock{*text});
      } else if (*type == "tool_use") {
        const std::string* bid = json_string(block, "id");
        const std::string* name = json_string(block, "name");
        const Json* input = json_member(block, "input");
        // A tool_use block is kept even when incomplete: a missing id or name becomes an empty
        // string, and missing input becomes an empty object.
        r.content.emplace_back(
            ToolUseBlock{bid ? *bid : "", name ? *name : "", input ? *input : Json::object()});
      }
    }
  }
  const std::string* model = json_string(answer, "model");
  r.model = model ? *model : "unknown";
  const std::string* stop = json_string(answer, "stop_reason");
  r.stop_reason = stop ? *stop : "end_turn";
  r.provider = "anthropic-api";
  if (const Json* usage = json_member(answer, "usage")) {
    r.input_tokens = json_u64(*usage, "input_tokens").value_or(0);
    r.output_tokens = json_u64(*usage, "output_tokens").value_or(0);
  }
  r.latency_ms = latency_ms;
  return r;
}

// Health only checks that a key is set. It sends no request, so a wrong key or an unreachable host
// shows up only when a call is made.
Task<ProviderHealth> anthropic_probe(SharedSettings settings) {
  if (read_key(settings).empty()) {
    co_return ProviderHealth::down("anthropic_api_key not set in settings");
  }
  co_return ProviderHealth::up();
}

Task<Result<MessageRecord, ProviderError>> anthropic_complete(SharedSettings settings,
                                                              HttpClient client,
                                                              std::string endpoint,
                                                              ProviderRequest request) {
  // send fills start just before the request is sent. If send fails, start keeps its default
  // value, but it is then never read.
  Clock::time_point start{};
  std::string key;
  auto res = co_await send(std::move(settings), std::move(client), std::move(endpoint),
                           std::move(request), false, &key, &start);
  if (!res) co_return unexpected(std::move(res.error()));
  auto parsed = co_await read_json_body(*res, "Anthropic", key);
  if (!parsed) co_return unexpected(std::move(parsed.error()));
  // Latency covers sending, reading the whole body and parsing it, truncated to whole
  // milliseconds.
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  co_return read_message(*parsed, static_cast<uint64_t>(latency.count()));
}

Task<Result<EventStream, ProviderError>> anthropic_stream(SharedSettings settings,
                                                          HttpClient client, std::string endpoint,
                                                          ProviderRequest request) {
  std::string key;
  // A null start pointer tells send to take no start time for a stream.
  auto res = co_await send(std::move(settings), std::move(client), std::move(endpoint),
                           std::move(request), true, &key, nullptr);
  if (!res) co_return unexpected(std::move(res.error()));
  // The producer coroutine is started on the executor of the coroutine that opened the stream.
  auto ex = co_await asio::this_coro::executor;
  // The stream keeps the key only to redact its Error items.
  co_return sse_event_stream<AnthropicStreamState>(ex, std::move(*res), std::move(key),
                                                   "anthropic-stream");
}

}  // namespace

AnthropicApiProvider::AnthropicApiProvider(SharedSettings settings, HttpClient client,
                                           std::string endpoint)
    : settings_(std::move(settings)), client_(std::move(client)), endpoint_(std::move(endpoint)) {}

// Each wrapper passes copies of its members by value, so the started coroutine holds its own
// settings handle, client and endpoint.
Task<ProviderHealth> AnthropicApiProvider::probe() {
  return anthropic_probe(settings_);
}

Task<Result<MessageRecord, ProviderError>> AnthropicApiProvider::complete(ProviderRequest request) {
  return anthropic_complete(settings_, client_, endpoint_, std::move(request));
}

Task<Result<EventStream, ProviderError>> AnthropicApiProvider::stream(ProviderRequest request) {
  return anthropic_stream(settings_, client_, endpoint_, std::move(request));
}

}  // namespace wm
