/*
 * Sends chat-completion requests to an OpenAI-style endpoint and turns both whole answers and
 * chunk streams into the internal records. `send_chat` reads the key, builds the body with the
 * shared mapping and opens the request, with `openai_status_error` classing bad statuses.
 * `openai_complete` then reads and maps the JSON body, while `openai_stream` hands the open body
 * to `sse_event_stream`, which drives one `OpenAiSseState`. That state opens blocks lazily, takes
 * every block index from one counter shared by text and tool blocks, and closes the message at
 * most once. The provider methods only pass copies of their members to these free coroutines.
 */
#include "daemon/providers/openai.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "daemon/providers/http_common.hpp"
#include "daemon/providers/openai_mapping.hpp"

namespace wm {

namespace {

// The data must be valid UTF-8 before trimming, so a marker padded with whitespace still counts.
bool is_done_marker(std::string_view data) {
  return utf8::is_valid(data) && utf8::trim(data) == "[DONE]";
}

}  // namespace

// 400, 401 and 403 become Refused; 429 and any 5xx become Unavailable; every other status, such as
// 404 or 408, becomes Transient. The message carries the status and a body excerpt, e.g. "OpenAI
// API 429: ...".
ProviderError openai_status_error(int status, std::string_view body) {
  std::string message = fmt::format("OpenAI API {}: {}", status, status_body_excerpt(body));
  if (status == 400 || status == 401 || status == 403) return ProviderError::refused(message);
  if (status == 429 || (status >= 500 && status <= 599)) return ProviderError::unavailable(message);
  return ProviderError::transient(message);
}

// --- stream state -------------------------------------------------------------

OpenAiSseState::ToolBlock& OpenAiSseState::open_block(uint32_t key) {
  // The new block takes the next index from the counter it shares with the text block. Its id
  // stays unset until its ToolUseStart is sent. Example: text opened first at 0, so the first tool
  // block gets 1.
  tool_blocks_.push_back(ToolBlock{key, next_index_++, std::nullopt});
  return tool_blocks_.back();
}

OpenAiSseState::ToolBlock& OpenAiSseState::block_for(uint32_t key) {
  // Searching from the back makes the latest entry win when a key has been reused.
  for (auto it = tool_blocks_.rbegin(); it != tool_blocks_.rend(); ++it) {
    if (it->key == key) return *it;
  }
  // A key not seen before opens a new block.
  return open_block(key);
}

void OpenAiSseState::on_event(const SseEvent& event, std::vector<StreamEvent>& out) {
  // Once the message is closed or has failed, every later event is ignored.
  if (finished_) return;
  const std::string& data = event.data;
  if (is_done_marker(data)) {
    // Closes with the remembered finish reason, or "end_turn" when no chunk gave one.
    close(finish_reason_ ? std::string_view(*finish_reason_) : "end_turn", out);
    return;
  }
  auto parsed = parse_json(data);
  // Data that does not parse is skipped without ending the stream.
  if (!parsed) return;
  const Json& chunk = *parsed;

  // This check runs before the object check, so the first parsed chunk of any kind emits
  // MessageStart. Missing fields fall back to "msg_openai" and "openai", with no call id and zero
  // input tokens.
  if (!started_) {
    const std::string* id = json_string(chunk, "id");
    const std::string* model = json_string(chunk, "model");
    out.emplace_back(ev::MessageStart{id ? *id : "msg_openai", model ? *model : "openai", "", 0});
    started_ = true;
  }
  if (!chunk.is_object()) return;

  if (const Json* usage = json_member(chunk, "usage")) {
    // The last count seen wins and is reported in MessageDelta at close.
    if (auto n = json_u64(*usage, "completion_tokens")) output_tokens_ = *n;
  }

  // An error reported inside the stream ends it.
  if (const Json* error = json_member(chunk, "error"); error && error->is_object()) {
    const std::string* type = json_string(*error, "type");
    const std::string* message = json_string(*error, "message");
    // A missing or empty type falls back to "api_error", and a missing message falls back to the
    // error object's JSON text. The stream ends without BlockStop, MessageDelta or MessageStop.
    out.emplace_back(ev::Error{type && !type->empty() ? *type : "api_error",
                               message ? *message : dump_json(*error)});
    finished_ = true;
    return;
  }

  const Json* choices = json_member(chunk, "choices");
  // Only the first choice is read; later choices are ignored.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const Json& choice = choices->front();
  const Json* delta = json_member(choice, "delta");
  if (delta == nullptr) return;

  // Empty content is skipped, so no empty text block is ever opened.
  if (const std::string* text = json_string(*delta, "content"); text && !text->empty()) {
    if (!text_open_) {
      // Index 0 unless tool calls came first; then the next free index, so
      // no two blocks share one.
      text_index_ = next_index_++;
      text_open_ = true;
      out.emplace_back(ev::TextBlockStart{text_index_});
    }
    out.emplace_back(ev::TextDelta{*text, text_index_});
  }

  if (const Json* calls = json_member(*delta, "tool_calls"); calls && calls->is_array()) {
    for (const Json& call : *calls) {
      uint32_t key = 0;
      // A piece without "index" counts as key 0.
      if (auto index = json_u64(call, "index")) key = static_cast<uint32_t>(*index);
      ToolBlock* tool = &block_for(key);
      const Json* function = json_member(call, "function");
      if (function == nullptr) continue;
      const std::string* name = json_string(*function, "name");
      const std::string* id = json_string(call, "id");
      // A start goes out only when the piece has both a name and an id that differs from the
      // block's id. Example: under index 0, id "a" with name "f" starts block 1. A later piece
      // holding only arguments adds to block 1. Id "b" with name "g" then opens block 2.
      if (name && id && tool->id != *id) {
        // Some servers repeat the id and name in every piece of a call, or
        // give every call the same index: a block starts once, and another
        // id under a used index is a call of its own.
        if (tool->id) tool = &open_block(key);
        tool->id = *id;
        out.emplace_back(ev::ToolUseStart{*id, *name, tool->block});
      }
      if (const std::string* args = json_string(*function, "arguments"); args && !args->empty()) {
        out.emplace_back(ev::InputJsonDelta{*args, tool->block});
      }
    }
  }

  // The usage chunk and "[DONE]" may still follow: remember, close later.
  if (const Json* finish = json_member(choice, "finish_reason"); finish && finish->is_string()) {
    // Only the last finish reason seen is kept, already mapped to a stop reason.
    finish_reason_ = std::string(openai_stop_reason(finish));
  }
}

void OpenAiSseState::on_end(std::vector<StreamEvent>& out) {
  if (finished_) return;
  // A clean end after a finish reason counts as a finished message even without "[DONE]".
  if (finish_reason_) {
    close(*finish_reason_, out);
    return;
  }
  // Without a finish reason, the end is reported as incomplete and no blocks are closed.
  out.emplace_back(
      ev::Error{"stream_incomplete", "OpenAI stream ended before the message finished"});
  finished_ = true;
}

void OpenAiSseState::on_error(std::string_view reason, std::vector<StreamEvent>& out) {
  // Transport failures after the message has closed are dropped.
  if (finished_) return;
  out.emplace_back(ev::Error{"stream_error", fmt::format("OpenAI stream failed: {}", reason)});
  finished_ = true;
}

// Emits the text block's stop first, then the tool blocks' stops in opening order, then the stop
// reason with the last output token count, then MessageStop.
void OpenAiSseState::close(std::string_view stop_reason, std::vector<StreamEvent>& out) {
  if (text_open_) {
    out.emplace_back(ev::BlockStop{text_index_});
    text_open_ = false;
  }
  for (const ToolBlock& tool : tool_blocks_) out.emplace_back(ev::BlockStop{tool.block});
  tool_blocks_.clear();
  out.emplace_back(ev::MessageDelta{std::string(stop_reason), output_tokens_});
  out.emplace_back(ev::MessageStop{});
  finished_ = true;
}

// --- provider -----------------------------------------------------------------

namespace {

std::string read_openai_key(const SharedSettings& settings) {
  // Returns a copy of the key taken inside the settings read, so later setting changes do not
  // affect it.
  return settings->read([](const DaemonSettings& s) { return s.openai_api_key; });
}

Task<ProviderHealth> openai_probe(SharedSettings settings) {
  // Only checks that a key is set; the probe makes no network call.
  if (read_openai_key(settings).empty()) {
    co_return ProviderHealth::down("openai_api_key not set in settings");
  }
  co_return ProviderHealth::up();
}

// Builds and sends the request and checks the status; the open body on
// success. `start` (when given) is taken once the body is built.
Task<Result<HttpStream, ProviderError>> send_chat(SharedSettings settings, HttpClient client,
                                                  std::string endpoint, ProviderRequest request,
                                                  bool stream, std::string* key_out,
                                                  Clock::time_point* start) {
  std::string key = read_openai_key(settings);
  // The key is read on every call, so a changed setting applies to the next request. An empty key
  // fails as Unavailable before anything is sent.
  if (key.empty()) co_return unexpected(ProviderError::unavailable("openai_api_key not set"));
  std::string body = dump_json(to_openai_request(request.params, stream));
  // Taken after serialising the body, so the latency excludes building it.
  if (start) *start = Clock::now();
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(endpoint);
  req.headers.push_back({"authorization", "Bearer " + key});
  req.headers.push_back({"content-type", "application/json"});
  // Only streamed requests ask for an event stream.
  if (stream) req.headers.push_back({"accept", "text/event-stream"});
  req.body = std::move(body);

  auto res = co_await open_checked(std::move(client), std::move(req), key, "OpenAI API",
                                   openai_status_error);
  if (!res) co_return unexpected(std::move(res.error()));
  // The key is handed out only on success, for use while reading the body.
  if (key_out) *key_out = std::move(key);
  co_return std::move(*res);
}

Task<Result<MessageRecord, ProviderError>> openai_complete(SharedSettings settings,
                                                           HttpClient client, std::string endpoint,
                                                           ProviderRequest request) {
  Clock::time_point start{};
  std::string key;
  auto res = co_await send_chat(std::move(settings), std::move(client), std::move(endpoint),
                                std::move(request), false, &key, &start);
  if (!res) co_return unexpected(std::move(res.error()));
  auto parsed = co_await read_json_body(*res, "OpenAI", key);
  if (!parsed) co_return unexpected(std::move(parsed.error()));
  // Spans from just before sending until the body has been parsed.
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  co_return openai_response_to_message(*parsed, static_cast<uint64_t>(latency.count()));
}

Task<Result<EventStream, ProviderError>> openai_stream(SharedSettings settings, HttpClient client,
                                                       std::string endpoint,
                                                       ProviderRequest request) {
  std::string key;
  auto res = co_await send_chat(std::move(settings), std::move(client), std::move(endpoint),
                                std::move(request), true, &key, nullptr);
  if (!res) co_return unexpected(std::move(res.error()));
  // The stream's producer runs on the executor of the calling coroutine; the open body and the key
  // are moved into it.
  auto ex = co_await asio::this_coro::executor;
  co_return sse_event_stream<OpenAiSseState>(ex, std::move(*res), std::move(key), "openai-stream");
}

}  // namespace

OpenAiProvider::OpenAiProvider(SharedSettings settings, HttpClient client, std::string endpoint)
    : settings_(std::move(settings)), client_(std::move(client)), endpoint_(std::move(endpoint)) {}

Task<ProviderHealth> OpenAiProvider::probe() {
  // Each forwarding call copies the settings handle, client and endpoint into the coroutine.
  return openai_probe(settings_);
}

Task<Result<MessageRecord, ProviderError>> OpenAiProvider::complete(ProviderRequest request) {
  return openai_complete(settings_, client_, endpoint_, std::move(request));
}

Task<Result<EventStream, ProviderError>> OpenAiProvider::stream(ProviderRequest request) {
  return openai_stream(settings_, client_, endpoint_, std::move(request));
}

}  // namespace wm
