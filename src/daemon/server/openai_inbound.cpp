/*
 * Converts an OpenAI chat-completions request body into the internal CreateParams, and converts
 * the internal reply back into OpenAI JSON, either whole or one chunk at a time. The request path
 * walks the messages once. System and developer text is gathered, user parts become text or base64
 * image blocks, assistant text and tool_calls become text and tool_use blocks, and tool or
 * function messages become a user tool_result. Streaming keeps one OpenAiStreamState across calls
 * to openai_chunk_for_event: the assistant role goes out once, and each provider tool block index
 * is mapped to a dense OpenAI tool index so that later argument deltas can find it. Failures
 * travel as strings inside Result.
 */
#include "daemon/server/openai_inbound.hpp"

#include <chrono>
#include <limits>
#include <type_traits>

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace wm {

namespace {

using Error = unexpected<std::string>;

// Wraps the text as the error side, so any Result-returning function here can return it directly.
Error fail(std::string text) {
  return Error(std::move(text));
}

Json text_block(std::string text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = std::move(text);
  return b;
}

// The image block of an image_url part, or the error that refuses it.
Result<Json> image_block(const Json& part) {
  const Json* image_url = json_member(part, "image_url");
  const std::string* url = image_url ? json_string(*image_url, "url") : nullptr;
  if (url == nullptr) return fail("image_url block missing image_url.url field");

  std::string_view u = *url;
  // For "data:image/jpeg;base64,AAAA", header is "image/jpeg;base64" and payload is "AAAA". The
  // payload is passed on as given, without decoding or validating it.
  if (u.starts_with("data:")) {
    std::string_view rest = u.substr(5);
    std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) {
      return fail("malformed data: URL \xE2\x80\x94 missing comma");
    }
    std::string_view header = rest.substr(0, comma);
    std::string_view payload = rest.substr(comma + 1);
    // The check is a substring search anywhere in the header, not a check of the segment's
    // position.
    if (header.find("base64") == std::string_view::npos) {
      return fail("data: URL must be base64-encoded (image/<type>;base64,<payload>)");
    }
    // The media type is the trimmed text before the first ';'. An empty one, as in
    // "data:;base64,…", defaults to image/png.
    std::string_view media = utf8::trim(header.substr(0, header.find(';')));
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = media.empty() ? std::string("image/png") : std::string(media);
    source["data"] = std::string(payload);
    Json b = Json::object();
    b["type"] = "image";
    b["source"] = std::move(source);
    return b;
  }
  if (u.starts_with("http://") || u.starts_with("https://")) {
    return fail(
        "image_url with remote http(s) URL is not supported on /v1/chat/completions; fetch the "
        "image yourself and pass as `data:image/<type>;base64,<base64>` instead. URL was: " +
        std::string(utf8::take_chars(u, 60)));
  }
  return fail("image_url must be a data: URL; got: " + std::string(utf8::take_chars(u, 40)));
}

// A user message's content: strings unchanged, arrays converted part by part,
// anything else the empty string.
Result<Json> user_content(const Json& message) {
  const Json* content = json_member(message, "content");
  // A missing content, or one that is neither a string nor an array, becomes an empty string
  // rather than an error.
  if (content == nullptr) return Json("");
  if (content->is_string()) return *content;
  if (!content->is_array()) return Json("");

  Json blocks = Json::array();
  for (const Json& part : *content) {
    const std::string* type = json_string(part, "type");
    // A part without a string type fails the whole request; the message then ends with nothing
    // after the colon.
    if (type == nullptr) return fail("unsupported content block type: ");
    if (*type == "text") {
      const std::string* text = json_string(part, "text");
      // A text part whose text is missing or not a string still yields a block, with empty text.
      blocks.push_back(text_block(text ? *text : std::string()));
    } else if (*type == "image_url") {
      auto image = image_block(part);
      // The first bad image part aborts the whole conversion, and its message is passed through.
      if (!image) return unexpected(std::move(image.error()));
      blocks.push_back(std::move(*image));
    } else {
      return fail("unsupported content block type: " + *type);
    }
  }
  return blocks;
}

// Starts from empty id, empty name and {} input, so even a malformed call yields a complete
// tool_use block.
Json tool_use_block(const Json& call) {
  Json b = Json::object();
  b["type"] = "tool_use";
  b["id"] = "";
  b["name"] = "";
  b["input"] = Json::object();
  if (!call.is_object()) return b;

  if (const std::string* id = json_string(call, "id")) b["id"] = *id;
  const Json* function = json_member(call, "function");
  std::string arguments = "{}";
  if (function != nullptr && function->is_object()) {
    if (const std::string* name = json_string(*function, "name")) b["name"] = *name;
    if (const std::string* args = json_string(*function, "arguments")) arguments = *args;
  }
  // The arguments string is parsed as JSON. "{\"x\":1}" gives input {"x":1}, while unparsable text
  // leaves input as {}.
  if (auto parsed = parse_json(arguments)) b["input"] = std::move(*parsed);
  return b;
}

Json assistant_content(const Json& message) {
  Json blocks = Json::array();
  // Text is added only when non-empty. A message holding only tool_calls therefore yields only
  // tool_use blocks, and an empty message yields an empty array.
  if (auto text = openai_content_text(message); text && !text->empty()) {
    blocks.push_back(text_block(std::move(*text)));
  }
  const Json* calls = json_member(message, "tool_calls");
  if (calls != nullptr && calls->is_array()) {
    for (const Json& call : *calls) blocks.push_back(tool_use_block(call));
  }
  return blocks;
}

Json tool_result_content(const Json& message) {
  const std::string* id = json_string(message, "tool_call_id");
  const std::string* text = json_string(message, "content");
  Json b = Json::object();
  b["type"] = "tool_result";
  b["tool_use_id"] = id ? *id : std::string();
  // Only string content is carried over; array content becomes "".
  b["content"] = text ? *text : std::string();
  return Json::array({std::move(b)});
}

// The tool definitions, or nothing when any element is malformed: the whole
// list is dropped rather than sent half.
std::optional<std::vector<Json>> tool_definitions(const Json& body) {
  const Json* tools = json_member(body, "tools");
  // An absent or empty tools array also gives nothing, so params.tools stays unset.
  if (tools == nullptr || !tools->is_array() || tools->empty()) return std::nullopt;
  std::vector<Json> out;
  out.reserve(tools->size());
  for (const Json& tool : *tools) {
    const Json* function = json_member(tool, "function");
    if (function == nullptr || !function->is_object()) return std::nullopt;
    const std::string* name = json_string(*function, "name");
    if (name == nullptr) return std::nullopt;

    Json def = Json::object();
    def["name"] = *name;
    const std::string* description = json_string(*function, "description");
    def["description"] = description ? *description : std::string();
    if (const Json* parameters = json_member(*function, "parameters")) {
      def["input_schema"] = *parameters;
    } else {
      // A function without parameters gets the minimal schema {"type":"object","properties":{}}.
      Json schema = Json::object();
      schema["type"] = "object";
      schema["properties"] = Json::object();
      def["input_schema"] = std::move(schema);
    }
    out.push_back(std::move(def));
  }
  return out;
}

std::optional<uint64_t> token_limit(const Json& body) {
  // Whenever the max_tokens key is present, its value decides the result even if it is not a valid
  // u64. max_completion_tokens is consulted only when max_tokens is absent.
  if (json_member(body, "max_tokens") != nullptr) return json_u64(body, "max_tokens");
  return json_u64(body, "max_completion_tokens");
}

// Joining an empty list gives "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Clamps instead of wrapping: a = max-1 with b = 5 gives max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::string_view finish_reason_for(std::string_view stop_reason) {
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "max_tokens") return "length";
  // Every other stop reason, including an empty one, maps to "stop".
  return "stop";
}

}  // namespace

std::optional<std::string> next_text_part(Json::const_iterator& it, Json::const_iterator end) {
  while (it != end) {
    const Json& part = *it;
    // The iterator moves before the checks. On return it therefore sits just past the element
    // whose text was taken, and the caller's loop resumes from there.
    ++it;
    const std::string* type = json_string(part, "type");
    if (type == nullptr || *type != "text") continue;
    if (const std::string* text = json_string(part, "text")) return *text;
  }
  return std::nullopt;
}

std::optional<std::string> openai_content_text(const Json& message) {
  const Json* content = json_member(message, "content");
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::vector<std::string> parts;
  auto it = content->cbegin();
  while (auto text = next_text_part(it, content->cend())) parts.push_back(std::move(*text));
  // An array with no text parts gives nothing rather than "".
  // [{"type":"text","text":"a"},{image},{"type":"text","text":"b"}] gives "a b".
  if (parts.empty()) return std::nullopt;
  return join(parts, " ");
}

Result<OpenAiTranslation> openai_request_to_create_params(const Json& body) {
  const Json* messages = json_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) {
    return fail("missing or invalid 'messages' array");
  }

  CreateParams params;
  std::vector<std::string> system_parts;
  for (const Json& message : *messages) {
    const std::string* role = json_string(message, "role");
    // A single message without a role, or with an unknown role, fails the whole request.
    if (role == nullptr) return fail("message missing 'role'");

    // System and developer messages are taken out of the message list wherever they appear, and
    // their order is kept. Only non-empty texts count.
    if (*role == "system" || *role == "developer") {
      if (auto text = openai_content_text(message); text && !text->empty()) {
        system_parts.push_back(std::move(*text));
      }
    } else if (*role == "user") {
      auto content = user_content(message);
      if (!content) return unexpected(std::move(content.error()));
      params.messages.push_back({"user", std::move(*content)});
    } else if (*role == "assistant") {
      params.messages.push_back({"assistant", assistant_content(message)});
    } else if (*role == "tool" || *role == "function") {
      // Tool and function results travel as user turns carrying a tool_result block.
      params.messages.push_back({"user", tool_result_content(message)});
    } else {
      return fail("unsupported message role: " + *role);
    }
  }
  // Parts are joined with a blank line: "A" and "B" give "A\n\nB". With none, system stays unset.
  if (!system_parts.empty()) params.system = join(system_parts, "\n\n");

  params.tools = tool_definitions(body);
  if (const std::string* model = json_string(body, "model")) params.model = *model;
  params.max_tokens = token_limit(body);
  params.stream = json_bool(body, "stream");

  // The completion id is minted here, once per request, so the route can use the same id for a
  // whole reply or for every chunk.
  return OpenAiTranslation{std::move(params), "chatcmpl-" + new_uuid_v4()};
}

uint64_t unix_time_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before the epoch gives a negative count, which is clamped to 0.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

OpenAiStreamState new_openai_stream_state(std::string id, std::string model) {
  OpenAiStreamState state;
  state.id = std::move(id);
  state.model = std::move(model);
  // created is fixed here, once, so every chunk of one stream carries the same timestamp.
  state.created = unix_time_secs();
  return state;
}

Json openai_completion_json(std::string_view completion_id, const MessageRecord& record,
                            const std::optional<std::string>& request_model, uint64_t created) {
  std::vector<std::string> texts;
  Json tool_calls = Json::array();
  for (const ContentBlock& block : record.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      texts.push_back(text->text);
    } else if (const auto* tool = std::get_if<ToolUseBlock>(&block)) {
      Json function = Json::object();
      function["arguments"] = dump_json(tool->input);
      function["name"] = tool->name;
      Json call = Json::object();
      call["function"] = std::move(function);
      call["id"] = tool->id;
      call["type"] = "function";
      tool_calls.push_back(std::move(call));
    }
  }
  // Text blocks are joined with a blank line. Any other block variant is ignored.
  std::string content = join(texts, "\n\n");

  Json message = Json::object();
  message["role"] = "assistant";
  // content is null only when there is no text and at least one tool call. Otherwise it is a
  // string, which may be empty.
  if (content.empty() && !tool_calls.empty()) {
    message["content"] = nullptr;
  } else {
    message["content"] = std::move(content);
  }
  std::string_view finish = finish_reason_for(record.stop_reason);
  // Any tool call forces finish_reason "tool_calls", whatever the recorded stop reason.
  if (!tool_calls.empty()) {
    finish = "tool_calls";
    message["tool_calls"] = std::move(tool_calls);
  }

  Json choice = Json::object();
  choice["finish_reason"] = std::string(finish);
  choice["index"] = 0;
  choice["message"] = std::move(message);

  Json usage = Json::object();
  usage["completion_tokens"] = record.output_tokens;
  usage["prompt_tokens"] = record.input_tokens;
  usage["total_tokens"] = saturating_add(record.input_tokens, record.output_tokens);

  Json reply = Json::object();
  reply["choices"] = Json::array({std::move(choice)});
  reply["created"] = created;
  reply["id"] = std::string(completion_id);
  // The model named in the request wins over the one the provider recorded.
  reply["model"] = request_model ? *request_model : record.model;
  reply["object"] = "chat.completion";
  reply["usage"] = std::move(usage);
  return reply;
}

std::string openai_chunk_json(const OpenAiStreamState& state, Json delta,
                              std::optional<std::string_view> finish_reason) {
  Json choice = Json::object();
  choice["delta"] = std::move(delta);
  // With no finish reason, the key is still written, as an explicit null.
  if (finish_reason) {
    choice["finish_reason"] = std::string(*finish_reason);
  } else {
    choice["finish_reason"] = nullptr;
  }
  choice["index"] = 0;

  Json chunk = Json::object();
  chunk["choices"] = Json::array({std::move(choice)});
  chunk["created"] = state.created;
  chunk["id"] = state.id;
  chunk["model"] = state.model;
  chunk["object"] = "chat.completion.chunk";
  return dump_json(chunk);
}

std::optional<std::string> openai_chunk_for_event(OpenAiStreamState& state,
                                                  const StreamEvent& event) {
  // Adds the assistant role only to the first delta that carries text or a tool start. Argument
  // deltas never add it.
  auto take_role = [&state](Json& delta) {
    if (!state.role_sent) {
      delta["role"] = "assistant";
      state.role_sent = true;
    }
  };
  return std::visit(
      [&](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::TextDelta>) {
          Json delta = Json::object();
          delta["content"] = e.text;
          take_role(delta);
          return openai_chunk_json(state, std::move(delta), std::nullopt);
        } else if constexpr (std::is_same_v<E, ev::ToolUseStart>) {
          // Tool indexes are dense from 0, in the order tools start. With a text block 0 and tool
          // blocks 1 and 2, the tools get indexes 0 and 1.
          std::size_t tool_index = state.next_tool_index++;
          state.tool_index_by_block[e.index] = tool_index;
          Json function = Json::object();
          function["arguments"] = "";
          function["name"] = e.name;
          Json call = Json::object();
          call["function"] = std::move(function);
          call["id"] = e.id;
          call["index"] = tool_index;
          call["type"] = "function";
          Json delta = Json::object();
          delta["tool_calls"] = Json::array({std::move(call)});
          take_role(delta);
          return openai_chunk_json(state, std::move(delta), std::nullopt);
        } else if constexpr (std::is_same_v<E, ev::InputJsonDelta>) {
          auto found = state.tool_index_by_block.find(e.index);
          // An argument delta for a block that never started as a tool produces no chunk.
          if (found == state.tool_index_by_block.end()) return std::nullopt;
          Json function = Json::object();
          function["arguments"] = e.partial_json;
          Json call = Json::object();
          call["function"] = std::move(function);
          call["index"] = found->second;
          Json delta = Json::object();
          delta["tool_calls"] = Json::array({std::move(call)});
          return openai_chunk_json(state, std::move(delta), std::nullopt);
        } else if constexpr (std::is_same_v<E, ev::MessageDelta>) {
          // If any tool started during the stream, the finish reason is "tool_calls"; otherwise
          // the stop reason is mapped.
          std::string_view finish = state.tool_index_by_block.empty()
                                        ? finish_reason_for(e.stop_reason)
                                        : std::string_view("tool_calls");
          return openai_chunk_json(state, Json::object(), finish);
        } else if constexpr (std::is_same_v<E, ev::MessageStop>) {
          // The literal "[DONE]" is sent as data in place of a JSON chunk.
          return std::string("[DONE]");
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          // A stream error becomes an error object sent as ordinary chunk data.
          return dump_json(openai_error_json(e.message, e.code));
        } else {
          // MessageStart, TextBlockStart, BlockStop: nothing to say.
          return std::nullopt;
        }
      },
      event);
}

Json openai_error_json(std::string_view message, std::string_view code) {
  Json error = Json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  // type repeats the code value.
  error["type"] = std::string(code);
  Json body = Json::object();
  body["error"] = std::move(error);
  return body;
}

OpenAiErrorReply openai_provider_error(const ProviderError& error) {
  switch (error.kind) {
    case ProviderErrorKind::Unavailable:
      return {503, openai_error_json("unavailable: " + error.message, "service_unavailable")};
    case ProviderErrorKind::Refused:
      return {400, openai_error_json("refused: " + error.message, "invalid_request_error")};
    case ProviderErrorKind::Transient:
      // Transient breaks out of the switch, so it shares the 500 reply below with any value the
      // switch does not match.
      break;
  }
  return {500, openai_error_json("transient: " + error.message, "server_error")};
}

}  // namespace wm
