#pragma once
// POST /v1/messages: the Anthropic Messages road through the cascade, whole
// or streamed, with the x-wm- request headers, the idempotency store and the
// recording of every call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "daemon/app_state.hpp"
#include "daemon/providers/content_text.hpp"
#include "daemon/providers/provider.hpp"
#include "daemon/server/http.hpp"

namespace wm::server {

// A header's first value when every byte is visible ASCII (0x20-0x7E) or a
// tab; nullopt otherwise or when absent.
std::optional<std::string> accepted_header(const Headers& headers, std::string_view name);
// "1", "yes" or "true" in any ASCII case; anything else is false.
bool header_flag(const Headers& headers, std::string_view name);
// Digits with one optional leading "+", fitting 64 bits; nothing else.
std::optional<uint64_t> parse_timeout_ms(std::string_view text);

// The x-wm- headers of a model request (the chat-completions route reads the
// same ones by the same rules).
struct WmHeaders {
  std::optional<std::string> session_id;  // 1 to 128 bytes
  std::optional<std::string> provider;    // the pin, non-empty
  std::optional<uint64_t> timeout_ms;
  std::optional<std::string> render_mode;  // non-empty
  bool stateless = false;
  bool include_transcript = false;
};
WmHeaders read_wm_headers(const Headers& headers);

// The `text` of the next {"type":"text","text":string} element, skipping
// every other element; nullopt at the end. The OpenAI mapping reads
// contents with the same function.
using wm::next_text_block;

// The first 120 characters of the last non-blank user text, "…" appended
// when longer; nullopt when there is none (or the body is the array form).
std::optional<std::string> prompt_preview(const Json& body);

// US dollars by model family (opus, haiku, sonnet, in that order; case kept).
double call_cost_usd(std::string_view model, uint64_t input_tokens, uint64_t output_tokens);

// Recent-call list, call-record file, lifetime total (only with a cost) and
// activity channel, in this order. Reports nothing.
void record_call(const AppState& state, const CallRecord& record, std::optional<double> cost);

// 503 / 400 / 500 by kind with {code, error, session_id}.
Response provider_error_response(const ProviderError& error, const std::string& session_key);

// The whole reply's JSON (keys sorted).
Json message_reply_json(const MessageRecord& record, bool include_transcript);

// The server-sent event (name, data) of one stream item.
std::pair<std::string, std::string> stream_event_to_sse(const StreamEvent& event);

uint64_t saturating_times4(uint64_t n);

Task<Response> handle_messages(AppState state, Request req);

}  // namespace wm::server
