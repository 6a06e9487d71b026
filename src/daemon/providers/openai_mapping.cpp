/*
 * Translates the internal Anthropic-shaped request into an OpenAI chat-completions body, and a
 * whole chat-completions answer back into a MessageRecord. `to_openai_request` combines model-name
 * mapping, content flattening and tool conversion. `openai_response_to_message` relies on
 * stop-reason mapping and `tool_use_from_call`. None of these functions keeps any state.
 */
#include "daemon/providers/openai_mapping.hpp"

#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "daemon/providers/content_text.hpp"

namespace wm {

std::string openai_model_name(const std::optional<std::string>& model) {
  // The order of the tests decides mixed names: "claude-3-haiku" becomes "gpt-4o-mini" because
  // haiku is tested before claude. Example: "claude-opus" becomes "gpt-4o". A name such as
  // "llama3" passes through unchanged.
  std::string name = model.value_or("gpt-4o-mini");
  auto has = [&](std::string_view word) { return name.find(word) != std::string::npos; };
  if (has("opus")) return "gpt-4o";
  if (has("haiku")) return "gpt-4o-mini";
  if (has("sonnet")) return "gpt-4o";
  if (has("claude")) return "gpt-4o";
  return name;
}

std::string_view openai_stop_reason(std::optional<std::string_view> finish_reason) {
  if (!finish_reason) return "end_turn";
  if (*finish_reason == "length") return "max_tokens";
  if (*finish_reason == "tool_calls" || *finish_reason == "function_call") return "tool_use";
  // "content_filter" maps to "stop_sequence"; "stop" and unknown values fall through to
  // "end_turn".
  if (*finish_reason == "content_filter") return "stop_sequence";
  return "end_turn";
}

std::string_view openai_stop_reason(const Json* finish_reason) {
  // A null, number or other non-string value counts as missing.
  if (finish_reason == nullptr || !finish_reason->is_string()) return "end_turn";
  return openai_stop_reason(
      std::optional<std::string_view>(finish_reason->get_ref<const std::string&>()));
}

Json openai_message_content(const Json& content) {
  // Strings and every other non-array value are returned unchanged.
  if (!content.is_array()) return content;
  std::string joined;
  bool first = true;
  auto it = content.cbegin();
  // Collects successive texts from the array via `next_text_block` until it returns none. An array
  // that yields no text gives an empty string.
  while (auto text = next_text_block(it, content.cend())) {
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

std::optional<Json> openai_tools(const Json& tool) {
  const std::string* name = json_string(tool, "name");
  // A tool without a string name yields nullopt and is left out of the request.
  if (name == nullptr) return std::nullopt;
  const std::string* description = json_string(tool, "description");
  const Json* schema = json_member(tool, "input_schema");
  Json function = Json::object();
  function["name"] = *name;
  // A missing description becomes an empty string, and a missing schema becomes an empty
  // parameters object.
  function["description"] = description ? *description : std::string();
  function["parameters"] = schema ? *schema : Json::object();
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

Json to_openai_request(const CreateParams& params, bool stream) {
  Json messages = Json::array();
  // The system prompt, when present, goes first as a message with the "system" role.
  if (params.system) {
    Json m = Json::object();
    m["role"] = "system";
    m["content"] = *params.system;
    messages.push_back(std::move(m));
  }
  for (const CreateMessage& msg : params.messages) {
    Json m = Json::object();
    // Roles are copied as given, without checking them.
    m["role"] = msg.role;
    m["content"] = openai_message_content(msg.content);
    messages.push_back(std::move(m));
  }

  Json body = Json::object();
  // Defaults to 4096 when the request sets no limit.
  body["max_tokens"] = params.max_tokens.value_or(4096);
  body["messages"] = std::move(messages);
  body["model"] = openai_model_name(params.model);
  body["stream"] = stream;
  // Asks the server to send a usage chunk, which the stream state reads for the output token
  // count.
  if (stream) body["stream_options"] = Json{{"include_usage", true}};
  // When every definition is dropped, an empty "tools" array is still sent.
  if (params.tools && !params.tools->empty()) {
    Json tools = Json::array();
    for (const Json& t : *params.tools) {
      if (auto mapped = openai_tools(t)) tools.push_back(std::move(*mapped));
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

namespace {

ToolUseBlock tool_use_from_call(const Json& call) {
  ToolUseBlock block;
  if (const std::string* id = json_string(call, "id")) block.id = *id;
  // The input stays an empty object when "function" is missing or its arguments do not parse as
  // JSON.
  block.input = Json::object();
  const Json* function = json_member(call, "function");
  if (function == nullptr) return block;
  if (const std::string* name = json_string(*function, "name")) block.name = *name;
  if (const std::string* args = json_string(*function, "arguments")) {
    if (auto parsed = parse_json(*args)) block.input = std::move(*parsed);
  }
  return block;
}

}  // namespace

MessageRecord openai_response_to_message(const Json& answer, uint64_t latency_ms) {
  MessageRecord r;
  // A fresh id is generated for each answer; the upstream id is not used.
  r.id = "msg_" + new_uuid_v4();
  const std::string* model = json_string(answer, "model");
  r.model = model ? *model : "unknown";

  // The empty object stands in for a missing choice or message, so the lookups below need no null
  // checks.
  static const Json kEmpty = Json::object();
  const Json* choice = &kEmpty;
  if (const Json* choices = json_member(answer, "choices");
      choices && choices->is_array() && !choices->empty()) {
    choice = &choices->front();
  }
  // A missing choice gives "end_turn".
  r.stop_reason = std::string(openai_stop_reason(json_member(*choice, "finish_reason")));

  const Json* message = json_member(*choice, "message");
  if (message == nullptr) message = &kEmpty;
  // Empty text adds no block. Any text comes before the tool uses.
  if (const std::string* text = json_string(*message, "content"); text && !text->empty()) {
    r.content.push_back(TextBlock{*text});
  }
  if (const Json* calls = json_member(*message, "tool_calls"); calls && calls->is_array()) {
    for (const Json& call : *calls) r.content.push_back(tool_use_from_call(call));
  }

  if (const Json* usage = json_member(answer, "usage")) {
    // Each count is 0 when it is absent.
    r.input_tokens = json_u64(*usage, "prompt_tokens").value_or(0);
    r.output_tokens = json_u64(*usage, "completion_tokens").value_or(0);
  }
  r.provider = "openai";
  r.latency_ms = latency_ms;
  return r;
}

}  // namespace wm
