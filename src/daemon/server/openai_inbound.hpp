#pragma once
// The OpenAI chat-completions shape, inbound: a request body turned into the
// internal request, and the internal answer written back as an OpenAI reply,
// whole or as a stream of chunks. Pure functions; the route drives them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {

struct OpenAiTranslation {
  CreateParams params;
  std::string completion_id;  // "chatcmpl-" and a fresh UUID
};

// The body of POST /v1/chat/completions as the internal request, or the
// error text that the route answers with a 400.
Result<OpenAiTranslation> openai_request_to_create_params(const Json& body);

// Plain text of one OpenAI message: a string content as is, an array content
// as its text parts joined with one space; nothing otherwise.
std::optional<std::string> openai_content_text(const Json& message);

// Advances `it` past the next element that is an object with `type` "text"
// and a string `text`, returning that text; nothing at `end`.
std::optional<std::string> next_text_part(Json::const_iterator& it, Json::const_iterator end);

// Seconds since the Unix epoch, 0 before it.
uint64_t unix_time_secs();

// One streamed chat completion. The route attaches the provider stream.
struct OpenAiStreamState {
  std::string id;
  std::string model;
  std::map<uint32_t, std::size_t> tool_index_by_block;
  uint64_t created = 0;
  std::size_t next_tool_index = 0;
  bool role_sent = false;
  EventStream stream;
};

OpenAiStreamState new_openai_stream_state(std::string id, std::string model);

// The whole reply. `created` is seconds since the epoch at reply time.
Json openai_completion_json(std::string_view completion_id, const MessageRecord& record,
                            const std::optional<std::string>& request_model, uint64_t created);

// The text of one "chat.completion.chunk".
std::string openai_chunk_json(const OpenAiStreamState& state, Json delta,
                              std::optional<std::string_view> finish_reason);

// The event data that one provider stream item becomes, if any. Updates the
// state (role sent, tool indexes).
std::optional<std::string> openai_chunk_for_event(OpenAiStreamState& state,
                                                  const StreamEvent& event);

// {"error":{"code":code,"message":message,"type":code}}
Json openai_error_json(std::string_view message, std::string_view code);

struct OpenAiErrorReply {
  unsigned status = 500;
  Json body;
};

// The reply to a cascade failure: 503 service_unavailable, 400
// invalid_request_error or 500 server_error by kind.
OpenAiErrorReply openai_provider_error(const ProviderError& error);

}  // namespace wm
