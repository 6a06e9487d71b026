#pragma once
// POST /v1/chat/completions: the OpenAI-shaped road through the cascade.
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/server/http.hpp"
#include "daemon/server/openai_inbound.hpp"

namespace wm::server {

// One server-sent event with a data line and no event name.
std::string sse_data(std::string_view data);

// The body of a streamed chat completion: one data event per chunk, "[DONE]"
// after the provider's message stop, the end when the provider stream ends.
std::unique_ptr<BodySource> openai_chunk_source(OpenAiStreamState state);

// The model named in chunks when the request names none.
inline constexpr std::string_view kDefaultChunkModel = "claude-sonnet-4-6";

// POST /v1/chat/completions. Registers a job status under a fresh call id
// but records no call: no recent-call entry, no cost, no activity event.
Task<Response> chat_completions(AppState state, Request req);

}  // namespace wm::server
