// The real claude CLI, run by itself in its stream-json mode, against the
// mock Messages API: the mock's scripted answers come through as the CLI
// prints them, a tool call goes through the daemon's own MCP tool server, and
// an HTTP 400 is reported as an error result. A scripted failure carries the
// API's error type for its status and `x-should-retry: false`, so the CLI
// reports a server error without retrying it. The cases a subscription user
// meets (a spent usage limit, a prompt too long, credit too low, a stream
// that ends early, a refusal) come back as the CLI takes them.
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_http.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::CliEnv;
using test::MockAnswer;
using test::MockMessagesApi;

struct CliRun {
  process::ExitStatus status;
  std::vector<Json> lines;
  std::string err;

  const Json* result() const {
    for (const auto& l : lines) {
      const std::string* type = json_string(l, "type");
      if (type && *type == "result") return &l;
    }
    return nullptr;
  }
  std::string streamed_text() const {
    std::string out;
    for (const auto& l : lines) {
      if (l.value("type", "") != "stream_event") continue;
      const Json& e = l["event"];
      if (e.value("type", "") == "content_block_delta" &&
          e["delta"].value("type", "") == "text_delta")
        out += e["delta"].value("text", "");
    }
    return out;
  }
};

// One prompt through `claude -p` in stream-json mode.
CliRun run_cli(const CliEnv& env, const std::string& prompt,
               std::vector<std::string> extra_args = {}, std::vector<std::string> extra_env = {}) {
  std::string mcp = (env.tmp() / "mcp-config.json").string();
  if (!std::filesystem::exists(mcp)) env.write_mcp_config();
  process::SpawnOptions o;
  o.args = {"-p",
            prompt,
            "--output-format",
            "stream-json",
            "--verbose",
            "--include-partial-messages",
            "--mcp-config",
            mcp,
            "--strict-mcp-config",
            "--permission-mode",
            "bypassPermissions"};
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.env = env.env(extra_env);
  // A bare name would be looked up in this process's PATH, not the child's.
  o.program = (*test::claude_cli_bin_dir() / "claude").string();
  o.cwd = env.work();
  auto out = process::run_capture(o, {.timeout = 90s});
  CliRun run;
  if (!out) {
    ADD_FAILURE() << "claude: " << out.error();
    return run;
  }
  run.status = out->status;
  run.err = out->err;
  std::istringstream in(out->out);
  for (std::string line; std::getline(in, line);) {
    auto j = parse_json(line);
    if (j) run.lines.push_back(std::move(*j));
  }
  return run;
}

class RealCliAgainstMock : public ::testing::Test {
 protected:
  MockMessagesApi api_{{.event_delay = 5ms}};
  CliEnv env_{{.base_url = api_.base_url()}};
};

TEST_F(RealCliAgainstMock, TextAnswerAndUpstreamFailure) {
  if (!env_.ready()) return;
  api_.when_prompt_has("FAIL400", MockAnswer::fail(400, "mock: FAIL400 requested"));

  auto ok = run_cli(env_, "What is the answer?");
  ASSERT_NE(ok.result(), nullptr) << ok.err;
  EXPECT_EQ(ok.status.code, 0) << ok.err;
  EXPECT_EQ(ok.streamed_text(), "The answer is 42.");
  EXPECT_EQ(ok.result()->value("result", ""), "The answer is 42.");
  EXPECT_EQ(ok.result()->value("is_error", true), false);

  auto calls = api_.calls();
  ASSERT_FALSE(calls.empty());
  const auto& main = calls.back();
  EXPECT_TRUE(main.stream);
  EXPECT_NE(main.user_text.find("What is the answer?"), std::string::npos);
  EXPECT_EQ(main.answered, "text");
  EXPECT_GE(main.first_delta, main.received);
  EXPECT_GE(main.finished, main.first_delta);

  auto bad = run_cli(env_, "please FAIL400 now");
  ASSERT_NE(bad.result(), nullptr) << bad.err;
  EXPECT_EQ(bad.result()->value("is_error", false), true);
  EXPECT_NE(bad.result()->value("result", "").find("API Error: 400"), std::string::npos)
      << dump_json(*bad.result());
}

TEST(MockMessagesApiFailure, CarriesTheStatusItsErrorTypeAndNoRetry) {
  struct Case {
    unsigned status;
    const char* type;
  };
  const Case cases[] = {{400, "invalid_request_error"},
                        {401, "authentication_error"},
                        {403, "permission_error"},
                        {404, "not_found_error"},
                        {413, "request_too_large"},
                        {429, "rate_limit_error"},
                        {500, "api_error"},
                        {502, "api_error"},
                        {529, "overloaded_error"}};
  MockMessagesApi api;
  for (const auto& c : cases) {
    const std::string marker = "FAILX" + std::to_string(c.status);
    api.when_prompt_has(marker, MockAnswer::fail(c.status, "mock: " + marker));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string marker = "FAILX" + std::to_string(c.status);
    Json body = {{"model", "claude-sonnet-4-5"},
                 {"stream", true},
                 {"messages", Json::array({{{"role", "user"}, {"content", "Please " + marker}}})}};
    auto res = test::raw_http(api.server().port(), {"POST",
                                                    "/v1/messages?beta=true",
                                                    {{"content-type", "application/json"}},
                                                    dump_json(body)});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const std::string* retry = res->header("x-should-retry");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(*retry, "false");
    auto err = parse_json(res->body);
    ASSERT_TRUE(err) << res->body;
    EXPECT_EQ((*err)["type"], "error");
    EXPECT_EQ((*err)["error"]["type"], c.type);
    EXPECT_EQ((*err)["error"]["message"], "mock: " + marker);
    EXPECT_EQ(api.calls().back().answered, "error");
    EXPECT_NE(api.calls().back().finished, test::MessagesCall::TimePoint{});
  }
}

// A model's pace in characters: the text in pieces of whole code points,
// the first one after the wait.
TEST(MockMessagesApiPieces, StreamsWholeCodePointsAfterTheWait) {
  const std::string text = "ab\u00e9\U0001FAE9cd\U0001F468\u200D\U0001F469e";
  MockMessagesApi api;
  api.when_prompt_has("PIECES", MockAnswer::say_in_pieces(text, 3, 1ms, 300ms));
  Json body = {{"model", "claude-sonnet-4-5"},
               {"stream", true},
               {"messages", Json::array({{{"role", "user"}, {"content", "Please PIECES"}}})}};
  auto res = test::raw_http(
      api.server().port(),
      {"POST", "/v1/messages?beta=true", {{"content-type", "application/json"}}, dump_json(body)});
  ASSERT_TRUE(res);
  std::vector<std::string> pieces;
  std::istringstream lines(res->body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    auto e = parse_json(line.substr(6));
    if (e && (*e)["type"] == "content_block_delta")
      pieces.push_back((*e)["delta"]["text"].get<std::string>());
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab\u00e9", "\U0001FAE9cd",
                                              "\U0001F468\u200D\U0001F469", "e"}));
  const auto call = api.calls().back();
  EXPECT_GE(call.first_delta - call.received, 300ms);
}

// An overloaded API, which the CLI would otherwise retry with back-off.
TEST_F(RealCliAgainstMock, ServerErrorIsReportedWithoutRetrying) {
  if (!env_.ready()) return;
  api_.when_prompt_has("FAIL529", MockAnswer::fail(529, "mock: FAIL529 requested"));

  auto bad = run_cli(env_, "please FAIL529 now");
  ASSERT_NE(bad.result(), nullptr) << bad.err;
  EXPECT_EQ(bad.result()->value("is_error", false), true);
  EXPECT_NE(bad.result()->value("result", "").find("API Error: 529 mock: FAIL529 requested"),
            std::string::npos)
      << dump_json(*bad.result());
  std::size_t asked = 0;
  for (const auto& c : api_.calls()) asked += c.user_text.find("FAIL529") != std::string::npos;
  EXPECT_EQ(asked, 1u);
}

TEST_F(RealCliAgainstMock, ToolCallThroughTheMcpToolServer) {
  if (!env_.ready()) return;
  // The daemon's staging route, standing in for the daemon.
  test::MockUpstream daemon;
  daemon.on("POST", "/v1/internal/tool_call", test::MockResponse::json(200, R"({"ok":true})"));
  auto tools = env_.tmp() / "tools.json";
  test::write_raw(tools, test::kWeatherToolsJson);
  env_.write_mcp_config(daemon.url(), "sess-1", tools);
  api_.when_prompt_has("weather",
                       MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, "Tool done."));

  auto run = run_cli(env_, "What is the weather in Paris?");
  ASSERT_NE(run.result(), nullptr) << run.err;
  ASSERT_TRUE(daemon.wait_for_requests(1, 10s));
  auto staged = parse_json(daemon.requests()[0].body);
  ASSERT_TRUE(staged);
  EXPECT_EQ((*staged)["name"], "get_weather");
  EXPECT_EQ((*staged)["session_id"], "sess-1");
  EXPECT_EQ((*staged)["input"], Json({{"city", "Paris"}}));

  std::vector<std::string> answered;
  for (const auto& c : api_.calls()) answered.push_back(c.answered);
  EXPECT_EQ(answered, (std::vector<std::string>{"tool_search", "tool_use", "text"}));
}

// What a subscription user meets, as the CLI 2.1.328 takes it: the requests
// it sends (a broken stream twice, then once without streaming; a refusal,
// then one request continuing it) and the result it prints.
TEST_F(RealCliAgainstMock, SubscriptionUpstreamCases) {
  if (!env_.ready()) return;
  struct Case {
    const char* marker;
    MockAnswer answer;
    bool is_error;
    const char* result_starts;
    // Each request of the turn: what the mock answered, and whether it was
    // streamed.
    std::vector<std::pair<std::string, bool>> calls;
  };
  const std::vector<Case> cases = {
      {"TOOLONG",
       MockAnswer::fail(400, test::kPromptTooLongMessage),
       true,
       "Prompt is too long · the request is ~212345 tokens (limit 200000)",
       {{"error", true}}},
      {"NOCREDIT",
       MockAnswer::fail(400, test::kCreditTooLowMessage),
       true,
       "Credit balance is too low",
       {{"error", true}}},
      {"BREAKS",
       MockAnswer::stream_breaks("The answer is 42, an"),
       false,
       "The answer is 42.",
       {{"broken", true}, {"broken", true}, {"text", false}}},
      {"REFUSE",
       MockAnswer::refuse("I can't help with that.", "Here is a safer answer."),
       false,
       "Here is a safer answer.",
       {{"refusal", true}, {"text", true}}},
      // Not first: under load, a fresh home's first run has waited past its
      // limit on a usage limit.
      {"LIMIT5H",
       MockAnswer::usage_limit("five_hour"),
       true,
       "You've hit your 5-hour limit · resets ",
       {{"error", true}}},
      {"LIMIT7D",
       MockAnswer::usage_limit("seven_day"),
       true,
       "You've hit your weekly limit · resets ",
       {{"error", true}}},
  };
  for (const auto& c : cases) api_.when_prompt_has(c.marker, c.answer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    const std::size_t before = api_.calls().size();
    auto run = run_cli(env_, std::string("please ") + c.marker);
    ASSERT_NE(run.result(), nullptr) << run.err;
    EXPECT_EQ(run.result()->value("is_error", !c.is_error), c.is_error);
    EXPECT_EQ(run.result()->value("result", "").rfind(c.result_starts, 0), 0u)
        << dump_json(*run.result());
    auto calls = api_.calls();
    std::vector<std::pair<std::string, bool>> seen;
    for (std::size_t i = before; i < calls.size(); ++i)
      seen.emplace_back(calls[i].answered, calls[i].stream);
    EXPECT_EQ(seen, c.calls);
  }
}

}  // namespace
}  // namespace wm
