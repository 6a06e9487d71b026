// The internal answer written back in the OpenAI shape: whole replies, the
// chunk stream and the error bodies, compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "daemon/server/openai_inbound.hpp"

namespace wm {
namespace {

MessageRecord record(std::vector<ContentBlock> content, std::string stop_reason) {
  MessageRecord r;
  r.id = "msg_1";
  r.content = std::move(content);
  r.model = "claude-x";
  r.stop_reason = std::move(stop_reason);
  r.provider = "pty-claude";
  r.input_tokens = 11;
  r.output_tokens = 7;
  return r;
}

ToolUseBlock tool(std::string id, std::string name, Json input) {
  return ToolUseBlock{std::move(id), std::move(name), std::move(input)};
}

// Each row is compared byte for byte with dump_json output, and the expected strings list keys
// alphabetically at every level, so the serializer must emit them in that order. The id and
// created values passed to the call show up unchanged in tail.
TEST(OpenAiCompletionJson, WholeReplyBytes) {
  struct Row {
    const char* name;
    MessageRecord rec;
    std::optional<std::string> request_model;
    std::string expected;
  };
  // With input_tokens 11 and output_tokens 7 from record(), the total is 18. The trailing "}}"
  // closes both usage and the top-level object, so usage must come last among the keys.
  const std::string usage =
      R"("usage":{"completion_tokens":7,"prompt_tokens":11,"total_tokens":18}})";
  // The fragment stops just after the opening quote of finish_reason, so each row's expected
  // string starts with the finish reason word.
  const std::string head = R"({"choices":[{"finish_reason":")";
  const std::string tail = R"(,"created":1700000000,"id":"chatcmpl-1",)";
  // The rows show several mappings. end_turn and stop_sequence become stop, max_tokens becomes
  // length, and tool_use or any tool block becomes tool_calls. Text blocks join with a blank line
  // ("a\n\nb"). Content is null when tool calls exist and no text is non-empty, but it is "" when
  // there are no blocks at all. A request model, even "", replaces the record's model. Tool input
  // becomes a string argument with sorted keys, and Json() becomes "null".
  std::vector<Row> rows = {
      {"text only", record({TextBlock{"hello"}}, "end_turn"), std::nullopt,
       head + R"(stop","index":0,"message":{"content":"hello","role":"assistant"}}])" + tail +
           R"("model":"claude-x","object":"chat.completion",)" + usage},
      {"two texts joined", record({TextBlock{"a"}, TextBlock{"b"}}, "stop_sequence"),
       std::string("gpt-4o"),
       head + R"(stop","index":0,"message":{"content":"a\n\nb","role":"assistant"}}])" + tail +
           R"("model":"gpt-4o","object":"chat.completion",)" + usage},
      {"tool calls only",
       record({tool("toolu_1", "get", Json::parse(R"({"b":[1,2],"a":"x"})")),
               tool("toolu_2", "put", Json::array())},
              "end_turn"),
       std::nullopt,
       head +
           R"(tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"x\",\"b\":[1,2]}","name":"get"},"id":"toolu_1","type":"function"},{"function":{"arguments":"[]","name":"put"},"id":"toolu_2","type":"function"}]}}])" +
           tail + R"("model":"claude-x","object":"chat.completion",)" + usage},
      {"text and a tool call keep the text",
       record({TextBlock{"let me look"}, tool("t", "f", Json::object())}, "tool_use"), std::nullopt,
       head +
           R"(tool_calls","index":0,"message":{"content":"let me look","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"t","type":"function"}]}}])" +
           tail + R"("model":"claude-x","object":"chat.completion",)" + usage},
      {"empty", record({}, "end_turn"), std::string(""),
       head + R"(stop","index":0,"message":{"content":"","role":"assistant"}}])" + tail +
           R"("model":"","object":"chat.completion",)" + usage},
      {"empty texts and a tool call", record({TextBlock{""}, tool("t", "f", Json())}, "end_turn"),
       std::nullopt,
       head +
           R"(tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"f"},"id":"t","type":"function"}]}}])" +
           tail + R"("model":"claude-x","object":"chat.completion",)" + usage},
      {"max_tokens", record({TextBlock{"cut"}}, "max_tokens"), std::nullopt,
       head + R"(length","index":0,"message":{"content":"cut","role":"assistant"}}])" + tail +
           R"("model":"claude-x","object":"chat.completion",)" + usage},
      {"tool_use stop without blocks", record({}, "tool_use"), std::nullopt,
       head + R"(tool_calls","index":0,"message":{"content":"","role":"assistant"}}])" + tail +
           R"("model":"claude-x","object":"chat.completion",)" + usage},
  };
  for (const Row& r : rows) {
    // SCOPED_TRACE labels a failure with the row name, so a byte mismatch can be traced to its
    // case.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(dump_json(openai_completion_json("chatcmpl-1", r.rec, r.request_model, 1700000000)),
              r.expected);
  }
}

// Adding 2 to UINT64_MAX would wrap to 1, so expecting UINT64_MAX shows the usage total clamps
// instead of wrapping. A created value of 0 passes through as given.
TEST(OpenAiCompletionJson, TokenTotalSaturates) {
  MessageRecord r = record({TextBlock{"x"}}, "end_turn");
  r.input_tokens = UINT64_MAX;
  r.output_tokens = 2;
  Json reply = openai_completion_json("chatcmpl-1", r, std::nullopt, 0);
  EXPECT_EQ(reply["usage"]["total_tokens"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(reply["created"].get<uint64_t>(), 0u);
}

// The fixed created value, id "chatcmpl-9" and model "claude-sonnet-4-6" must match the literals
// baked into chunk(), or every stream row fails.
OpenAiStreamState state_for_test() {
  OpenAiStreamState s = new_openai_stream_state("chatcmpl-9", "claude-sonnet-4-6");
  s.created = 1700000001;
  return s;
}

// delta and finish are raw JSON fragments spliced in as they are, so callers pass "null" or
// "\"stop\"" rather than plain words.
std::string chunk(const std::string& delta, const std::string& finish) {
  return R"({"choices":[{"delta":)" + delta + R"(,"finish_reason":)" + finish +
         R"(,"index":0}],"created":1700000001,"id":"chatcmpl-9","model":"claude-sonnet-4-6","object":"chat.completion.chunk"})";
}

// Only events that return a payload leave an entry, so silent events shorten the output. The same
// state is threaded through every event, which lets the role flag and tool indices carry forward.
std::vector<std::string> run(OpenAiStreamState& s, const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const StreamEvent& e : events) {
    if (auto data = openai_chunk_for_event(s, e)) out.push_back(*data);
  }
  return out;
}

// created must fall between two clock readings taken around construction. role_sent starts false,
// so the first chunk that emits anything adds the assistant role.
TEST(OpenAiChunkStream, NewStateStartsEmpty) {
  uint64_t before = unix_time_secs();
  OpenAiStreamState s = new_openai_stream_state("chatcmpl-9", "m");
  EXPECT_EQ(s.id, "chatcmpl-9");
  EXPECT_EQ(s.model, "m");
  EXPECT_GE(s.created, before);
  EXPECT_LE(s.created, unix_time_secs());
  EXPECT_TRUE(s.tool_index_by_block.empty());
  EXPECT_EQ(s.next_tool_index, 0u);
  EXPECT_FALSE(s.role_sent);
}

// Only the first emitting chunk carries role "assistant". MessageDelta gives an empty delta with a
// finish reason, and MessageStop gives "[DONE]". Tool indices count ToolUseStart events from 0
// whatever the block number, so block 3 becomes index 1. A restarted block maps to its newest
// index. Input for a block with no tool start is dropped, even block 0 holding text. An Error
// gives a bare error body and the stream goes on. A finish chunk adds no role.
TEST(OpenAiChunkStream, EventsMapToChunks) {
  struct Row {
    const char* name;
    std::vector<StreamEvent> events;
    std::vector<std::string> expected;
  };
  // A JSON null fragment for chunk() when no finish reason is expected.
  const std::string null = "null";
  std::vector<Row> rows = {
      {"text",
       {ev::MessageStart{"msg_1", "m", "call", 3}, ev::TextBlockStart{0}, ev::TextDelta{"Hel", 0},
        ev::TextDelta{"lo \"x\"\n", 0}, ev::BlockStop{0}, ev::MessageDelta{"end_turn", 4},
        ev::MessageStop{}},
       {chunk(R"({"content":"Hel","role":"assistant"})", null),
        chunk(R"({"content":"lo \"x\"\n"})", null), chunk("{}", R"("stop")"), "[DONE]"}},
      {"text then tool call",
       {ev::TextBlockStart{0}, ev::TextDelta{"ok", 0}, ev::BlockStop{0},
        ev::ToolUseStart{"toolu_a", "lookup", 1}, ev::InputJsonDelta{"{\"q\":", 1},
        ev::InputJsonDelta{"1}", 1}, ev::BlockStop{1}, ev::MessageDelta{"end_turn", 9},
        ev::MessageStop{}},
       {chunk(R"({"content":"ok","role":"assistant"})", null),
        chunk(
            R"({"tool_calls":[{"function":{"arguments":"","name":"lookup"},"id":"toolu_a","index":0,"type":"function"}]})",
            null),
        chunk(R"({"tool_calls":[{"function":{"arguments":"{\"q\":"},"index":0}]})", null),
        chunk(R"({"tool_calls":[{"function":{"arguments":"1}"},"index":0}]})", null),
        chunk("{}", R"("tool_calls")"), "[DONE]"}},
      {"tool start carries the role when first; second tool counts on",
       {ev::ToolUseStart{"a", "f", 0}, ev::ToolUseStart{"b", "g", 3}, ev::InputJsonDelta{"{}", 3}},
       {chunk(
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"","name":"f"},"id":"a","index":0,"type":"function"}]})",
            null),
        chunk(
            R"({"tool_calls":[{"function":{"arguments":"","name":"g"},"id":"b","index":1,"type":"function"}]})",
            null),
        chunk(R"({"tool_calls":[{"function":{"arguments":"{}"},"index":1}]})", null)}},
      {"a restarted block takes the newest tool index",
       {ev::ToolUseStart{"a", "f", 0}, ev::ToolUseStart{"b", "g", 0}, ev::InputJsonDelta{"x", 0}},
       {chunk(
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"","name":"f"},"id":"a","index":0,"type":"function"}]})",
            null),
        chunk(
            R"({"tool_calls":[{"function":{"arguments":"","name":"g"},"id":"b","index":1,"type":"function"}]})",
            null),
        chunk(R"({"tool_calls":[{"function":{"arguments":"x"},"index":1}]})", null)}},
      {"input delta of an unknown block",
       {ev::TextDelta{"a", 0}, ev::InputJsonDelta{"{}", 0}, ev::InputJsonDelta{"{}", 5}},
       {chunk(R"({"content":"a","role":"assistant"})", null)}},
      {"finish first carries no role; stop reasons",
       {ev::MessageDelta{"max_tokens", 1}, ev::MessageDelta{"tool_use", 1},
        ev::MessageDelta{"stop_sequence", 1}, ev::MessageDelta{"", 1}},
       {chunk("{}", R"("length")"), chunk("{}", R"("tool_calls")"), chunk("{}", R"("stop")"),
        chunk("{}", R"("stop")")}},
      {"error item",
       {ev::TextDelta{"part", 0}, ev::Error{"daemon_empty_response", "no answer \"here\""},
        ev::TextDelta{"more", 0}},
       {chunk(R"({"content":"part","role":"assistant"})", null),
        R"({"error":{"code":"daemon_empty_response","message":"no answer \"here\"","type":"daemon_empty_response"}})",
        chunk(R"({"content":"more"})", null)}},
      {"no message stop, no DONE",
       {ev::TextDelta{"x", 0}, ev::MessageDelta{"end_turn", 1}},
       {chunk(R"({"content":"x","role":"assistant"})", null), chunk("{}", R"("stop")")}},
      {"silent items", {ev::MessageStart{}, ev::TextBlockStart{0}, ev::BlockStop{0}}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh state for each row keeps role_sent and tool numbering from leaking between rows.
    OpenAiStreamState s = state_for_test();
    EXPECT_EQ(run(s, r.events), r.expected);
  }
}

// code and type both carry the given kind, and quotes inside the message come back escaped.
TEST(OpenAiErrors, ErrorBodies) {
  EXPECT_EQ(
      dump_json(openai_error_json("bad \"x\"", "invalid_request_error")),
      R"({"error":{"code":"invalid_request_error","message":"bad \"x\"","type":"invalid_request_error"}})");

  struct Row {
    ProviderError error;
    unsigned status;
    std::string body;
  };
  // unavailable maps to 503 service_unavailable, refused to 400 invalid_request_error, and
  // transient to 500 server_error. Each message is prefixed with the error kind and a colon.
  const Row rows[] = {
      {ProviderError::unavailable("no providers configured"), 503,
       R"({"error":{"code":"service_unavailable","message":"unavailable: no providers configured","type":"service_unavailable"}})"},
      {ProviderError::refused("unknown provider: x"), 400,
       R"({"error":{"code":"invalid_request_error","message":"refused: unknown provider: x","type":"invalid_request_error"}})"},
      {ProviderError::transient("timeout"), 500,
       R"({"error":{"code":"server_error","message":"transient: timeout","type":"server_error"}})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    OpenAiErrorReply reply = openai_provider_error(r.error);
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(dump_json(reply.body), r.body);
  }
}

}  // namespace
}  // namespace wm
