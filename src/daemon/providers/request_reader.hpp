#pragma once
// Reads a parsed JSON request into CreateParams. The checks run in a fixed
// order (object keys in byte order, array elements by position) and the first
// failure decides the error text, which clients see verbatim.
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {

// An object with the keys "max_tokens", "messages", "model", "stream",
// "system", "tools" (others skipped), or an array of those values in the
// order model, max_tokens, messages, system, stream[, tools].
Result<CreateParams> read_create_params(const Json& value);

// The "messages" value: an array of messages.
Result<std::vector<CreateMessage>> deserialize_message_list(const Json& value);

// One message: {"role": string, "content": any} or ["role", content].
Result<CreateMessage> visit_create_message(const Json& value);

// The "tools" value: null gives nullopt, an array its elements unchanged.
Result<std::optional<std::vector<Json>>> deserialize_tool_list(const Json& value);

// How a value is named in the error texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const Json& value);

}  // namespace wm
