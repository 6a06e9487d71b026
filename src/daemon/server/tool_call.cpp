/*
 * Checks that session_id and name are non-empty strings, then appends the call to the store under
 * that session id, with an empty tool_use_id when none is given and an empty object when there is
 * no input.
 */
#include "daemon/server/tool_call.hpp"

namespace wm::server {

Response stage_tool_call(StagedToolCallStore& store, const Json& body) {
  auto text = [&](std::string_view key) {
    const std::string* s = json_string(body, key);
    // A key that is absent or not a string reads as "", which fails the check below for session_id
    // and name.
    return s ? *s : std::string();
  };
  std::string session_id = text("session_id");
  std::string name = text("name");
  if (session_id.empty() || name.empty()) {
    Json j = Json::object();
    j["error"] = "missing session_id or name";
    return Response::json(400, j);
  }
  const Json* input = json_member(body, "input");
  store.append(session_id, StagedToolCall{text("tool_use_id"), std::move(name),
                                          input ? *input : Json::object()});
  Json ok = Json::object();
  ok["ok"] = true;
  return Response::json(200, ok);
}

}  // namespace wm::server
