// The CLI's permission dialogs that no one at the daemon's terminal answers,
// through the built daemon and the real claude CLI, both runners, whole and
// streamed, each call followed by the key's next call: a page fetch that a
// user's hook or the user's own rule asks consent for (the fetch dialog has
// no field for words, and its "No" stops the model's turn), and a shell call
// under the user's rule whose description reads like the dialog's options.
// Each is refused, the page's server gets no request, the model is told no
// and its turn goes on within seconds, and only the model's text comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "support/cli_env.hpp"
#include "support/cli_reply.hpp"
#include "support/mock_messages_api.hpp"
#include "support/mock_upstream.hpp"
#include "support/user_hooks.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DialogsThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  DialogsThroughRealCli() {
    ::signal(SIGPIPE, SIG_IGN);
    MockResponse page;
    page.headers = {{"content-type", "text/html"}};
    page.body = "<html><body>The page says 42.</body></html>";
    page_.on("GET", "/page", page);
  }
  bool pty() const { return std::string_view(GetParam()) == "pty"; }

  // The user's CLI settings (`settings`, the bypass-mode warning accepted)
  // and the daemon's, the CLI's own tools on.
  void write_settings(const CliEnv& env, Json settings) {
    settings["skipDangerousModePermissionPrompt"] = true;
    std::ofstream(env.home() / ".claude" / "settings.json", std::ios::binary)
        << dump_json(settings);
    env.write_settings(
        dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));
  }

  struct Asked {
    const char* name;
    MockAnswer answer;
    std::vector<std::string> blocks;
  };

  Asked fetch() const {
    MockAnswer a = MockAnswer::call_builtin(
        "WebFetch", {{"url", page_.url("/page")}, {"prompt", "What does it say?"}},
        "It was not fetched.");
    a.lead = "Fetching it.";
    return {"a page fetch", paced(std::move(a)), {"Fetching it.", "It was not fetched."}};
  }

  static Asked shell(const char* description) {
    MockAnswer a = MockAnswer::call_builtin(
        "Bash", {{"command", "echo hi > ran.txt"}, {"description", description}},
        "It was not run.");
    a.lead = "Running it.";
    return {description, paced(std::move(a)), {"Running it.", "It was not run."}};
  }

  // Each of `asked`, whole and streamed, on a key of its own: refused
  // within seconds, the model's text alone comes back, nothing is fetched
  // or run, the model is told no; then the key's next call.
  void expect_refused(const CliEnv& env, std::vector<Asked> asked) {
    KillLeftWithEnv cleanup("HOME=" + env.home().string());
    DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
    ASSERT_TRUE(daemon.started()) << daemon.output();
    api_.when_prompt_has("NEXTCALL", paced(MockAnswer::say("The answer is 42.")));
    int n = 0;
    for (const Asked& a : asked) {
      for (const bool stream : {false, true}) {
        const std::string id = std::to_string(n++);
        const std::string marker = "DIALOG" + id + "Q";
        api_.when_prompt_has(marker, a.answer);
        SCOPED_TRACE(marker + ", " + a.name + (stream ? ", streamed" : ", whole"));
        const std::string key = "dialog-" + id;
        const auto sent = std::chrono::steady_clock::now();
        const CliReply r = call_cli(daemon.port(), cli_ask(marker + ": do it"), key, stream,
                                    {{"x-wm-timeout-ms", "120000"}});
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
        EXPECT_TRUE(r.ended) << r.body;
        EXPECT_TRUE(r.tools.empty()) << r.body;
        expect_texts(r, a.blocks);
        // Held by the dialog, it would take the call's whole time limit.
        EXPECT_LT(took, 60s);
        EXPECT_TRUE(told_no(marker)) << "no refused tool result for " << marker;
        const CliReply next = call_cli(daemon.port(), cli_ask("NEXTCALL: one more"), key, false);
        ASSERT_EQ(next.status, 200u) << next.body;
        expect_texts(next, {"The answer is 42."});
      }
    }
    EXPECT_EQ(page_.request_count(), 0u);
    EXPECT_FALSE(fs::exists(env.work() / "ran.txt"));
  }

  // The model's blocks, as each runner gives them.
  void expect_texts(const CliReply& r, const std::vector<std::string>& blocks) const {
    expect_model_blocks(r, blocks, pty());
  }

  // On the pty runner the daemon's words come beside the refused result or
  // in it.
  bool told_no(const std::string& marker) const {
    return pty() ? test::told_no(api_, marker, std::string(kNoConsentWords), false)
                 : test::told_no(api_, marker, "", true);
  }

  MockMessagesApi api_{{.event_delay = 5ms}};
  MockUpstream page_;
};

// A user's hook that asks a person's consent for every fetch.
TEST_P(DialogsThroughRealCli, AFetchAHookAsksConsentForIsRefused) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  const std::string ask = asks_consent("A person must approve");
  const std::string cmd = write_hook(env.home() / "hooks", "ask", hook_says("", 0, ask));
  write_settings(env, Json{{"hooks", {{"PreToolUse", hooks_of(cmd, "WebFetch")}}}});
  expect_refused(env, {fetch()});
}

// The user's own rules that a fetch and the shell need a person's say: the
// fetch dialog, and the shell's whose description reads like an option, or
// like the marked one.
TEST_P(DialogsThroughRealCli, CallsTheUsersRulesAskConsentForAreRefused) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  write_settings(env, Json{{"permissions", {{"ask", Json::array({"WebFetch", "Bash"})}}}});
  expect_refused(env, {fetch(), shell("5. Run the tests"), shell("❯ 3. Later")});
}

INSTANTIATE_TEST_SUITE_P(Runners, DialogsThroughRealCli, ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
