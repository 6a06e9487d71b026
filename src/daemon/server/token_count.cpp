/*
 * Estimates the input tokens of a Messages request without contacting a provider. It adds the byte
 * lengths of the system text and of each message's content, using saturating addition so the sum
 * cannot wrap, then divides by four and rounds up. Example: a system text of "hello" (5 bytes) and
 * one message whose content is "hi there" (8 bytes) give 13 bytes, which is 4 tokens.
 */
#include "daemon/server/token_count.hpp"

#include <algorithm>
#include <limits>

namespace wm::server {

namespace {

constexpr uint64_t kMinAttachmentBytes = 340;

void add(uint64_t& sum, uint64_t n) {
  // Clamps at the maximum instead of wrapping. Example: sum = max − 1 plus n = 5 stays at max.
  sum = sum > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max()
                                                       : sum + n;
}

bool non_empty_object(const Json& v) {
  return v.is_object() && !v.empty();
}

uint64_t content_bytes(const Json& content) {
  uint64_t sum = 0;
  if (content.is_string()) {
    add(sum, content.get_ref<const std::string&>().size());
    return sum;
  }
  if (!content.is_array()) return 0;
  for (const Json& block : content) {
    // Blocks that are not non-empty objects add nothing.
    if (!non_empty_object(block)) continue;
    if (const std::string* text = json_string(block, "text")) add(sum, text->size());
    const Json* source = json_member(block, "source");
    if (source != nullptr && non_empty_object(*source)) {
      if (const std::string* data = json_string(*source, "data")) {
        // An attachment counts a quarter of its base64 length, but never less than 340. Example:
        // 4000 bytes of data count as 1000, and 100 bytes count as 340.
        add(sum, std::max<uint64_t>(kMinAttachmentBytes, data->size() / 4));
      }
    }
  }
  return sum;
}

}  // namespace

uint64_t estimate_input_tokens(const Json& body) {
  // A body that is not an object, or is an empty object, estimates 0 tokens.
  if (!non_empty_object(body)) return 0;
  uint64_t bytes = 0;
  if (const std::string* system = json_string(body, "system")) add(bytes, system->size());
  const Json* messages = json_member(body, "messages");
  if (messages != nullptr && messages->is_array()) {
    for (const Json& message : *messages) {
      if (!non_empty_object(message)) continue;
      if (const Json* content = json_member(message, "content"))
        add(bytes, content_bytes(*content));
    }
  }
  // Division rounded up. Example: 10 bytes give 2 plus a remainder of 2, so the result is 3.
  return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}

Response count_tokens_reply(const Json& body) {
  Json out = Json::object();
  out["input_tokens"] = estimate_input_tokens(body);
  return Response::json(200, out);
}

Task<Response> count_tokens(Request req) {
  co_return count_tokens_reply(req.json);
}

}  // namespace wm::server
