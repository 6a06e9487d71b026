// A client's tools reach the real CLI before its prompt does, through the
// daemon's pseudo-terminal runner: on a CLI that is on its first turn, and on
// a warm CLI whose earlier turns had no tools. The model request the CLI sent
// for that prompt names the tool, and the call comes back as a tool_use
// block, never as text.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

// A whole call on `key`, with the weather tool when `tools`.
std::optional<RawResponse> tools_turn(unsigned short port, const std::string& key,
                                      const std::string& text, bool tools) {
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 200},
               {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
  if (tools) body["tools"] = Json::parse(kWeatherToolsJson);
  RawRequest req{"POST",
                 "/v1/messages",
                 {{"content-type", "application/json"},
                  {"x-wm-provider", "claude-cli"},
                  {"x-wm-session-id", key}},
                 dump_json(body)};
  return raw_http(port, std::move(req), 120s);
}

// The first model request the CLI sent for the prompt holding `marker`.
std::optional<MessagesCall> first_request_for(const MockMessagesApi& api,
                                              const std::string& marker) {
  for (auto& call : api.calls())
    if (call.user_text.find(marker) != std::string::npos) return call;
  return std::nullopt;
}

// The reply is the weather call, and the CLI offered the tool with the prompt.
void expect_tool_use(const MockMessagesApi& api, const std::optional<RawResponse>& res,
                     const std::string& marker, DaemonProcess& daemon) {
  ASSERT_TRUE(res) << daemon.output();
  ASSERT_EQ(res->status, 200u) << res->body << "\n" << daemon.output();
  auto reply = parse_json(res->body);
  ASSERT_TRUE(reply.has_value()) << res->body;
  EXPECT_EQ((*reply)["stop_reason"], "tool_use") << marker << ": " << res->body;
  bool called = false;
  for (const auto& block : (*reply)["content"]) {
    if (block["type"] != "tool_use") continue;
    called = true;
    EXPECT_EQ(block["name"], "get_weather");
    EXPECT_EQ(block["input"], Json({{"city", "Paris"}}));
  }
  EXPECT_TRUE(called) << marker << ": " << res->body;
  auto first = first_request_for(api, marker);
  ASSERT_TRUE(first) << marker;
  EXPECT_NE(dump_json(first->body).find("mcp__bw__get_weather"), std::string::npos)
      << marker << ": the CLI's request for the prompt named no tool of the client";
}

TEST(PtyToolsThroughRealCli, ToolsReachAFreshCliAndAWarmOneBeforeThePrompt) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  for (const char* marker : {"FRESHWX", "WARMWX"})
    api.when_prompt_has(marker,
                        MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, "Tool done."));
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  // Right after the start: the key's CLI is on its first turn, its tool
  // server may not even be up yet.
  expect_tool_use(api, tools_turn(daemon.port(), "e2e-fresh", "FRESHWX: weather in Paris?", true),
                  "FRESHWX", daemon);

  for (const char* text : {"Plain question ONE", "Plain question TWO"}) {
    auto plain = tools_turn(daemon.port(), "e2e-warm", text, false);
    ASSERT_TRUE(plain) << daemon.output();
    ASSERT_EQ(plain->status, 200u) << plain->body;
    EXPECT_EQ(reply_text(*plain), "The answer is 42.");
  }
  expect_tool_use(api, tools_turn(daemon.port(), "e2e-warm", "WARMWX: weather in Paris?", true),
                  "WARMWX", daemon);
}

}  // namespace
}  // namespace wm::test
