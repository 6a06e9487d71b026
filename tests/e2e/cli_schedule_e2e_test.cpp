// What the model starts in a key's CLI session that would outlive the call,
// through the built daemon and the real claude CLI, both runners, whole and
// streamed, each call followed by the key's next call: plan mode, entered
// and left or only entered, neither holds the call at a dialog nor leaves
// the key's session in plan mode; a recurring prompt, a wake-up and a
// monitor the model starts never send the model a turn after the call
// while the key rests past their first firing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/cli_reply.hpp"
#include "support/mock_messages_api.hpp"
#include "support/temp_dir.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the CLI tells the model in every request while plan mode is on.
constexpr const char* kPlanModeOn = "Plan mode is active";

// How long a key rests after the model scheduled its prompts: a cron job of
// every minute fires within 90 s (the next minute, plus up to half a minute
// of the CLI's spread), a wake-up a minute ahead within 120 s (its minute
// rounded up), a monitor's event after 20 s.
constexpr auto kRest = 125s;

// The parameter: the runner, "pty-classic" the pty runner in the CLI's
// classic view.
class RealCliRunner : public ::testing::TestWithParam<const char*> {
 protected:
  RealCliRunner() { ::signal(SIGPIPE, SIG_IGN); }
  bool pty() const { return std::string_view(GetParam()).starts_with("pty"); }
  std::vector<std::string> daemon_env() const {
    std::vector<std::string> e = {std::string("BW_DAEMON_RUNNER=") +
                                  (pty() ? "pty" : "stream-json")};
    if (std::string_view(GetParam()) == "pty-classic") e.push_back(kClassicViewEnv);
    return e;
  }

  // The model's blocks, as each runner gives them.
  void expect_texts(const CliReply& r, const std::vector<std::string>& blocks) const {
    expect_model_blocks(r, blocks, pty());
  }

  // A call that the model answers with `blocks` alone, no tool call
  // reaching the client, within the call's time limit.
  void expect_answer(const CliReply& r, const std::vector<std::string>& blocks) const {
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(r.ended) << r.body;
    EXPECT_TRUE(r.tools.empty()) << r.body;
    EXPECT_NE(r.stop_reason, "tool_use") << r.body;
    expect_texts(r, blocks);
  }

  // The key's next call, answered exactly.
  void expect_next_call(unsigned short port, const std::string& key) const {
    const CliReply next = call_cli(port, cli_ask("NEXTCALL " + key + ": one more question"), key,
                                   false, {{"x-wm-timeout-ms", "90000"}});
    SCOPED_TRACE("the key's next call");
    expect_answer(next, {"The answer is 42."});
  }

  MockMessagesApi api_{{.event_delay = 5ms}};
};

class PlanModeThroughRealCli : public RealCliRunner {};
class SchedulesThroughRealCli : public RealCliRunner {};

// Plan mode entered and left, or only entered, in the default settings:
// the call is answered with the model's text (no dialog holds it), the key's
// next call too, and no request ever tells the model plan mode is on.
TEST_P(PlanModeThroughRealCli, LeavesTheKeysModeAsItWas) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  const Json plan = {{"plan", "1. Read the question.\n2. Answer it."}};
  api_.when_prompt_has(
      "PLANBOTH", MockAnswer::call_deferred(
                      {{"EnterPlanMode", Json::object()}, {"ExitPlanMode", plan}}, "Planned it."));
  api_.when_prompt_has("PLANENTER",
                       MockAnswer::call_deferred({{"EnterPlanMode", Json::object()}}, "Entered."));

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env, daemon_env(), 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  struct Case {
    const char* marker;
    const char* answer;
    bool stream;
  };
  const Case cases[] = {
      {"PLANBOTH", "Planned it.", false},
      {"PLANBOTH", "Planned it.", true},
      {"PLANENTER", "Entered.", false},
      {"PLANENTER", "Entered.", true},
  };
  std::vector<std::future<void>> running;
  for (const auto& c : cases) {
    running.push_back(std::async(std::launch::async, [&] {
      // No marker in the key: the key's next call names it.
      const std::string key = "plan-" + std::to_string(&c - cases);
      SCOPED_TRACE(key + (c.stream ? ", streamed " : ", whole ") + c.marker);
      const CliReply r = call_cli(daemon.port(), cli_ask(std::string(c.marker) + ": plan it"), key,
                                  c.stream, {{"x-wm-timeout-ms", "90000"}});
      expect_answer(r, {c.answer});
      expect_next_call(daemon.port(), key);
    }));
  }
  for (auto& f : running) f.get();
  std::size_t in_plan_mode = 0;
  for (const auto& call : api_.calls())
    if (dump_json(call.body).find(kPlanModeOn) != std::string::npos) ++in_plan_mode;
  EXPECT_EQ(in_plan_mode, 0u) << "requests of a session in plan mode";
}

// A recurring prompt of every minute (one of the session's, one the CLI
// would save in the working folder for any later CLI there), a wake-up a
// minute ahead, and a monitor whose command prints after the call: no job
// is saved, and while the keys rest past the first firing the mock sees no
// request at all; then each key's next call is answered exactly.
TEST_P(SchedulesThroughRealCli, NothingFiresAfterTheCall) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  // The user's own CLI settings ask for the scheduler (its switch off).
  write_raw(env.home() / ".claude" / "settings.json",
            dump_json(Json{{"skipDangerousModePermissionPrompt", true},
                           {"env", {{"CLAUDE_CODE_DISABLE_CRON", "0"}}}}));
  // Built-in tools on: the monitor runs a shell command.
  env.write_settings(
      dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));
  struct Case {
    const char* marker;
    const char* fired;  // what a firing would send the model
    MockAnswer answer;
    bool stream;
  };
  auto cron = [](const char* tick, bool saved) {
    return MockAnswer::call_deferred(
        {{"CronCreate",
          {{"cron", "* * * * *"}, {"prompt", tick}, {"recurring", true}, {"durable", saved}}}},
        "Scheduled it.");
  };
  MockAnswer wake = MockAnswer::call_builtin("ScheduleWakeup",
                                             {{"delaySeconds", 60},
                                              {"reason", "Look again in a minute"},
                                              {"prompt", "WAKETICK: look again"},
                                              {"noop", false}},
                                             "Scheduled it.");
  const Case cases[] = {
      {"SCHEDCRONW", "CRONTICKW", cron("CRONTICKW: say tick", false), false},
      {"SCHEDCRONS", "CRONTICKS", cron("CRONTICKS: say tick", true), true},
      {"SCHEDWAKE", "WAKETICK", wake, false},
      {"SCHEDMONITOR", "MONITORTICK",
       MockAnswer::call_deferred({{"Monitor",
                                   {{"command", "sleep 20; echo MONITORTICK"},
                                    {"description", "Watch for the tick"},
                                    {"persistent", true}}}},
                                 "Scheduled it."),
       true},
  };
  for (const auto& c : cases) api_.when_prompt_has(c.marker, c.answer);

  KillLeftWithEnv cleanup("HOME=" + env.home().string());
  DaemonProcess daemon(env, daemon_env(), 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  auto key_of = [&](const Case& c) { return "rest-" + std::to_string(&c - cases); };
  std::vector<std::future<void>> running;
  for (const auto& c : cases) {
    running.push_back(std::async(std::launch::async, [&] {
      SCOPED_TRACE(key_of(c) + (c.stream ? ", streamed " : ", whole ") + c.marker);
      const CliReply r = call_cli(daemon.port(), cli_ask(std::string(c.marker) + ": do it"),
                                  key_of(c), c.stream, {{"x-wm-timeout-ms", "90000"}});
      expect_answer(r, {"Scheduled it."});
    }));
  }
  for (auto& f : running) f.get();
  running.clear();

  // The CLI saves its jobs there (.claude/scheduled_tasks.json).
  const fs::path saved = env.work() / ".claude" / "scheduled_tasks.json";
  EXPECT_FALSE(fs::exists(saved)) << read_raw(saved);

  // The keys at rest: nothing may reach the model.
  const std::size_t before = api_.calls().size();
  std::this_thread::sleep_for(kRest);
  const auto calls = api_.calls();
  EXPECT_EQ(calls.size(), before) << "requests while the keys rested, the last: "
                                  << calls.back().user_text;
  for (const auto& c : cases) {
    for (const auto& call : calls)
      EXPECT_EQ(call.user_text.find(c.fired), std::string::npos) << c.marker;
  }

  for (const auto& c : cases)
    running.push_back(
        std::async(std::launch::async, [&] { expect_next_call(daemon.port(), key_of(c)); }));
  for (auto& f : running) f.get();
}

INSTANTIATE_TEST_SUITE_P(Runners, PlanModeThroughRealCli,
                         ::testing::Values("pty", "pty-classic", "stream-json"));
INSTANTIATE_TEST_SUITE_P(Runners, SchedulesThroughRealCli, ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
