#pragma once
// Translation between the internal Anthropic-shaped records and the OpenAI
// chat-completions protocol, shared by the OpenAI and Ollama providers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {

// The model sent upstream: "gpt-4o-mini" when none is asked for; names of
// the Claude families become "gpt-4o" or "gpt-4o-mini" (case-sensitive
// substring tests: opus, haiku, sonnet, claude); any other name unchanged.
std::string openai_model_name(const std::optional<std::string>& model);

// An OpenAI "finish_reason" as an Anthropic stop reason; nullopt (missing,
// null or not a string) and unknown reasons give "end_turn".
std::string_view openai_stop_reason(std::optional<std::string_view> finish_reason);
// The same for a JSON value of any kind.
std::string_view openai_stop_reason(const Json* finish_reason);

// A message content reduced to what chat completions carries: a string as
// is, an array as its text blocks joined with "\n", anything else as is.
Json openai_message_content(const Json& content);

// One Anthropic tool definition as an OpenAI function tool; nullopt when it
// is not an object with a string "name".
std::optional<Json> openai_tools(const Json& tool);

// The chat-completions request body. `stream` is the caller's choice (the
// request's own flag is not read); a streamed body asks for usage.
Json to_openai_request(const CreateParams& params, bool stream);

// A whole chat-completions answer as a MessageRecord (provider "openai").
// Never fails: anything missing or ill-typed takes its default.
MessageRecord openai_response_to_message(const Json& answer, uint64_t latency_ms);

}  // namespace wm
