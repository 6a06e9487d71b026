// OpenAI chat-completions bodies into the internal request: one table of
// bodies and what each must become (the request, or the exact error text).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "daemon/server/openai_inbound.hpp"

namespace wm {
namespace {

// The request as one JSON value, absent members as null, so a whole
// translation compares in one assertion.
Json params_json(const CreateParams& p) {
  // Every optional member maps to its value when set and to JSON null when not, so an unset field
  // still appears as a key and compares equal to the null in expected_json.
  Json out = Json::object();
  out["model"] = p.model ? Json(*p.model) : Json();
  out["max_tokens"] = p.max_tokens ? Json(*p.max_tokens) : Json();
  out["system"] = p.system ? Json(*p.system) : Json();
  out["stream"] = p.stream ? Json(*p.stream) : Json();
  out["tools"] = p.tools ? Json(*p.tools) : Json();
  Json messages = Json::array();
  // Only role and content are kept, in message order; content is whatever JSON the translation
  // produced, either a plain string or an array of blocks.
  for (const auto& m : p.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  out["messages"] = std::move(messages);
  return out;
}

// `expected` holds only the members that differ from an empty translation.
Json expected_json(const std::string& text) {
  // These defaults match what params_json gives for a translation that set nothing: five nulls and
  // an empty messages array. An empty expected text such as "{}" therefore stands for that empty
  // translation.
  Json out = {{"model", nullptr},  {"max_tokens", nullptr}, {"system", nullptr},
              {"stream", nullptr}, {"tools", nullptr},      {"messages", Json::array()}};
  Json given = Json::parse(text);
  // Each member of the row's text replaces its default. The text must be a JSON object. A key that
  // params_json never writes stays in the result and makes the comparison fail, so it is not
  // ignored.
  for (auto it = given.begin(); it != given.end(); ++it) out[it.key()] = it.value();
  return out;
}

// One table row gives a name for the trace and a request body as JSON text. It also gives either
// the expected members or the exact error text. A non-empty error means the translation must fail.
struct Case {
  const char* name;
  std::string body;
  std::string expected;  // members of the translation, or empty when `error` is set
  std::string error;
};

// This is the fixed start of the error for http(s) image URLs. The rows append the URL after it,
// cut to 60 characters.
const std::string kRemote =
    "image_url with remote http(s) URL is not supported on /v1/chat/completions; fetch the "
    "image yourself and pass as `data:image/<type>;base64,<base64>` instead. URL was: ";

// The content is spliced in unquoted, so callers pass JSON text: a quoted string, null, a number
// or an array of parts.
std::string user_with(const std::string& content) {
  return R"({"messages":[{"role":"user","content":)" + content + "}]}";
}

// The url goes between quotes without escaping. Escapes written inside it, such as \\t, are
// therefore decoded by the JSON parser, and that is how the tab in the media-type row is produced.
std::string image_part(const std::string& url) {
  return user_with(R"([{"type":"image_url","image_url":{"url":")" + url + R"("}}])");
}

// This is the translation of one data-URL image part: a user message holding a single image block
// with a base64 source of the given media type and payload.
std::string image_expected(const std::string& media, const std::string& data) {
  return R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":")" +
         media + R"(","data":")" + data + R"("}}]}]})";
}

// The fields are spliced directly after the role, so a non-empty value must begin with a comma.
// Passing an empty string gives an assistant message that has only a role.
std::string assistant_with(const std::string& fields) {
  return R"({"messages":[{"role":"assistant")" + fields + "}]}";
}

// This builds the expected form of an assistant message, whose content is always an array of
// blocks, even when empty.
std::string assistant_blocks(const std::string& blocks) {
  return R"({"messages":[{"role":"assistant","content":)" + blocks + "}]}";
}

// Messages stay empty, so only the translation of the tools member is under test.
std::string tools_body(const std::string& tools) {
  return R"({"messages":[],"tools":)" + tools + "}";
}

// As with assistant_with, the members must begin with a comma. They land beside an empty messages
// array, so only top-level members are exercised.
std::string limit_body(const std::string& members) {
  return R"({"messages":[])" + members + "}";
}

// Returns s joined n times. An n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The URL is 20 ASCII characters followed by 50 two-byte é, 70 characters in all. The expected
// error keeps the first 60 characters, which are the prefix and 40 é. So the cut counts code
// points, not bytes: 60 bytes would have kept only 20 é.
const std::string kLongHttps = "https://example.com/" + repeat("\xC3\xA9", 50);  // é

std::vector<Case> cases() {
  return {
      // Messages array and roles.
      {"empty messages", R"({"messages":[]})", "{}", ""},
      {"body is an array", R"([{"role":"user","content":"x"}])", "",
       "missing or invalid 'messages' array"},
      {"body is a string", R"("hello")", "", "missing or invalid 'messages' array"},
      {"messages is an object", R"({"messages":{"role":"user"}})", "",
       "missing or invalid 'messages' array"},
      {"messages missing", R"({"model":"m"})", "", "missing or invalid 'messages' array"},
      {"messages null", R"({"messages":null})", "", "missing or invalid 'messages' array"},
      {"empty message object", R"({"messages":[{}]})", "", "message missing 'role'"},
      {"role is a number", R"({"messages":[{"role":1,"content":"x"}]})", "",
       "message missing 'role'"},
      {"message is a string", R"({"messages":["user"]})", "", "message missing 'role'"},
      {"message lacks role", R"({"messages":[{"content":"x"}]})", "", "message missing 'role'"},
      {"capitalised role", R"({"messages":[{"role":"User","content":"x"}]})", "",
       "unsupported message role: User"},
      {"unknown role", R"({"messages":[{"role":"critic","content":"x"}]})", "",
       "unsupported message role: critic"},
      {"first failure wins",
       R"({"messages":[{"role":"robot"},{"role":"user","content":[{"type":"audio"}]}]})", "",
       "unsupported message role: robot"},
      {"failure after good messages", R"({"messages":[{"role":"user","content":"ok"},{"role":7}]})",
       "", "message missing 'role'"},

      // System parts.
      {"systems around a user message",
       R"({"messages":[{"role":"system","content":"one"},{"role":"user","content":"hi"},{"role":"developer","content":"two"}]})",
       R"({"system":"one\n\ntwo","messages":[{"role":"user","content":"hi"}]})", ""},
      {"empty system text adds nothing",
       R"({"messages":[{"role":"system","content":""},{"role":"system","content":"b"}]})",
       R"({"system":"b"})", ""},
      {"system without content or of another kind",
       R"({"messages":[{"role":"system"},{"role":"system","content":5},{"role":"developer","content":{"text":"x"}}]})",
       "{}", ""},
      {"system parts array joined by a space",
       R"({"messages":[{"role":"system","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"https://x"}},{"type":"text","text":"b"},{"type":"text"},{"type":"TEXT","text":"c"},"d"]}]})",
       R"({"system":"a b"})", ""},
      {"system array without text parts",
       R"({"messages":[{"role":"system","content":[{"type":"image_url"}]}]})", "{}", ""},

      // User content.
      {"user string kept", user_with(R"("  hi  ")"),
       R"({"messages":[{"role":"user","content":"  hi  "}]})", ""},
      {"user single part object", user_with(R"({"type":"text","text":"x"})"),
       R"({"messages":[{"role":"user","content":""}]})", ""},
      {"user content null", user_with("null"), R"({"messages":[{"role":"user","content":""}]})",
       ""},
      {"user content number", user_with("3"), R"({"messages":[{"role":"user","content":""}]})", ""},
      {"user content absent", R"({"messages":[{"role":"user"}]})",
       R"({"messages":[{"role":"user","content":""}]})", ""},
      {"user empty array", user_with("[]"), R"({"messages":[{"role":"user","content":[]}]})", ""},
      {"user text parts", user_with(R"([{"type":"text","text":"a"},{"type":"text","text":5}])"),
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""}]}]})",
       ""},
      {"user part of unknown type", user_with(R"([{"type":"input_audio"}])"), "",
       "unsupported content block type: input_audio"},
      {"user part without type", user_with(R"([{"text":"a"}])"), "",
       "unsupported content block type: "},
      {"user part with numeric type", user_with(R"([{"type":3}])"), "",
       "unsupported content block type: "},
      {"user part not an object", user_with(R"(["a"])"), "", "unsupported content block type: "},

      // Image URLs.
      {"data URL without media type", image_part("data:;base64,AAAA"),
       image_expected("image/png", "AAAA"), ""},
      {"data URL jpeg", image_part("data:image/jpeg;base64,/9j/4A=="),
       image_expected("image/jpeg", "/9j/4A=="), ""},
      {"media type trimmed of unicode space", image_part("data: \u3000image/gif\\t;base64,R0lG"),
       image_expected("image/gif", "R0lG"), ""},
      {"payload keeps later commas", image_part("data:image/png;base64,a,b,"),
       image_expected("image/png", "a,b,"), ""},
      {"header of spaces only", image_part("data:  ;base64,x"), image_expected("image/png", "x"),
       ""},
      {"data URL not base64", image_part("data:image/png,abc"), "",
       "data: URL must be base64-encoded (image/<type>;base64,<payload>)"},
      {"base64 after the comma does not count", image_part("data:image/png,base64"), "",
       "data: URL must be base64-encoded (image/<type>;base64,<payload>)"},
      {"data URL without comma", image_part("data:image/png;base64"), "",
       "malformed data: URL \xE2\x80\x94 missing comma"},
      {"missing comma wins over base64", image_part("data:image/png"), "",
       "malformed data: URL \xE2\x80\x94 missing comma"},
      {"upper-case data prefix", image_part("DATA:image/png;base64,x"), "",
       "image_url must be a data: URL; got: DATA:image/png;base64,x"},
      {"https URL cut at 60 characters", image_part(kLongHttps), "",
       kRemote + "https://example.com/" + repeat("\xC3\xA9", 40)},
      {"short http URL whole", image_part("http://h/i.png"), "", kRemote + "http://h/i.png"},
      {"upper-case https not remote",
       image_part("HTTPS://example.com/a/very/long/path/to/an/image.png"), "",
       "image_url must be a data: URL; got: HTTPS://example.com/a/very/long/path/to/"},
      {"url shorter than five characters", image_part("dat"), "",
       "image_url must be a data: URL; got: dat"},
      {"empty url", image_part(""), "", "image_url must be a data: URL; got: "},
      {"image_url without url", user_with(R"([{"type":"image_url","image_url":{}}])"), "",
       "image_url block missing image_url.url field"},
      {"image_url is a string", user_with(R"([{"type":"image_url","image_url":"data:x"}])"), "",
       "image_url block missing image_url.url field"},
      {"url not a string", user_with(R"([{"type":"image_url","image_url":{"url":1}}])"), "",
       "image_url block missing image_url.url field"},
      {"image_url member missing", user_with(R"([{"type":"image_url"}])"), "",
       "image_url block missing image_url.url field"},

      // Assistant messages.
      {"assistant text", assistant_with(R"(,"content":"sure")"),
       assistant_blocks(R"([{"type":"text","text":"sure"}])"), ""},
      {"assistant without content or calls", assistant_with(""), assistant_blocks("[]"), ""},
      {"assistant empty text", assistant_with(R"(,"content":"","tool_calls":"no")"),
       assistant_blocks("[]"), ""},
      {"assistant parts, non-text passed over",
       assistant_with(
           R"(,"content":[{"type":"refusal","refusal":"r"},{"type":"text","text":"a"},{"type":"text","text":"b"}])"),
       assistant_blocks(R"([{"type":"text","text":"a b"}])"), ""},
      {"tool call with arguments that are not JSON",
       assistant_with(
           R"(,"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{not json"}}])"),
       assistant_blocks(R"([{"type":"tool_use","id":"c1","name":"f","input":{}}])"), ""},
      {"text then tool calls in order",
       assistant_with(
           R"(,"content":"t","tool_calls":[{"id":"a","function":{"name":"f","arguments":" {\"x\":1} "}},{"id":"b","function":{"name":"g","arguments":"[1,2]"}},{"id":"c","function":{"name":"h","arguments":"7"}}])"),
       assistant_blocks(
           R"([{"type":"text","text":"t"},{"type":"tool_use","id":"a","name":"f","input":{"x":1}},{"type":"tool_use","id":"b","name":"g","input":[1,2]},{"type":"tool_use","id":"c","name":"h","input":7}])"),
       ""},
      {"malformed tool call elements",
       assistant_with(
           R"(,"tool_calls":["x",{"id":5,"function":{"name":3,"arguments":{"a":1}}},{"function":"f"},{}])"),
       assistant_blocks(
           R"([{"type":"tool_use","id":"","name":"","input":{}},{"type":"tool_use","id":"","name":"","input":{}},{"type":"tool_use","id":"","name":"","input":{}},{"type":"tool_use","id":"","name":"","input":{}}])"),
       ""},
      {"arguments nested too deep fall back to an empty object",
       assistant_with(R"(,"tool_calls":[{"id":"d","function":{"name":"f","arguments":")" +
                      repeat("[", 300) + repeat("]", 300) + R"("}}])"),
       assistant_blocks(R"([{"type":"tool_use","id":"d","name":"f","input":{}}])"), ""},

      // Tool results.
      {"tool message",
       R"({"messages":[{"role":"tool","tool_call_id":"c1","content":"42"},{"role":"function","content":"43"}]})",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"42"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"","content":"43"}]}]})",
       ""},
      {"tool message with parts array",
       R"({"messages":[{"role":"tool","tool_call_id":9,"content":[{"type":"text","text":"x"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"","content":""}]}]})",
       ""},
      {"equal roles are not merged",
       R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})",
       R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})", ""},

      // Tools.
      {"tool with name only", tools_body(R"([{"type":"function","function":{"name":"f"}}])"),
       R"({"tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}]})",
       ""},
      {"tools keep parameters of any kind",
       tools_body(
           R"([{"function":{"name":"a","description":"d","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}},{"function":{"name":"b","description":1,"parameters":null}}])"),
       R"({"tools":[{"name":"a","description":"d","input_schema":{"type":"object","properties":{"q":{"type":"string"}}}},{"name":"b","description":"","input_schema":null}]})",
       ""},
      {"one tool without function drops all",
       tools_body(R"([{"function":{"name":"a"}},{"type":"function"}])"), "{}", ""},
      {"tool with empty function drops all", tools_body(R"([{"function":{}}])"), "{}", ""},
      {"tool with numeric name drops all", tools_body(R"([{"function":{"name":1}}])"), "{}", ""},
      {"tool that is not an object drops all", tools_body(R"(["f"])"), "{}", ""},
      {"empty tools", tools_body("[]"), "{}", ""},
      {"tools not an array", tools_body(R"({"function":{"name":"f"}})"), "{}", ""},

      // Model, token limit, stream.
      {"model string", limit_body(R"(,"model":"gpt-4o")"), R"({"model":"gpt-4o"})", ""},
      {"empty model kept", limit_body(R"(,"model":"")"), R"({"model":""})", ""},
      {"model not a string", limit_body(R"(,"model":4)"), "{}", ""},
      {"max_tokens", limit_body(R"(,"max_tokens":100,"max_completion_tokens":5)"),
       R"({"max_tokens":100})", ""},
      {"max_tokens null hides max_completion_tokens",
       limit_body(R"(,"max_tokens":null,"max_completion_tokens":50)"), "{}", ""},
      {"max_completion_tokens alone", limit_body(R"(,"max_completion_tokens":50)"),
       R"({"max_tokens":50})", ""},
      {"negative limit", limit_body(R"(,"max_tokens":-1)"), "{}", ""},
      {"fractional limit", limit_body(R"(,"max_tokens":1000.0)"), "{}", ""},
      {"exponent limit", limit_body(R"(,"max_completion_tokens":1e3)"), "{}", ""},
      {"string limit", limit_body(R"(,"max_tokens":"100")"), "{}", ""},
      {"largest limit", limit_body(R"(,"max_tokens":18446744073709551615)"),
       R"({"max_tokens":18446744073709551615})", ""},
      {"limit beyond 64 bits", limit_body(R"(,"max_tokens":18446744073709551616)"), "{}", ""},
      {"zero limit", limit_body(R"(,"max_tokens":0)"), R"({"max_tokens":0})", ""},
      {"stream true", limit_body(R"(,"stream":true)"), R"({"stream":true})", ""},
      {"stream false", limit_body(R"(,"stream":false)"), R"({"stream":false})", ""},
      {"stream as a string", limit_body(R"(,"stream":"true")"), "{}", ""},
      {"other keys ignored",
       limit_body(
           R"(,"temperature":0.2,"tool_choice":"auto","response_format":{"type":"json_object"},"system":"s")"),
       "{}", ""},
  };
}

// Each row is parsed and translated once. An error row must fail with exactly its text. Any other
// row must succeed, and its dump must equal the defaults merged with the row's members.
TEST(OpenAiTranslation, BodiesTranslateOrFailExactly) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Json body = Json::parse(c.body);
    auto got = openai_request_to_create_params(body);
    if (!c.error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, which is when got
      // holds a value. The dereference therefore runs only on a successful translation.
      ASSERT_FALSE(got.has_value()) << dump_json(params_json(got->params));
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    // If the translation fails unexpectedly, the failure message shows its error text.
    ASSERT_TRUE(got.has_value()) << got.error();
    // Both sides are dumped to text, so a mismatch prints the full JSON of each. Key order in the
    // dump comes from the Json object type, not from the order of insertion.
    EXPECT_EQ(dump_json(params_json(got->params)), dump_json(expected_json(c.expected)));
  }
}

// Two translations of one identical body must each carry a well-formed completion id, and the two
// ids must differ. So the id is generated on every call, not derived from the body.
TEST(OpenAiTranslation, CompletionIdIsFreshPerCall) {
  Json body = Json::parse(R"({"messages":[]})");
  auto a = openai_request_to_create_params(body);
  auto b = openai_request_to_create_params(body);
  ASSERT_TRUE(a && b);
  // After the chatcmpl- prefix comes lower-case hex in 8-4-4-4-12 groups. The version nibble is 4
  // and the variant nibble is 8, 9, a or b, which is the layout of a random version 4 UUID.
  const std::regex form(
      "chatcmpl-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a->completion_id, form)) << a->completion_id;
  EXPECT_TRUE(std::regex_match(b->completion_id, form)) << b->completion_id;
  EXPECT_NE(a->completion_id, b->completion_id);
}

// Values built in code (not parsed) can hold shapes a parser never makes:
// numbers of every internal kind, invalid UTF-8. None may throw.
TEST(OpenAiTranslation, OddValuesNeverThrow) {
  // The bodies cover null, an empty object, an empty array and a bare double. They also cover
  // messages that are not objects, invalid UTF-8 in content and in a URL, a signed negative limit,
  // and a tools array holding a null.
  std::vector<Json> bodies = {
      Json(),
      Json::object(),
      Json::array(),
      Json(3.5),
      Json({{"messages", Json::array({Json(), Json::array(), Json(1)})}}),
      Json({{"messages", Json::array({{{"role", "user"}, {"content", "\xFF\xFE"}}})},
            {"max_tokens", int64_t{-5}}}),
      Json({{"messages",
             Json::array(
                 {{{"role", "user"},
                   {"content", Json::array({{{"type", "image_url"},
                                             {"image_url", {{"url", "https://\xFF\x80"}}}}})}}})}}),
      Json({{"messages", Json::array()},
            {"max_tokens", int64_t{7}},
            {"tools", Json::array({Json()})}}),
  };
  for (const Json& body : bodies) {
    // The replace handler substitutes invalid UTF-8 instead of throwing, so building the trace
    // text cannot throw on the \xFF bodies.
    SCOPED_TRACE(body.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Only the absence of exceptions is checked. Whether each odd body translates or fails is left
    // open.
    EXPECT_NO_THROW({ (void)openai_request_to_create_params(body); });
  }
  // This limit is stored as a signed integer rather than parsed from text. It must still be
  // accepted when non-negative, so the signed 7 comes back as the unsigned 7.
  auto signed_limit = openai_request_to_create_params(
      Json({{"messages", Json::array()}, {"max_tokens", int64_t{7}}}));
  ASSERT_TRUE(signed_limit);
  EXPECT_EQ(signed_limit->params.max_tokens, 7u);
}

TEST(OpenAiContentText, TextOfOneMessage) {
  struct Row {
    const char* message;
    std::optional<std::string> text;
  };
  // Content text exists only for string content or a non-empty parts array. A missing, null,
  // object or empty-array content, or a message that is not an object, gives nullopt. Text parts
  // are joined by one space even when empty, so two empty parts give " ".
  const Row rows[] = {
      {R"("just a string")", std::nullopt},
      {R"({"role":"system"})", std::nullopt},
      {R"({"content":""})", std::string()},
      {R"({"content":"x y"})", std::string("x y")},
      {R"({"content":[]})", std::nullopt},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       std::string("a b")},
      {R"({"content":[{"type":"text","text":""},{"type":"text","text":""}]})", std::string(" ")},
      {R"({"content":null})", std::nullopt},
      {R"({"content":{"type":"text","text":"a"}})", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    // Each message is parsed fresh from its row text, and the result is compared as an optional,
    // so nullopt and an empty string are told apart.
    EXPECT_EQ(openai_content_text(Json::parse(r.message)), r.text);
  }
}

TEST(OpenAiContentText, NextTextPartWalksToTheEnd) {
  // The number, the part without text, the part typed "Text" and the trailing null must all be
  // skipped. Only exactly typed text parts that have a text member count.
  Json parts = Json::parse(
      R"([1,{"type":"text","text":"a"},{"type":"text"},{"type":"Text","text":"no"},{"type":"text","text":"b"},null])");
  auto it = parts.cbegin();
  // The iterator is passed by reference and left just after the part whose text was returned, so
  // each call resumes where the last one stopped.
  EXPECT_EQ(next_text_part(it, parts.cend()), "a");
  EXPECT_EQ(next_text_part(it, parts.cend()), "b");
  // After "b", only the null remains. It is skipped, the iterator reaches the end, and nullopt is
  // returned.
  EXPECT_EQ(next_text_part(it, parts.cend()), std::nullopt);
  EXPECT_TRUE(it == parts.cend());
  // A call made already at the end keeps returning nullopt and does not move past the end.
  EXPECT_EQ(next_text_part(it, parts.cend()), std::nullopt);
}

}  // namespace
}  // namespace wm
