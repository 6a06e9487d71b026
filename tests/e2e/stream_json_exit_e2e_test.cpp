// The stream-json runner's calls through the built daemon and the real CLI,
// with a user's SessionEnd hook in the CLI's settings that runs long after the
// CLI's result line. The calls do not wait for it: the reply ends while the CLI
// still runs its hook, a call answered inside its time limit is not failed
// while the CLI ends, whole or streamed, the call of the client's tool it
// staged goes out, the key's next call is answered beside a CLI still ending,
// and each CLI is ended once its exit wait runs out.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/sse.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"
#include "support/timed_stream.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A hook that marks that it ran, then takes 30 s: longer than the daemon lets
// a CLI take to end (the CLI's own budget for it raised to a minute). The CLI
// starts it in a process group of its own.
std::string settings_with_session_end_hook() {
  Json hook = {{"type", "command"},
               {"command",
                "touch \"$HOME/session-end-$$\"; i=0; "
                "while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done"},
               {"timeout", 60}};
  return dump_json(
      Json{{"skipDangerousModePermissionPrompt", true},
           {"hooks", {{"SessionEnd", Json::array({{{"hooks", Json::array({hook})}}})}}}});
}

std::size_t hooks_started(const CliEnv& env) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(env.home()))
    n += e.path().filename().string().rfind("session-end-", 0) == 0;
  return n;
}

// What a streamed reply carried.
struct Streamed {
  std::string text;
  std::vector<std::string> tools;  // tool_use names
  std::string call_id;             // daemon_call_id of message_start
  bool error = false;
  bool stopped = false;  // ended with message_stop
};

Streamed read_stream(const std::string& body) {
  Streamed s;
  SseParser parser;
  std::vector<SseEvent> events;
  if (!parser.feed(body, events)) return s;
  for (const auto& e : events) {
    auto d = parse_json(e.data);
    if (!d) continue;
    if (e.event == "message_start") {
      if (const std::string* id = json_string(*d, "daemon_call_id")) s.call_id = *id;
    } else if (e.event == "content_block_delta" && (*d)["delta"]["type"] == "text_delta") {
      s.text += (*d)["delta"]["text"].get<std::string>();
    } else if (e.event == "content_block_start" && (*d)["content_block"]["type"] == "tool_use") {
      s.tools.push_back((*d)["content_block"]["name"]);
    } else if (e.event == "error") {
      s.error = true;
    }
  }
  s.stopped = !events.empty() && events.back().event == "message_stop";
  return s;
}

RawRequest weather_call(const std::string& key, bool stream, std::optional<uint64_t> limit_ms) {
  Json body = {
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 200},
      {"stream", stream},
      {"tools", Json::parse(kWeatherToolsJson)},
      {"messages", Json::array({{{"role", "user"}, {"content", "The weather in Paris?"}}})}};
  RawRequest req = cli_messages_post(body, key);
  if (limit_ms) req.headers.emplace_back("x-wm-timeout-ms", std::to_string(*limit_ms));
  return req;
}

TEST(StreamJsonCliExit, CallsDoNotWaitForTheCliToEnd) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api;
  api.when_prompt_has("weather", MockAnswer::call_tool("get_weather", {{"city", "Paris"}}));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  write_raw(env.home() / ".claude" / "settings.json", settings_with_session_end_hook());
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=stream-json"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  // The hooks outlive their CLIs; nothing is left once the test is over.
  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  const std::string key = "e2e-cli-exit";

  // The reply ends while its CLI is still at its hook.
  auto first = timed_stream(daemon.port(), weather_call(key, true, std::nullopt), 120s);
  const bool cli_running = !daemon_clis(env).empty();
  ASSERT_TRUE(first.complete) << daemon.output();
  EXPECT_TRUE(cli_running) << "the reply waited for the CLI to end";
  const Streamed answer = read_stream(first.body);
  EXPECT_EQ(answer.text, "Tool done.") << first.body;
  EXPECT_EQ(answer.tools, std::vector<std::string>{"get_weather"}) << first.body;
  EXPECT_TRUE(answer.stopped) << first.body;
  // The answer's text comes last, right before the CLI's result line.
  ASSERT_TRUE(first.first_text()) << first.body;

  // A limit some seconds past the moment such a call's answer comes: the
  // CLI's end, held up by its hook, would pass it.
  const auto answered =
      std::chrono::ceil<std::chrono::milliseconds>(*first.first_text() - first.sent);
  const uint64_t limit = static_cast<uint64_t>(std::max(answered + 3s, 2 * answered).count());
  SCOPED_TRACE("limit " + std::to_string(limit) + "ms");

  // Streamed, then whole, on the same key while the CLIs before still end.
  auto streamed = raw_http(daemon.port(), weather_call(key, true, limit), 120s);
  ASSERT_TRUE(streamed) << daemon.output();
  EXPECT_EQ(streamed->status, 200u);
  const Streamed s = read_stream(streamed->body);
  EXPECT_FALSE(s.error) << streamed->body;
  EXPECT_TRUE(s.stopped) << streamed->body;
  EXPECT_EQ(s.text, "Tool done.") << streamed->body;
  EXPECT_EQ(s.tools, std::vector<std::string>{"get_weather"}) << streamed->body;
  auto job = raw_http(daemon.port(), RawRequest{"GET", "/v1/jobs/" + s.call_id, {}, ""});
  ASSERT_TRUE(job);
  auto job_json = parse_json(job->body);
  ASSERT_TRUE(job_json) << job->body;
  EXPECT_EQ((*job_json)["state"], "complete") << job->body;
  EXPECT_TRUE((*job_json)["error"].is_null()) << job->body;

  auto whole = raw_http(daemon.port(), weather_call(key, false, limit), 120s);
  ASSERT_TRUE(whole) << daemon.output();
  ASSERT_EQ(whole->status, 200u) << whole->body;
  auto reply = parse_json(whole->body);
  ASSERT_TRUE(reply) << whole->body;
  EXPECT_EQ((*reply)["stop_reason"], "tool_use") << whole->body;
  EXPECT_EQ(reply_text(*reply), "Tool done.") << whole->body;
  std::vector<std::string> tools;
  for (const auto& block : (*reply)["content"])
    if (block["type"] == "tool_use") tools.push_back(block["name"]);
  EXPECT_EQ(tools, std::vector<std::string>{"get_weather"}) << whole->body;

  // Each CLI ran its hook, and is ended 5 s after its result line, its hook
  // (30 s) or not.
  const auto until = Clock::now() + 20s;
  while ((hooks_started(env) < 3 || !daemon_clis(env).empty()) && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hooks_started(env), 3u);
  EXPECT_TRUE(daemon_clis(env).empty()) << daemon.output();
}

}  // namespace
}  // namespace wm::test
