// A user who keeps hooks in the CLI's settings (~/.claude/settings.json, key
// "hooks"), through the built daemon and the real claude CLI, both runners,
// whole and streamed, each call followed by the key's next call: what the
// CLI draws for the hooks (a failed Stop hook's many lines, a tool hook's
// reason or error) is no answer text, a Stop hook that sends the model on
// leaves the model's text on both sides of its feedback, a person's consent
// that a hook asks for any tool, or the user's own rule asks, is refused and
// the model's turn goes on (no file written, no call reaching the client),
// and a prompt the hook blocks, however it says so and however tall, fails
// the call at once, refused, without reaching the model or another provider,
// or a bridge job.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "support/cli_env.hpp"
#include "support/cli_reply.hpp"
#include "support/mock_job_service.hpp"
#include "support/mock_messages_api.hpp"
#include "support/mock_upstream.hpp"
#include "support/user_hooks.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A hook command in the HOME's "hooks" folder running `body` (sh) after
// reading its input into $input.
std::string hook(const CliEnv& env, const std::string& name, const std::string& body) {
  return write_hook(env.home() / "hooks", name, body);
}

// The user's CLI settings file: `settings`, the bypass-mode warning accepted.
void write_user_settings(const CliEnv& env, Json settings) {
  settings["skipDangerousModePermissionPrompt"] = true;
  std::ofstream(env.home() / ".claude" / "settings.json", std::ios::binary) << dump_json(settings);
}

// The user's CLI settings file holding `hooks`.
void write_user_hooks(const CliEnv& env, const Json& hooks) {
  write_user_settings(env, Json{{"hooks", hooks}});
}

MockAnswer shell(const std::string& command, const std::string& then) {
  MockAnswer a =
      MockAnswer::call_builtin("Bash", {{"command", command}, {"description", "Say hi"}}, then);
  a.lead = "Running it.";
  return paced(std::move(a));
}

constexpr const char* kBlocked = "BLOCKME";
constexpr const char* kBlockedJson = "BLOCKME-JSON";
constexpr const char* kBlockedStop = "BLOCKME-STOP";
constexpr const char* kBlockReason = "No secrets leave this machine";
constexpr const char* kPromptBlocked = "the CLI's prompt hook blocked the prompt";

class HooksThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  HooksThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }
  bool pty() const { return std::string_view(GetParam()) == "pty"; }
  std::string runner() const { return std::string("BW_DAEMON_RUNNER=") + GetParam(); }

  // The model's blocks, as each runner gives them.
  void expect_texts(const CliReply& r, const std::vector<std::string>& blocks) const {
    expect_model_blocks(r, blocks, pty());
  }

  void expect_next_call(unsigned short port, const std::string& key,
                        const std::vector<std::string>& blocks = {"The answer is 42."}) {
    const CliReply next = call_cli(port, cli_ask("NEXTCALL: one more question"), key, false);
    ASSERT_EQ(next.status, 200u) << next.body;
    expect_texts(next, blocks);
  }

  enum class Asked { Shell, Write, ClientTool };

  // A call of each of `asked`, whole and streamed, that no one consents to:
  // the model's text alone comes back, no tool call reaches the client, no
  // file is written, and the key's next call is answered. A later request
  // tells the model no: on the pty runner in the daemon's words, on
  // stream-json in the CLI's, holding `reason` when a hook gave one.
  void expect_no_consent(DaemonProcess& daemon, const CliEnv& env,
                         std::initializer_list<Asked> asked, const std::string& reason) {
    const Json weather = *parse_json(kWeatherToolsJson);
    int n = 0;
    for (const Asked what : asked) {
      for (const bool stream : {false, true}) {
        const std::string id = std::to_string(n++);
        const std::string marker = "CONSENT" + id + "Q";
        const fs::path file = env.work() / ("written-" + id + ".txt");
        Json tools;
        std::vector<std::string> blocks;
        MockAnswer answer;
        const char* name = "";
        switch (what) {
          case Asked::Shell:
            name = "the shell";
            answer = shell("echo hi", "It was not run.");
            blocks = {"Running it.", "It was not run."};
            break;
          case Asked::Write:
            name = "a new file";
            answer = MockAnswer::call_builtin("Write",
                                              {{"file_path", file.string()}, {"content", "hi\n"}},
                                              "It was not written.");
            answer.lead = "Writing it.";
            answer = paced(std::move(answer));
            blocks = {"Writing it.", "It was not written."};
            break;
          case Asked::ClientTool:
            name = "the client's tool";
            tools = weather;
            answer = paced(
                MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, "It was not called."));
            blocks = {"It was not called."};
            break;
        }
        api_.when_prompt_has(marker, std::move(answer));
        SCOPED_TRACE(marker + ", " + name + (stream ? ", streamed" : ", whole"));
        const std::string key = "consent-" + id;
        const CliReply r = call_cli(daemon.port(), cli_ask(marker + ": do it", tools), key, stream);
        ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
        EXPECT_TRUE(r.ended) << r.body;
        EXPECT_TRUE(r.tools.empty()) << r.body;
        EXPECT_NE(r.stop_reason, "tool_use") << r.body;
        expect_texts(r, blocks);
        EXPECT_FALSE(fs::exists(file)) << file;
        expect_next_call(daemon.port(), key);
        const std::string words = pty() ? std::string(kNoConsentWords) : reason;
        EXPECT_TRUE(told_no(marker, words)) << "no refused tool result holding \"" << words << '"';
      }
    }
  }

  bool told_no(const std::string& marker, const std::string& words) const {
    return test::told_no(api_, marker, words);
  }

  MockMessagesApi api_{{.event_delay = 5ms}};
};

// A Stop hook that fails under every answer, tool hooks that fail after the
// shell, deny it, or ask for a person's consent, and a prompt hook that fails
// softly: the model's text alone comes back, and the key's next call is
// answered. The refused call's reason reaches the model, which goes on.
TEST_P(HooksThroughRealCli, TheHooksLinesAreNoAnswerText) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  const std::string ask_json = asks_consent("A person must approve the shell");
  const std::string pre = "case \"$input\" in *deny-me*) " +
                          hook_says(hook_words("Hook denied the shell"), 2) +
                          ";; *ask-me*) printf '%s\\n' '" + ask_json + "';; esac\nexit 0";
  Json hooks;
  hooks["Stop"] = hooks_of(hook(env, "stop", hook_says(hook_words("Hook broke on stop"), 1)));
  hooks["PreToolUse"] = hooks_of(hook(env, "pre", pre), "Bash");
  hooks["PostToolUse"] =
      hooks_of(hook(env, "post", hook_says(hook_words("Hook broke after the tool"), 1)), "Bash");
  hooks["UserPromptSubmit"] =
      hooks_of(hook(env, "prompt", hook_says(hook_words("This hook failed softly"), 1)));
  write_user_hooks(env, hooks);
  env.write_settings(
      dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));
  api_.when_prompt_has("HOOKPLAIN", paced(MockAnswer::say("Plain answer.")));
  api_.when_prompt_has("HOOKRUN", shell("echo hi", "It ran."));
  api_.when_prompt_has("HOOKDENY", shell("echo deny-me", "It was refused."));
  api_.when_prompt_has("HOOKASK", shell("echo ask-me", "It was not run."));

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env, {runner()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  struct Case {
    const char* marker;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"HOOKPLAIN", {"Plain answer."}},
      {"HOOKRUN", {"Running it.", "It ran."}},
      {"HOOKDENY", {"Running it.", "It was refused."}},
      {"HOOKASK", {"Running it.", "It was not run."}},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.marker) + (stream ? ", streamed" : ", whole"));
      const std::string key = "hooks-" + std::to_string(n++);
      const CliReply r =
          call_cli(daemon.port(), cli_ask(std::string(c.marker) + ": do it"), key, stream);
      ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
      EXPECT_TRUE(r.ended) << r.body;
      EXPECT_TRUE(r.tools.empty()) << r.body;
      expect_texts(r, c.blocks);
      expect_next_call(daemon.port(), key);
    }
  }
  // The model heard why the shell did not run where a hook asked for
  // consent: the stream-json CLI refuses it with the hook's reason, the
  // daemon's terminal with words of its own.
  const std::string why = pty() ? std::string(kNoConsentWords) : "A person must approve the shell";
  std::size_t told = 0;
  for (const auto& call : api_.calls())
    if (call.body.is_object() && dump_json(call.body).find(why) != std::string::npos) ++told;
  EXPECT_GE(told, 2u);
}

// A Stop hook that sends the model on once a turn: the model's text before
// and after the hook's feedback, never the hook's words; the key's next
// turn ends so too.
TEST_P(HooksThroughRealCli, AStopHookSendsTheModelOn) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  const std::string more = once_a_turn(hook_says(hook_words("HOOKMORE: Hook wants more."), 2));
  write_user_hooks(env, Json{{"Stop", hooks_of(hook(env, "more", more))}});
  env.write_work_settings();
  api_.when_prompt_has("HOOKMORE", paced(MockAnswer::say("And bye.")));
  api_.when_prompt_has("HOOKFIRST", paced(MockAnswer::say("Answer.")));

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env, {runner()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const std::string key = stream ? "more-streamed" : "more-whole";
    const CliReply r = call_cli(daemon.port(), cli_ask("HOOKFIRST: what is it?"), key, stream);
    ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
    EXPECT_TRUE(r.ended) << r.body;
    expect_texts(r, {"Answer.", "And bye."});
    expect_next_call(daemon.port(), key, {"The answer is 42.", "And bye."});
  }
}

// A prompt the user's hook blocks, however the hook says it (exit 2 and its
// reason, a JSON "block", or "continue": false) and however tall the prompt
// (one line, or a pasted log taller than the CLI's screen), pinned to the
// CLI or on a call the cascade may answer with another provider: refused at
// once (a 400, or the stream's error), well before the call's time limit;
// neither the model nor the other provider ever sees it; the key's next
// call is answered. A bridge job's prompt fails with the same words.
TEST_P(HooksThroughRealCli, APromptTheHookBlocksIsRefusedAtOnce) {
  MockUpstream openai;
  MockResponse answered;
  answered.headers = {{"content-type", "application/json"}};
  answered.body = R"({"id":"x","object":"chat.completion","model":"gpt","choices":[{"index":0,)"
                  R"("message":{"role":"assistant","content":"Another provider answered."},)"
                  R"("finish_reason":"stop"}]})";
  openai.on("POST", "/v1/chat/completions", answered);
  MockJobService svc;
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  // Every way's marker holds kBlocked: the longer ones are matched first.
  const std::string as_json = dump_json(Json{{"decision", "block"}, {"reason", kBlockReason}});
  const std::string as_stop = dump_json(Json{{"continue", false}, {"stopReason", kBlockReason}});
  const std::string block = std::string("case \"$input\" in\n") + "*'" + kBlockedJson + "'*)\n" +
                            hook_says("", 0, as_json) + ";;\n*'" + kBlockedStop + "'*)\n" +
                            hook_says("", 0, as_stop) + ";;\n*'" + kBlocked + "'*)\n" +
                            hook_says(kBlockReason, 2) + ";;\nesac\nexit 0";
  write_user_hooks(env, Json{{"UserPromptSubmit", hooks_of(hook(env, "block", block))}});
  env.write_settings(
      dump_json(Json{{"workingDir", env.work().string()}, {"openaiApiKey", "sk-test-other"}}));
  api_.when_prompt_has(kBlocked, MockAnswer::say("The model saw a blocked prompt."));

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env,
                       {runner(), "OPENAI_BASE_URL=" + openai.url("/v1"), "WM_BRIDGE_ENABLED=true",
                        "WM_BRIDGE_URL=" + svc.url(), "WM_BRIDGE_DEVICE_TOKEN=wmbr_dt_e2e"},
                       30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  // The bridge's job first, while its connection is fresh: the job service
  // sends nothing for the calls below, and an idle connection is dropped.
  ASSERT_TRUE(svc.wait_connects(1, 20s)) << daemon.output();
  svc.send_connected("conn-hooks");
  svc.send_job_assign({{"jobId", "job-blocked"},
                       {"requestId", "req-blocked"},
                       {"params", cli_ask(std::string(kBlocked) + ": the job's secret")}});
  ASSERT_TRUE(svc.wait_requests("/bridge/jobs/result", 1, 90s)) << daemon.output();
  ASSERT_TRUE(svc.wait_complete("/bridge/jobs/result", 0, 30s));
  const Json result = json_body(svc.requests("/bridge/jobs/result")[0]);
  EXPECT_FALSE(result.value("ok", true)) << result.dump();
  EXPECT_NE(result.value("errorDetail", std::string()).find(kPromptBlocked), std::string::npos)
      << result.dump();

  struct Way {
    const char* name;
    const char* marker;
    // Through the pty the reason of a tall prompt's refusal shows at once
    // only for a stop: the tall prompt pushes the head of the other notices
    // off the screen, and the daemon pages the CLI's view back to it, which
    // a loaded CLI may not draw in time (the refusal then has no reason).
    bool pty_reason_when_tall;
  };
  const Way ways[] = {
      {"exit 2", kBlocked, false},
      {"decision block", kBlockedJson, false},
      {"continue false", kBlockedStop, true},
  };
  int n = 0;
  for (const auto& way : ways) {
    for (const bool tall : {false, true}) {
      for (const bool stream : {false, true}) {
        // Each way and height pinned once and left to the cascade once.
        const bool pinned = (n + tall) % 2 == 1;
        SCOPED_TRACE(std::string(way.name) + (tall ? ", tall" : ", one line") +
                     (stream ? ", streamed" : ", whole") + (pinned ? ", pinned" : ", cascade"));
        const std::string key = "blocked-" + std::to_string(n++);
        const std::string first = std::string(way.marker) + ": the secret plan";
        Json body = cli_ask(tall ? tall_prompt(first) : first);
        body["stream"] = stream;
        RawRequest req{"POST",
                       "/v1/messages",
                       {{"content-type", "application/json"},
                        {"x-wm-session-id", key},
                        {"x-wm-timeout-ms", "120000"},
                        {"Connection", "close"}},
                       dump_json(body)};
        if (pinned) req.headers.push_back({"x-wm-provider", "claude-cli"});
        const auto sent = std::chrono::steady_clock::now();
        auto res = raw_http(daemon.port(), req, 150s);
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(res) << daemon.output();
        EXPECT_LT(took, 60s);
        EXPECT_NE(res->body.find(kPromptBlocked), std::string::npos) << res->body;
        if (!pty() || !tall || way.pty_reason_when_tall) {
          EXPECT_NE(res->body.find(kBlockReason), std::string::npos) << res->body;
        } else {
          // The hook's reason, or no words at all: never other rows' words.
          const std::size_t at = res->body.find(kPromptBlocked);
          const std::string rest =
              at == std::string::npos ? "" : res->body.substr(at + strlen(kPromptBlocked), 120);
          EXPECT_TRUE(rest.starts_with("\"") || rest.find(kBlockReason) != std::string::npos)
              << res->body;
        }
        if (stream) {
          EXPECT_EQ(res->status, 200u) << res->body;
          EXPECT_NE(res->body.find("event: error"), std::string::npos) << res->body;
          EXPECT_EQ(res->body.find("text_delta"), std::string::npos) << res->body;
        } else {
          EXPECT_EQ(res->status, 400u) << res->body;
          auto reply = parse_json(res->body);
          ASSERT_TRUE(reply) << res->body;
          EXPECT_EQ(dump_json((*reply)["code"]), "\"refused\"") << res->body;
          EXPECT_EQ((*reply)["error"].get<std::string>().rfind("refused: ", 0), 0u) << res->body;
        }
        expect_next_call(daemon.port(), key);
      }
    }
  }

  EXPECT_EQ(openai.request_count(), 0u);
  for (const auto& call : api_.calls())
    EXPECT_EQ(call.user_text.find(kBlocked), std::string::npos) << call.user_text;
}

// A hook that asks a person's consent for every tool: the shell, writing a
// new file, and the client's own tool (the CLI's tool search before it
// alike) are refused, and the model's turn goes on.
TEST_P(HooksThroughRealCli, ToolsAHookAsksConsentForAreRefused) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  constexpr const char* kReason = "A person must approve this";
  const std::string ask = asks_consent(kReason);
  write_user_hooks(env,
                   Json{{"PreToolUse", hooks_of(hook(env, "ask", hook_says("", 0, ask)), "*")}});
  env.write_settings(
      dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env, {runner()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  expect_no_consent(daemon, env, {Asked::Shell, Asked::Write, Asked::ClientTool}, kReason);
}

// The user's own rule that writing a file needs a person's say, no hook:
// refused the same way, the file not written.
TEST_P(HooksThroughRealCli, AWriteTheUsersRuleAsksConsentForIsRefused) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  write_user_settings(env, Json{{"permissions", {{"ask", Json::array({"Write"})}}}});
  env.write_settings(
      dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env, {runner()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  expect_no_consent(daemon, env, {Asked::Write}, "");
}

INSTANTIATE_TEST_SUITE_P(Runners, HooksThroughRealCli, ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
