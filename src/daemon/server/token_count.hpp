#pragma once
// Input-token estimate of a Messages request, made from the sizes of its
// texts and attachments without asking any provider.
#include <cstdint>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/server/http.hpp"

namespace wm::server {

// Bytes of `system` and of the message texts, an attachment counted as
// max(340, len/4) bytes of its base64 data, the sum divided by 4 rounded up.
// Shapes it does not know count as nothing.
uint64_t estimate_input_tokens(const Json& body);

// POST /v1/messages/count_tokens: always 200 {"input_tokens": n}.
Response count_tokens_reply(const Json& body);
Task<Response> count_tokens(Request req);

}  // namespace wm::server
