// The built daemon answering /v1/messages through the real claude CLI, both
// runners, against the mock Messages API.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

// The parent pid of `pid` (field 4 of /proc/PID/stat), or -1.
pid_t parent_of(pid_t pid) {
  // Reads the whole stat file; when the process is gone the stream fails, the string stays empty
  // and the ')' search below returns -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 sits in parentheses and may itself hold spaces or ')', so parsing
  // starts after the last ')': for "123 (claude) S 45 ..." the rest yields state "S" and ppid 45.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// One whole /v1/messages call pinned to the CLI, with the raw transcript
// asked for.
std::optional<RawResponse> ask(unsigned short port, const std::string& text,
                               const std::string& session,
                               const std::string& model = "claude-sonnet-4-5") {
  // One user message with a small max_tokens: the answers these tests expect are short.
  Json body = {{"model", model},
               {"max_tokens", 200},
               {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
  // The provider header routes the call to the CLI, the session id is the key whose CLI session
  // the daemon picks, and the transcript header asks for the raw_transcript member that the pty
  // test reads.
  RawRequest req{"POST",
                 "/v1/messages",
                 {{"content-type", "application/json"},
                  {"x-wm-provider", "claude-cli"},
                  {"x-wm-session-id", session},
                  {"x-wm-include-transcript", "1"}},
                 dump_json(body)};
  // Empty when no response comes within 120 s; each caller asserts on it and prints the daemon's
  // output.
  return raw_http(port, std::move(req), 120s);
}

// The parameter is the value given to BW_DAEMON_RUNNER, "pty" or "stream-json".
class DaemonThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  // A write to a socket the daemon already closed must fail with an error rather than end the test
  // process.
  DaemonThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }

  // A prompt that matches no rule is answered "The answer is 42.", as every test below expects.
  MockMessagesApi api_;
};

TEST_P(DaemonThroughRealCli, WholeAnswerIsTheModelsTextAndAnUpstreamFailureIsAnError) {
  CliEnv env({.base_url = api_.base_url()});
  // Without a usable environment the test returns with no checks.
  if (!env.ready()) return;
  env.write_work_settings();
  api_.when_prompt_has("FAIL400", MockAnswer::fail(400, "mock: FAIL400 requested"));
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  // Different session keys keep the failing call away from the successful one's CLI session.
  auto ok = ask(daemon.port(), "What is the answer?", "e2e-session-1");
  ASSERT_TRUE(ok) << daemon.output();
  ASSERT_EQ(ok->status, 200u) << ok->body << "\n" << daemon.output();
  auto reply = parse_json(ok->body);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE((*reply)["content"].is_array());
  ASSERT_FALSE((*reply)["content"].empty()) << ok->body;
  EXPECT_EQ((*reply)["content"][0]["text"], "The answer is 42.") << ok->body;

  auto bad = ask(daemon.port(), "please FAIL400 now", "e2e-session-2");
  ASSERT_TRUE(bad) << daemon.output();
  // Only the status is checked: any error status counts, whichever one the daemon maps the
  // upstream 400 to.
  EXPECT_NE(bad->status, 200u) << bad->body;
}

TEST_P(DaemonThroughRealCli, StreamedLongPromptOnOneSessionAndNoCliLeftAfterTheStop) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  // Held in a unique_ptr so the daemon can be stopped and destroyed mid-test while its pid stays
  // known for the child check.
  auto daemon = std::make_unique<DaemonProcess>(
      env, std::vector<std::string>{std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon->started()) << daemon->output();

  // Streamed: the text deltas add up to the mock's answer exactly.
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 200},
               {"stream", true},
               {"messages", Json::array({{{"role", "user"}, {"content", "Stream it"}}})}};
  // Connection: close lets read_to_close end at the end of the stream instead of waiting on a
  // kept-alive socket.
  RawRequest req{"POST",
                 "/v1/messages",
                 {{"content-type", "application/json"},
                  {"x-wm-provider", "claude-cli"},
                  {"x-wm-session-id", "e2e-keep"},
                  {"Connection", "close"}},
                 dump_json(body)};
  RawConnection c(daemon->port(), 120s);
  ASSERT_TRUE(c.connected() && c.send(req.to_text(daemon->port())));
  std::string sse = c.read_to_close();
  // streamed_text joins the text deltas, so a dropped or doubled delta fails the comparison.
  EXPECT_EQ(streamed_text(sse), "The answer is 42.") << sse;
  EXPECT_NE(sse.find("message_stop"), std::string::npos) << sse;

  // A 12 KiB prompt on the same session key.
  std::string prompt(12 * 1024, 'x');
  // Puts a space at positions 80, 161, 242 and so on, splitting the 12288 bytes into words of 80
  // x's.
  for (std::size_t i = 80; i < prompt.size(); i += 81) prompt[i] = ' ';
  prompt += " What is the answer?";
  // The same key as the streamed call, so the long prompt goes to the session that already
  // answered once.
  auto big = ask(daemon->port(), prompt, "e2e-keep");
  ASSERT_TRUE(big) << daemon->output();
  EXPECT_EQ(big->status, 200u) << big->body;
  EXPECT_NE(big->body.find("The answer is 42."), std::string::npos) << big->body;

  // Stopping the daemon leaves none of its CLIs running (other tests may run
  // CLIs of their own meanwhile: only the daemon's children count).
  auto claude = *claude_cli_bin_dir() / "claude";
  auto daemons_clis = [&] {
    std::vector<pid_t> out;
    // Other tests may run the same executable; keeping only processes whose parent is the daemon
    // counts its own CLIs alone.
    for (pid_t p : pids_running(claude))
      if (parent_of(p) == daemon->pid()) out.push_back(p);
    return out;
  };
  // Taken before the stop, so the gone check below knows which pids to watch.
  std::vector<pid_t> ours = daemons_clis();
  // The pseudo-terminal runner keeps CLI sessions warm; the stream-json one
  // has no use for them: its CLIs end after their answers (within their exit
  // wait, 5 s).
  if (std::string(GetParam()) == "pty") {
    EXPECT_FALSE(ours.empty()) << "the daemon keeps warm CLI sessions";
  } else {
    // Polls every 50 ms for up to 10 s, twice the CLIs' 5 s exit wait.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ours.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      ours = daemons_clis();
    }
    EXPECT_TRUE(ours.empty()) << "the stream-json daemon keeps CLI sessions";
  }
  // stop() ends the process and reset() destroys the object before any pid is probed; kill with
  // signal 0 only tests that the pid still exists.
  daemon->stop();
  daemon.reset();
  auto gone = [&] {
    for (pid_t p : ours)
      if (::kill(p, 0) == 0) return false;
    return true;
  };
  // Same 10 s bound: the CLIs may outlive the daemon by a moment while they exit.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone());
}

TEST_P(DaemonThroughRealCli, ClientToolCalledByTheModelComesBackAsToolUse) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  // Any prompt holding "weather" makes the mock call get_weather with Paris as input.
  api_.when_prompt_has("weather",
                       MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, "Tool done."));
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 200},
               {"tools", Json::parse(kWeatherToolsJson)},
               {"messages",
                Json::array({{{"role", "user"}, {"content", "What is the weather in Paris?"}}})}};
  RawRequest req{"POST",
                 "/v1/messages",
                 {{"content-type", "application/json"},
                  {"x-wm-provider", "claude-cli"},
                  {"x-wm-session-id", "e2e-tools"},
                  {"Connection", "close"}},
                 dump_json(body)};
  RawConnection c(daemon.port(), 120s);
  ASSERT_TRUE(c.connected() && c.send(req.to_text(daemon.port())));
  // Reads one whole response; the body is the non-streamed JSON reply.
  auto res = c.read_response();
  ASSERT_TRUE(res) << daemon.output();
  ASSERT_EQ(res->status, 200u) << res->body;
  auto reply = parse_json(res->body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["stop_reason"], "tool_use") << res->body;
  bool found = false;
  // The tool_use block may follow text blocks, so every block is scanned and found records that
  // one was seen.
  for (const auto& block : (*reply)["content"])
    if (block["type"] == "tool_use") {
      found = true;
      EXPECT_EQ(block["name"], "get_weather");
      EXPECT_EQ(block["input"], Json({{"city", "Paris"}}));
    }
  EXPECT_TRUE(found) << res->body;
}

// The calls the mock answered whose latest user turn holds `marker`.
std::vector<MessagesCall> calls_with(const MockMessagesApi& api, const std::string& marker) {
  std::vector<MessagesCall> out;
  for (auto& call : api.calls())
    if (call.user_text.find(marker) != std::string::npos) out.push_back(std::move(call));
  return out;
}

// A pseudo-terminal session keeps its CLI between calls: the CLI's own
// conversation carries the earlier turn, also after a switch of model family,
// and turns go on being read once the conversation no longer fits the
// screen.
TEST(DaemonThroughRealCliPty, OneSessionKeyKeepsOneCliAndSwitchesItsModel) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  // Every call uses the key "e2e-reuse", so all turns should land in one CLI session.
  auto send = [&](const std::string& text, const std::string& model) {
    return ask(daemon.port(), text, "e2e-reuse", model);
  };

  auto first = send("First question ALPHA", "claude-sonnet-4-5");
  ASSERT_TRUE(first) << daemon.output();
  ASSERT_EQ(first->status, 200u) << first->body;
  auto reply = parse_json(first->body);
  ASSERT_TRUE(reply.has_value());
  // The turn as the screen drew it: the echoed prompt, then the answer.
  auto transcript = (*reply)["raw_transcript"].get<std::string>();
  EXPECT_NE(transcript.find("First question ALPHA"), std::string::npos) << transcript;
  // The screen marks the model's answer with a bullet, and the turn must end right after the
  // answer.
  EXPECT_TRUE(transcript.ends_with("● The answer is 42.")) << transcript;

  auto second = send("Second question BETA", "claude-sonnet-4-5");
  ASSERT_TRUE(second) << daemon.output();
  ASSERT_EQ(second->status, 200u) << second->body;
  // Exactly one request carries BETA; its history holding ALPHA shows the same CLI conversation
  // went on.
  auto beta = calls_with(api, "BETA");
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_NE(dump_json(beta[0].body["messages"]).find("ALPHA"), std::string::npos)
      << "the second call went to another CLI: " << dump_json(beta[0].body["messages"]);

  // A switch from the sonnet family to opus on the same key.
  auto third = send("Third question GAMMA", "claude-opus-4-1");
  ASSERT_TRUE(third) << daemon.output();
  ASSERT_EQ(third->status, 200u) << third->body << daemon.output();
  auto gamma = calls_with(api, "GAMMA");
  ASSERT_EQ(gamma.size(), 1u) << third->body;
  // The request after the switch names the new model, and its history still holds ALPHA, so the
  // CLI was kept.
  EXPECT_NE(gamma[0].model.find("opus"), std::string::npos) << gamma[0].model;
  EXPECT_NE(dump_json(gamma[0].body["messages"]).find("ALPHA"), std::string::npos)
      << "the model switch replaced the CLI";
  // The first ALPHA request went out under the model the first call asked for.
  auto sonnet = calls_with(api, "ALPHA");
  ASSERT_FALSE(sonnet.empty());
  EXPECT_NE(sonnet[0].model.find("sonnet"), std::string::npos) << sonnet[0].model;

  // Long answers fill the screen: later turns push earlier ones out of view
  // and each still reads its own answer.
  for (std::string name : {"LONGA", "LONGB", "LONGC"}) {
    std::string text;
    // Twenty paragraphs separated by blank lines, e.g. "Paragraph 1 of LONGA." to "Paragraph 20 of
    // LONGA.", enough to push earlier turns off the screen.
    for (int i = 1; i <= 20; ++i) {
      if (i > 1) text += "\n\n";
      text += "Paragraph " + std::to_string(i) + " of " + name + ".";
    }
    // Rules may be added while the daemon runs: the mock matches them at request time.
    api.when_prompt_has(name, MockAnswer::say(text));
    auto res = send("Tell me " + name, "claude-opus-4-1");
    ASSERT_TRUE(res) << daemon.output();
    ASSERT_EQ(res->status, 200u) << name << ": " << res->body;
    auto long_reply = parse_json(res->body);
    ASSERT_TRUE(long_reply.has_value());
    const auto answer = (*long_reply)["content"][0]["text"].get<std::string>();
    // Checking both ends shows the answer was read whole, not only the part still on screen.
    EXPECT_TRUE(answer.ends_with("Paragraph 20 of " + name + ".")) << answer;
    EXPECT_TRUE(answer.starts_with("Paragraph 1 of " + name + ".")) << answer;
  }
  // A short turn after the long ones still reads its own answer, not text left from LONGC.
  auto last = send("Last question DELTA", "claude-opus-4-1");
  ASSERT_TRUE(last) << daemon.output();
  ASSERT_EQ(last->status, 200u) << last->body;
  auto last_reply = parse_json(last->body);
  ASSERT_TRUE(last_reply.has_value());
  EXPECT_EQ((*last_reply)["content"][0]["text"], "The answer is 42.") << last->body;
}

// Runs the three fixture tests once for each runner; the pty-only test above needs no parameter.
INSTANTIATE_TEST_SUITE_P(Runners, DaemonThroughRealCli, ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
