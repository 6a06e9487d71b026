// The stream-json runner driving the real claude CLI against the mock
// Messages API: text answers streamed as they come, an upstream 400 and a
// missing login as errors, and a tool call staged through the MCP tool server.
// Each test sets this process's environment (ctest runs each in a process of
// its own).
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon/providers/http_provider_support.hpp"
#include "daemon/pty/stream_json/stream_json.hpp"
#include "daemon/state/cli_seed.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/mock_upstream.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using test::CliEnv;
using test::MockAnswer;
using test::MockMessagesApi;

struct RunOutcome {
  Result<void> result;
  std::vector<StreamEvent> events;

  std::string text() const {
    std::string out;
    for (const auto& e : events)
      if (auto* d = std::get_if<ev::TextDelta>(&e)) out += d->text;
    return out;
  }
  std::size_t deltas() const {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<ev::TextDelta>(e);
    return n;
  }
};

class StreamJsonRealCli : public ::testing::Test {
 protected:
  StreamJsonRealCli() { ::signal(SIGPIPE, SIG_IGN); }

  void prepare(CliEnv& env) { env.apply_to_process(); }

  RunOutcome run_turn(const CliEnv& env, std::string prompt, std::filesystem::path config) {
    StreamJsonInput in;
    in.call_id = "call-e2e";
    in.prompt = std::move(prompt);
    in.working_dir = env.work();
    in.config_path = std::move(config);
    StreamJsonDeps deps;
    deps.find_bin = [](unsigned) -> Task<std::optional<std::filesystem::path>> {
      co_return *test::claude_cli_bin_dir() / "claude";
    };
    auto [sink, stream] = make_stream_pair();
    RunOutcome r{rt_.block_on(run_stream_json(std::move(in), test::emit_to(std::move(sink)),
                                              std::move(deps))),
                 {}};
    r.events = rt_.block_on(test::drain(std::move(stream), 10s));
    return r;
  }

  Runtime rt_{2};
  MockMessagesApi api_{{.event_delay = 20ms}};
};

TEST_F(StreamJsonRealCli, TextAnswerStreamedAndUpstreamFailure) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  prepare(env);
  api_.when_prompt_has("FAIL400", MockAnswer::fail(400, "mock: FAIL400 requested"));

  auto ok = run_turn(env, "What is the answer?", env.write_mcp_config());
  ASSERT_TRUE(ok.result) << ok.result.error();
  EXPECT_EQ(ok.text(), "The answer is 42.");
  EXPECT_EQ(ok.deltas(), 4u);  // as the mock streamed them
  ASSERT_FALSE(ok.events.empty());
  EXPECT_TRUE(std::holds_alternative<ev::MessageStart>(ok.events.front()));
  EXPECT_TRUE(std::holds_alternative<ev::MessageStop>(ok.events.back()));

  auto bad = run_turn(env, "please FAIL400", env.write_mcp_config());
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error(), "daemon_claude_api_error: API Error: 400 mock: FAIL400 requested");
  EXPECT_EQ(bad.text(), "");
  EXPECT_EQ(test::describe(bad.events.back()), "message_stop");
}

TEST_F(StreamJsonRealCli, MissingLoginIsAnError) {
  CliEnv env({.base_url = api_.base_url(), .oauth_token = ""});
  if (!env.ready()) return;
  prepare(env);
  auto r = run_turn(env, "hello", env.write_mcp_config());
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "daemon_claude_not_logged_in: Not logged in · Please run /login");
  EXPECT_EQ(r.text(), "");
  EXPECT_TRUE(api_.calls().empty());
}

// A token only in the daemon's settings logs the CLI in through the
// credentials file that the start-up seed writes.
TEST_F(StreamJsonRealCli, LoginFromTheSeededCredentials) {
  CliEnv env({.base_url = api_.base_url(), .oauth_token = ""});
  if (!env.ready()) return;
  prepare(env);
  env.write_settings(R"({"claudeCodeOauthToken":"sk-ant-oat01-from-settings"})");
  auto seeded = seed_claude_credentials(
      SeedContext{env.home(), env.settings_dir(), [] { return int64_t{1'800'000'000'000}; }});
  ASSERT_TRUE(seeded) << seeded.error();

  auto r = run_turn(env, "What is the answer?", env.write_mcp_config());
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.text(), "The answer is 42.");
  auto seen = api_.server().requests();
  ASSERT_FALSE(seen.empty());
  const std::string* auth = seen.back().header("authorization");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(*auth, "Bearer sk-ant-oat01-from-settings");
}

TEST_F(StreamJsonRealCli, ToolCallIsStagedThroughTheMcpToolServer) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  prepare(env);
  test::MockUpstream daemon;
  daemon.on("POST", "/v1/internal/tool_call", test::MockResponse::json(200, R"({"ok":true})"));
  auto tools = env.tmp() / "tools.json";
  test::write_raw(tools, test::kWeatherToolsJson);
  api_.when_prompt_has("weather",
                       MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, "Tool done."));

  auto r = run_turn(env, "What is the weather in Paris?",
                    env.write_mcp_config(daemon.url(), "sess-e2e", tools));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.text(), "Tool done.");
  ASSERT_TRUE(daemon.wait_for_requests(1, 10s));
  auto staged = parse_json(daemon.requests()[0].body);
  ASSERT_TRUE(staged);
  EXPECT_EQ((*staged)["session_id"], "sess-e2e");
  EXPECT_EQ((*staged)["name"], "get_weather");
  EXPECT_EQ((*staged)["input"], Json({{"city", "Paris"}}));
}

}  // namespace
}  // namespace wm::pty
