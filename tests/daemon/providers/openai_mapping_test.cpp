/*
 * Checks the pure mapping between the daemon's message-request shape and OpenAI chat-completions
 * JSON, in both directions, with no network. next_text_block pulls text out of content arrays.
 * read_create_params turns a request into CreateParams, which to_openai_request renders as a body.
 * openai_model_name maps requested names, and openai_response_to_message with openai_stop_reason
 * turns a whole answer back into a MessageRecord. Most checks are table-driven parameterised
 * suites that hold inputs and expected JSON as literal text, so each case shows its input and
 * output side by side.
 */
#include "daemon/providers/openai_mapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/providers/content_text.hpp"
#include "daemon/providers/request_reader.hpp"

namespace wm {
namespace {

// Records a non-fatal failure instead of aborting, so a typo in one case still lets the rest of
// the test run; a default Json is returned in that case.
Json J(const char* text) {
  auto v = parse_json(text);
  if (!v) ADD_FAILURE() << "bad JSON in test: " << text;
  return v ? *v : Json();
}

// Goes through read_create_params, so every request case uses the same reader as the daemon. A
// rejected request records a failure and falls back to default CreateParams.
CreateParams params_from(const char* text) {
  auto p = read_create_params(J(text));
  if (!p) ADD_FAILURE() << "bad request in test: " << p.error();
  return p ? *p : CreateParams{};
}

// --- text blocks -------------------------------------------------------------

TEST(NextTextBlock, YieldsOnlyWellFormedTextElementsInOrder) {
  // Only objects whose type is exactly the lowercase string text and whose text is a string count.
  // The empty-string element still counts and extra keys do not disqualify one, so the expected
  // result is one, empty, two.
  Json content = J(R"([
    "bare string",
    {"type":"text","text":"one"},
    {"type":"image","text":"not text"},
    {"type":"text"},
    {"type":"text","text":5},
    {"type":"TEXT","text":"case differs"},
    {"text":"no type"},
    null,
    {"type":"text","text":""},
    {"type":"text","text":"two","extra":true}
  ])");
  std::vector<std::string> got;
  // Each call advances the iterator in place. After the last match it must sit at the end, and a
  // further call on the exhausted range yields nullopt.
  auto it = content.cbegin();
  while (auto t = next_text_block(it, content.cend())) got.push_back(*t);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two"}));
  EXPECT_TRUE(it == content.cend());
  EXPECT_EQ(next_text_block(it, content.cend()), std::nullopt);
}

TEST(NextTextBlock, StopsRightAfterTheBlockItReturns) {
  Json content = J(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])");
  auto it = content.cbegin();
  EXPECT_EQ(next_text_block(it, content.cend()), "a");
  // The iterator stops just past the returned element rather than at the next text block, so the
  // image element at index 1 is not yet consumed.
  EXPECT_TRUE(it == content.cbegin() + 1);
}

// --- request bodies ----------------------------------------------------------

struct RequestCase {
  // Becomes the gtest parameter name, so it must be a valid identifier and unique within the
  // table.
  const char* name;
  const char* request;
  bool stream;
  const char* body;
};

class OpenAiRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(OpenAiRequest, MapsToChatCompletionsBody) {
  const RequestCase& c = GetParam();
  Json body = to_openai_request(params_from(c.request), c.stream);
  // The comparison is between Json values, so key order and whitespace in the expected text do not
  // matter; the dumped body is printed on a mismatch.
  EXPECT_EQ(body, J(c.body)) << dump_json(body);
}

// Each row gives a request, the stream flag passed to to_openai_request, and the expected body.
// max_tokens defaults to 4096 and a missing model becomes gpt-4o-mini. The stream argument
// overrides the request's own stream field, and include_usage appears only when streaming. System
// text is prepended as a system message. Text blocks are joined by newlines and other blocks
// dropped, while non-string, non-array content passes through. Tools lacking a string name are
// dropped, and a missing or non-string description becomes empty. An empty tool list leaves the
// key out, but a list of only unusable tools gives an empty array.
const RequestCase kRequestCases[] = {
    {"defaults_without_model_or_max_tokens", R"({"messages":[{"role":"user","content":"hi"}]})",
     false,
     R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],
         "model":"gpt-4o-mini","stream":false})"},
    {"streamed_body_asks_for_usage",
     R"({"model":"gpt-4.1","max_tokens":7,"stream":false,"messages":[]})", true,
     R"({"max_tokens":7,"messages":[],"model":"gpt-4.1","stream":true,
         "stream_options":{"include_usage":true}})"},
    {"whole_body_ignores_request_stream_flag", R"({"model":"m","stream":true,"messages":[]})",
     false, R"({"max_tokens":4096,"messages":[],"model":"m","stream":false})"},
    {"system_first_then_text_blocks_joined_by_newline",
     R"({"model":"m","system":"be brief","messages":[{"role":"user","content":[
         {"type":"text","text":"first"},
         {"type":"image","source":{"type":"base64","data":"AAAA"}},
         {"type":"text","text":"second"}]}]})",
     false,
     R"({"max_tokens":4096,"model":"m","stream":false,"messages":[
         {"content":"be brief","role":"system"},
         {"content":"first\nsecond","role":"user"}]})"},
    {"tool_blocks_only_become_empty_text",
     R"({"model":"m","messages":[
         {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}]})",
     false,
     R"({"max_tokens":4096,"model":"m","stream":false,"messages":[
         {"content":"","role":"assistant"},{"content":"","role":"user"}]})"},
    {"non_string_non_array_contents_pass_unchanged",
     R"({"model":"m","messages":[
         {"role":"user","content":null},
         {"role":"user","content":{"k":1}},
         {"role":"user","content":true},
         {"role":"odd-role","content":2.5}]})",
     false,
     R"({"max_tokens":4096,"model":"m","stream":false,"messages":[
         {"content":null,"role":"user"},{"content":{"k":1},"role":"user"},
         {"content":true,"role":"user"},{"content":2.5,"role":"odd-role"}]})"},
    {"tools_mapped_and_bad_ones_left_out",
     R"({"model":"m","messages":[],"tools":[
         {"name":"get","description":"fetch it","input_schema":{"type":"object","properties":{"u":{"type":"string"}}}},
         {"name":"bare"},
         {"name":"odd","description":7},
         {"description":"no name"},
         {"name":3},
         "not an object"]})",
     false,
     R"({"max_tokens":4096,"messages":[],"model":"m","stream":false,"tools":[
         {"type":"function","function":{"name":"get","description":"fetch it",
           "parameters":{"type":"object","properties":{"u":{"type":"string"}}}}},
         {"type":"function","function":{"name":"bare","description":"","parameters":{}}},
         {"type":"function","function":{"name":"odd","description":"","parameters":{}}}]})"},
    {"only_unusable_tools_give_empty_array",
     R"({"model":"m","messages":[],"tools":[{"description":"x"},null]})", false,
     R"({"max_tokens":4096,"messages":[],"model":"m","stream":false,"tools":[]})"},
    {"empty_tool_list_leaves_key_out", R"({"model":"m","messages":[],"tools":[]})", false,
     R"({"max_tokens":4096,"messages":[],"model":"m","stream":false})"},
    {"null_schema_is_kept_as_given",
     R"({"model":"m","messages":[],"tools":[{"name":"n","input_schema":null}]})", false,
     R"({"max_tokens":4096,"messages":[],"model":"m","stream":false,"tools":[
         {"type":"function","function":{"name":"n","description":"","parameters":null}}]})"},
};

// Turns each row's name into the test suffix, giving names such as
// Table/OpenAiRequest.MapsToChatCompletionsBody/defaults_without_model_or_max_tokens.
INSTANTIATE_TEST_SUITE_P(Table, OpenAiRequest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAiRequestBytes, KeysAreWrittenInSortedOrder) {
  Json body =
      to_openai_request(params_from(R"({"model":"m","max_tokens":3,"system":"s","messages":[],
                     "tools":[{"name":"t","input_schema":{"b":1,"a":2}}]})"),
                        true);
  // Compared as bytes, not Json values, so this pins the serialisation itself. Object keys come
  // out sorted at every depth, including inside the tool parameters, where b was given before a.
  EXPECT_EQ(dump_json(body),
            R"({"max_tokens":3,"messages":[{"content":"s","role":"system"}],"model":"m",)"
            R"("stream":true,"stream_options":{"include_usage":true},)"
            R"("tools":[{"function":{"description":"","name":"t","parameters":{"a":2,"b":1}},)"
            R"("type":"function"}]})");
}

// --- model names -------------------------------------------------------------

struct ModelCase {
  // nullopt stands for a request with no model field.
  std::optional<std::string> requested;
  std::string sent;
};

class OpenAiModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(OpenAiModel, MapsName) {
  EXPECT_EQ(openai_model_name(GetParam().requested), GetParam().sent);
}

// No model gives gpt-4o-mini, and names containing one of the recognised family words map to a
// fixed model. The mixed name shows which rule is tried first. Matching is case-sensitive, so the
// uppercase name passes through unchanged, as do unrelated names and the empty string.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAiModel,
    ::testing::Values(ModelCase{std::nullopt, "gpt-4o-mini"},
                      ModelCase{"claude-opus-4-1", "gpt-4o"},
                      ModelCase{"haiku-opus", "gpt-4o"},  // first test that matches wins
                      ModelCase{"claude-haiku-4-5", "gpt-4o-mini"},
                      ModelCase{"claude-sonnet-4-6", "gpt-4o"},
                      ModelCase{"claude-instant", "gpt-4o"}, ModelCase{"my-claude-tune", "gpt-4o"},
                      ModelCase{"CLAUDE-OPUS", "CLAUDE-OPUS"},  // case matters
                      ModelCase{"gpt-4.1-mini", "gpt-4.1-mini"}, ModelCase{"llama3.2", "llama3.2"},
                      ModelCase{"", ""}));

// --- answers -----------------------------------------------------------------

struct ResponseCase {
  const char* name;
  const char* answer;
  std::vector<ContentBlock> content;
  std::string model;
  std::string stop_reason;
  uint64_t input_tokens;
  uint64_t output_tokens;
};

class OpenAiResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(OpenAiResponse, ReadsMessageRecord) {
  const ResponseCase& c = GetParam();
  // 42 is the latency passed in; it must be copied into latency_ms unchanged.
  MessageRecord r = openai_response_to_message(J(c.answer), 42);
  EXPECT_EQ(r.content, c.content);
  EXPECT_EQ(r.model, c.model);
  EXPECT_EQ(r.stop_reason, c.stop_reason);
  EXPECT_EQ(r.input_tokens, c.input_tokens);
  EXPECT_EQ(r.output_tokens, c.output_tokens);
  EXPECT_EQ(r.provider, "openai");
  EXPECT_EQ(r.latency_ms, 42u);
  EXPECT_EQ(r.type, "message");
  EXPECT_EQ(r.role, "assistant");
  EXPECT_EQ(r.transcript, "");
  // The id is msg_ followed by a 36-character UUID. Offset 4 + 14 is the first character of the
  // third group, which holds the UUID version digit.
  ASSERT_EQ(r.id.size(), 4u + 36u) << r.id;
  EXPECT_EQ(r.id.substr(0, 4), "msg_");
  EXPECT_EQ(r.id[4 + 14], '4') << "version-4 UUID expected: " << r.id;
}

// Only the first choice is read, and finish_reason maps through openai_stop_reason. Usage counts
// are taken only when they are non-negative integers, otherwise 0, and a non-string or missing
// model becomes unknown. Empty or null text gives no text block. Every tool_calls element becomes
// a ToolUseBlock, even a malformed one. Arguments that are not a string holding a JSON object
// become an empty object, and a missing id or name becomes an empty string. Input that is not an
// object at all yields only defaults.
const ResponseCase kResponseCases[] = {
    {"plain_text",
     R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,
         "message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],
         "usage":{"prompt_tokens":11,"completion_tokens":3}})",
     {TextBlock{"Hello"}},
     "gpt-4o",
     "end_turn",
     11,
     3},
    {"no_choices_keeps_usage",
     R"({"model":"m","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":0}})",
     {},
     "m",
     "end_turn",
     5,
     0},
    {"null_content_and_bad_arguments",
     R"({"model":"m","choices":[{"message":{"content":null,"tool_calls":[
         {"id":"call_1","type":"function","function":{"name":"get","arguments":"{not json"}}]},
         "finish_reason":"tool_calls"}]})",
     {ToolUseBlock{"call_1", "get", Json::object()}},
     "m",
     "tool_use",
     0,
     0},
    {"text_then_tool_calls_in_order",
     R"({"model":"m","choices":[{"message":{"content":"Let me look.","tool_calls":[
         {"id":"a","function":{"name":"f","arguments":"{\"q\":[1,2]}"}},
         {"function":{"arguments":7}},
         "junk"]},"finish_reason":"function_call"}]})",
     {TextBlock{"Let me look."}, ToolUseBlock{"a", "f", Json{{"q", {1, 2}}}},
      ToolUseBlock{"", "", Json::object()}, ToolUseBlock{"", "", Json::object()}},
     "m",
     "tool_use",
     0,
     0},
    {"empty_text_gives_no_block",
     R"({"choices":[{"message":{"content":""},"finish_reason":"length"}]})",
     {},
     "unknown",
     "max_tokens",
     0,
     0},
    {"content_filter_and_later_choices_ignored",
     R"({"model":"m","choices":[{"message":{"content":"a"},"finish_reason":"content_filter"},
                                {"message":{"content":"b"},"finish_reason":"stop"}]})",
     {TextBlock{"a"}},
     "m",
     "stop_sequence",
     0,
     0},
    {"unknown_finish_reason_and_bad_usage",
     R"({"model":5,"choices":[{"message":{"content":"x"},"finish_reason":"weird"}],
         "usage":{"prompt_tokens":-1,"completion_tokens":2.5}})",
     {TextBlock{"x"}},
     "unknown",
     "end_turn",
     0,
     0},
    {"non_object_choice_and_message",
     R"({"choices":["x"],"usage":"none"})",
     {},
     "unknown",
     "end_turn",
     0,
     0},
    {"choice_without_message",
     R"({"choices":[{"finish_reason":null,"message":[1]}]})",
     {},
     "unknown",
     "end_turn",
     0,
     0},
    {"not_an_object_at_all", R"([1,2,3])", {}, "unknown", "end_turn", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, OpenAiResponse, ::testing::ValuesIn(kResponseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ids are generated per call rather than derived from the upstream id, so two conversions of the
// same answer differ and the chatcmpl id never appears.
TEST(OpenAiResponseIds, FreshIdPerAnswer) {
  Json answer = J(R"({"id":"chatcmpl-same","choices":[]})");
  MessageRecord a = openai_response_to_message(answer, 0);
  MessageRecord b = openai_response_to_message(answer, 0);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.find("chatcmpl"), std::string::npos);
}

TEST(OpenAiStopReason, Table) {
  struct Case {
    std::optional<std::string_view> finish;
    std::string_view stop;
  };
  // Matching is exact and case-sensitive. Only these four finish reasons map to something other
  // than end_turn, and both Length and a missing reason fall back to end_turn.
  const Case cases[] = {{"length", "max_tokens"},      {"tool_calls", "tool_use"},
                        {"function_call", "tool_use"}, {"content_filter", "stop_sequence"},
                        {"stop", "end_turn"},          {"Length", "end_turn"},
                        {std::nullopt, "end_turn"}};
  for (const Case& c : cases) {
    EXPECT_EQ(openai_stop_reason(c.finish), c.stop) << (c.finish ? *c.finish : "(none)");
  }
}

}  // namespace
}  // namespace wm
