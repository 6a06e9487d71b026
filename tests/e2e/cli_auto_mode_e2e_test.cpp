// A user whose CLI settings switch its bypass mode off
// ("permissions.disableBypassPermissionsMode"), through the built daemon and
// the real claude CLI, both runners (the pty's CLIs in both views), whole
// and streamed: the CLI starts in its auto mode, whose safety check cannot
// get through to the mock. A shell call that changes a file outside the
// working folder and a call of the client's own tool are refused within
// seconds, never held to the call's limit; the model hears no and its turn
// goes on with its exact text; no tool_use reaches the client; the file is
// not touched. The key's next call asks for the shell again, in the session
// that met the dialogs already: refused the same way, its answer exact.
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

namespace wm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AutoModeThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  AutoModeThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }
  // "pty", "stream-json", or "pty-classic": the pty runner, its CLIs in
  // their classic view.
  bool pty() const { return std::string_view(GetParam()).starts_with("pty"); }
  std::vector<std::string> daemon_env() const {
    if (std::string_view(GetParam()) == "pty-classic")
      return {"BW_DAEMON_RUNNER=pty", kClassicViewEnv};
    return {std::string("BW_DAEMON_RUNNER=") + GetParam()};
  }

  // The model's blocks, as each runner gives them.
  void expect_texts(const CliReply& r, const std::vector<std::string>& blocks) const {
    expect_model_blocks(r, blocks, pty());
  }

  bool told_no(const std::string& marker, const std::string& words) const {
    return test::told_no(api_, marker, words);
  }

  MockMessagesApi api_{{.event_delay = 5ms}};
};

MockAnswer touch(const fs::path& file, const std::string& then) {
  MockAnswer a = MockAnswer::call_builtin(
      "Bash", {{"command", "touch " + file.string()}, {"description", "Touch a file"}}, then);
  a.lead = "Running it.";
  return paced(std::move(a));
}

TEST_P(AutoModeThroughRealCli, CallsTheSafetyCheckCannotClearAreRefusedAndTheTurnGoesOn) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  const Json user = {{"skipDangerousModePermissionPrompt", true},
                     {"permissions", {{"disableBypassPermissionsMode", "disable"}}}};
  std::ofstream(env.home() / ".claude" / "settings.json", std::ios::binary) << dump_json(user);
  env.write_settings(
      dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env, daemon_env(), 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const Json weather = *parse_json(kWeatherToolsJson);
  // Files outside the working folder: auto mode lets the shell change the
  // ones in there without its check.
  const fs::path outside = env.work().parent_path() / "outside";
  fs::create_directories(outside);
  // Far past what a refusal takes, short of the call's own limit.
  const std::vector<std::pair<std::string, std::string>> limit = {{"x-wm-timeout-ms", "150000"}};
  int n = 0;
  for (const bool client_tool : {false, true}) {
    for (const bool stream : {false, true}) {
      const std::string id = std::to_string(n++);
      const std::string marker = "AUTOMODE" + id + "Q";
      const std::string again = "AGAIN" + id + "Q";
      const fs::path file = outside / ("touched-" + id + ".txt");
      const fs::path file_again = outside / ("touched-again-" + id + ".txt");
      std::vector<std::string> blocks;
      if (client_tool) {
        api_.when_prompt_has(marker, paced(MockAnswer::call_tool("get_weather", {{"city", "Paris"}},
                                                                 "It was not called.")));
        blocks = {"It was not called."};
      } else {
        api_.when_prompt_has(marker, touch(file, "It was not run."));
        blocks = {"Running it.", "It was not run."};
      }
      api_.when_prompt_has(again, touch(file_again, "Still not run."));
      SCOPED_TRACE(marker + (client_tool ? ", the client's tool" : ", the shell") +
                   (stream ? ", streamed" : ", whole"));
      const std::string key = "auto-" + id;
      const auto sent = std::chrono::steady_clock::now();
      const CliReply r =
          call_cli(daemon.port(), cli_ask(marker + ": do it", client_tool ? weather : Json()), key,
                   stream, limit);
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 60s);
      ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
      EXPECT_TRUE(r.ended) << r.body;
      EXPECT_TRUE(r.tools.empty()) << r.body;
      EXPECT_NE(r.stop_reason, "tool_use") << r.body;
      expect_texts(r, blocks);
      EXPECT_FALSE(fs::exists(file)) << file;
      EXPECT_TRUE(told_no(marker, pty() ? std::string(kNoConsentWords) : ""))
          << "no refused tool result";

      // The key's next call: the shell again, refused again.
      const CliReply next =
          call_cli(daemon.port(), cli_ask(again + ": once more"), key, false, limit);
      ASSERT_EQ(next.status, 200u) << next.body << daemon.output();
      EXPECT_TRUE(next.tools.empty()) << next.body;
      expect_texts(next, {"Running it.", "Still not run."});
      EXPECT_FALSE(fs::exists(file_again)) << file_again;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, AutoModeThroughRealCli,
                         ::testing::Values("pty", "stream-json", "pty-classic"));

}  // namespace
}  // namespace wm::test
