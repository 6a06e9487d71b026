// A user who keeps hooks in the CLI's settings (~/.claude/settings.json, key
// "hooks"), through the built daemon and the real claude CLI, both runners,
// whole and streamed, each call followed by the key's next call: what the
// CLI draws for the hooks (a failed Stop hook's many lines, a tool hook's
// reason or error) is no answer text, a Stop hook that sends the model on
// leaves the model's text on both sides of its feedback, a hook that asks
// for a person's consent is refused and the model's turn goes on, and a
// prompt the hook blocks fails the call at once, refused, without reaching
// the model or another provider, or a bridge job.
#include <gtest/gtest.h>
#include <signal.h>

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

// The user's CLI settings file holding `hooks`.
void write_user_hooks(const CliEnv& env, const Json& hooks) {
  std::ofstream(env.home() / ".claude" / "settings.json", std::ios::binary)
      << dump_json(Json{{"skipDangerousModePermissionPrompt", true}, {"hooks", hooks}});
}

MockAnswer shell(const std::string& command, const std::string& then) {
  MockAnswer a =
      MockAnswer::call_builtin("Bash", {{"command", command}, {"description", "Say hi"}}, then);
  a.lead = "Running it.";
  return paced(std::move(a));
}

constexpr const char* kBlocked = "BLOCKME";
constexpr const char* kBlockReason = "No secrets leave this machine";
constexpr const char* kPromptBlocked = "the CLI's prompt hook blocked the prompt";

class HooksThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  HooksThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }
  bool pty() const { return std::string_view(GetParam()) == "pty"; }
  std::string runner() const { return std::string("BW_DAEMON_RUNNER=") + GetParam(); }

  // The model's blocks, as each runner gives them.
  void expect_texts(const CliReply& r, const std::vector<std::string>& blocks) {
    if (pty()) {
      std::string joined;
      for (const auto& b : blocks) joined += (joined.empty() ? "" : "\n\n") + b;
      EXPECT_EQ(r.text(), joined) << r.body;
    } else {
      EXPECT_EQ(r.texts, blocks) << r.body;
    }
  }

  void expect_next_call(unsigned short port, const std::string& key,
                        const std::vector<std::string>& blocks = {"The answer is 42."}) {
    const CliReply next = call_cli(port, cli_ask("NEXTCALL: one more question"), key, false);
    ASSERT_EQ(next.status, 200u) << next.body;
    expect_texts(next, blocks);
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
  const std::string ask_json =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask",)"
      R"("permissionDecisionReason":"A person must approve the shell"}})";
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

// A prompt the user's hook blocks, on a call the cascade may answer with
// another provider: refused at once with the hook's reason (a 400, or the
// stream's error), well before the call's time limit; neither the model nor
// the other provider ever sees it; the key's next call is answered. A bridge
// job's prompt fails with the same words.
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
  const std::string block = only_when(kBlocked, hook_says(kBlockReason, 2));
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
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const std::string key = stream ? "blocked-streamed" : "blocked-whole";
    Json body = cli_ask(std::string(kBlocked) + ": the secret plan");
    body["stream"] = stream;
    // Not pinned to the CLI: the cascade may go on to the next provider.
    RawRequest req{"POST",
                   "/v1/messages",
                   {{"content-type", "application/json"},
                    {"x-wm-session-id", key},
                    {"x-wm-timeout-ms", "120000"},
                    {"Connection", "close"}},
                   dump_json(body)};
    const auto sent = std::chrono::steady_clock::now();
    auto res = raw_http(daemon.port(), req, 150s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(res) << daemon.output();
    EXPECT_LT(took, 60s);
    EXPECT_NE(res->body.find(kPromptBlocked), std::string::npos) << res->body;
    EXPECT_NE(res->body.find(kBlockReason), std::string::npos) << res->body;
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

  EXPECT_EQ(openai.request_count(), 0u);
  for (const auto& call : api_.calls())
    EXPECT_EQ(call.user_text.find(kBlocked), std::string::npos) << call.user_text;
}

INSTANTIATE_TEST_SUITE_P(Runners, HooksThroughRealCli, ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
