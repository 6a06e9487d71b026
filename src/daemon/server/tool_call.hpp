#pragma once
// POST /v1/internal/tool_call: a CLI session's MCP tool server hands over a
// tool call, which is staged under that session's id for its turn to take.
#include "base/json.hpp"
#include "daemon/server/http.hpp"
#include "daemon/state/staged_tool_calls.hpp"

namespace wm::server {

// 200 {"ok":true} once staged; 400 {"error":"missing session_id or name"}
// when either is missing, empty or not a string.
Response stage_tool_call(StagedToolCallStore& store, const Json& body);

}  // namespace wm::server
