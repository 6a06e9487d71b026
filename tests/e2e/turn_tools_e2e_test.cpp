// One session key, turns with and without tools, through both runners and
// the real CLI: each turn offers the model exactly its request's tools. A
// turn without tools after turns with tools is answered with text, and none
// of its model requests offers an earlier turn's tool (before, the
// pseudo-terminal's CLI still held the earlier list, and the model's call of
// it came back as a tool_use block).
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "base/json.hpp"
#include "base/sse.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTimeToolJson =
    R"({"name":"get_time","description":"Time in a zone",)"
    R"("input_schema":{"type":"object","properties":{"zone":{"type":"string"}}}})";

struct ToolUse {
  std::string name;
  Json input;
};

// What a call answered: its text, its tool_use blocks, its stop reason.
struct TurnReply {
  std::string text;
  std::vector<ToolUse> tools;
  std::string stop_reason;
};

TurnReply whole_reply(const Json& reply) {
  TurnReply r{reply_text(reply), {}, ""};
  if (const std::string* stop = json_string(reply, "stop_reason")) r.stop_reason = *stop;
  for (const auto& block : reply["content"])
    if (block["type"] == "tool_use") r.tools.push_back({block["name"], block["input"]});
  return r;
}

// The same read off a stream's events: tool_use blocks from their start and
// their input deltas, the stop reason from message_delta. Empty when the
// stream did not end with message_stop.
std::optional<TurnReply> streamed_reply(const std::string& body) {
  SseParser parser;
  std::vector<SseEvent> events;
  if (!parser.feed(body, events) || events.empty() || events.back().event != "message_stop")
    return std::nullopt;
  TurnReply r;
  std::map<int, std::size_t> tool_at_index;
  std::map<int, std::string> inputs;
  for (const auto& e : events) {
    auto data = parse_json(e.data);
    if (!data) return std::nullopt;
    const Json& d = *data;
    if (e.event == "content_block_start" && d["content_block"]["type"] == "tool_use") {
      tool_at_index[d["index"].get<int>()] = r.tools.size();
      r.tools.push_back({d["content_block"]["name"], Json()});
    } else if (e.event == "content_block_delta" && d["delta"]["type"] == "text_delta") {
      r.text += d["delta"]["text"].get<std::string>();
    } else if (e.event == "content_block_delta" && d["delta"]["type"] == "input_json_delta") {
      inputs[d["index"].get<int>()] += d["delta"]["partial_json"].get<std::string>();
    } else if (e.event == "message_delta") {
      r.stop_reason = d["delta"]["stop_reason"];
    }
  }
  for (const auto& [index, at] : tool_at_index) {
    auto input = parse_json(inputs[index]);
    r.tools[at].input = input ? *input : Json("unparsed: " + inputs[index]);
  }
  return r;
}

class TurnToolsThroughRealCli : public ::testing::TestWithParam<const char*> {};

TEST_P(TurnToolsThroughRealCli, EachTurnOffersExactlyItsRequestsTools) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  // A model that asks for the weather whenever it is offered the tool.
  api.when_prompt_has("WEATHER", MockAnswer::call_tool_if_offered(
                                     "get_weather", {{"city", "Paris"}}, "No weather tool here."));
  api.when_prompt_has("TIME", MockAnswer::call_tool("get_time", {{"zone", "UTC"}}));
  api.when_prompt_has("AFTER", MockAnswer::say("The fifth call's own answer."));
  const std::string runner = GetParam();
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=" + runner}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  const Json weather = Json::parse(kWeatherToolsJson)[0];
  const Json time = Json::parse(kTimeToolJson);
  struct Turn {
    std::string text;
    std::vector<Json> tools;
    bool stream;
    std::optional<ToolUse> called;  // nullopt: answered with `said`
    std::set<std::string> offered;  // by the turn's first model request
    std::string said = "";
  };
  const std::vector<Turn> turns = {
      {"WEATHER 1: how is it in Paris?",
       {weather},
       false,
       ToolUse{"get_weather", {{"city", "Paris"}}},
       {"mcp__bw__get_weather"}},
      {"WEATHER 2: how is it in Paris?",
       {weather, time},
       false,
       ToolUse{"get_weather", {{"city", "Paris"}}},
       {"mcp__bw__get_time", "mcp__bw__get_weather"}},
      {"WEATHER 3: how is it in Paris now?", {}, false, std::nullopt, {}, "No weather tool here."},
      {"TIME 4: what time is it?",
       {time},
       true,
       ToolUse{"get_time", {{"zone", "UTC"}}},
       {"mcp__bw__get_time"}},
      {"AFTER 5: anything else?", {}, false, std::nullopt, {}, "The fifth call's own answer."},
  };
  for (const auto& turn : turns) {
    SCOPED_TRACE(runner + ", " + turn.text);
    Json body = {{"model", "claude-sonnet-4-5"},
                 {"max_tokens", 200},
                 {"stream", turn.stream},
                 {"messages", Json::array({{{"role", "user"}, {"content", turn.text}}})}};
    if (!turn.tools.empty()) body["tools"] = turn.tools;
    const std::size_t before = api.calls().size();
    auto res = raw_http(daemon.port(), cli_messages_post(body, "e2e-turn-tools"), 120s);
    ASSERT_TRUE(res) << daemon.output();
    ASSERT_EQ(res->status, 200u) << res->body << "\n" << daemon.output();
    std::optional<TurnReply> reply;
    if (turn.stream) {
      reply = streamed_reply(res->body);
    } else if (auto parsed = parse_json(res->body)) {
      reply = whole_reply(*parsed);
    }
    ASSERT_TRUE(reply) << res->body;

    // The model requests the CLI sent for this turn, as the mock saw them.
    const auto all = api.calls();
    ASSERT_GT(all.size(), before) << daemon.output();
    const std::vector<MessagesCall> calls(all.begin() + before, all.end());
    ASSERT_NE(calls[0].user_text.find(turn.text), std::string::npos) << calls[0].user_text;
    EXPECT_EQ(offered_mcp_tools(calls[0].body), turn.offered);

    if (turn.called) {
      EXPECT_EQ(reply->stop_reason, "tool_use") << res->body;
      ASSERT_EQ(reply->tools.size(), 1u) << res->body;
      EXPECT_EQ(reply->tools[0].name, turn.called->name);
      EXPECT_EQ(reply->tools[0].input, turn.called->input);
      continue;
    }
    EXPECT_EQ(reply->stop_reason, "end_turn") << res->body;
    EXPECT_TRUE(reply->tools.empty()) << res->body;
    EXPECT_EQ(reply->text, turn.said) << res->body;
    for (const auto& call : calls) {
      EXPECT_EQ(offered_mcp_tools(call.body), std::set<std::string>{}) << call.user_text;
      // A CLI run for this turn alone has no earlier turn to name.
      if (runner == "stream-json") {
        EXPECT_EQ(dump_json(call.body).find("mcp__bw__"), std::string::npos) << call.user_text;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, TurnToolsThroughRealCli, ::testing::Values("pty", "stream-json"),
                         [](const auto& info) {
                           return std::string(info.param) == "pty" ? "pty" : "stream_json";
                         });

}  // namespace
}  // namespace wm::test
