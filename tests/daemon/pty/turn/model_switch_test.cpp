#include "daemon/pty/turn/model_switch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "support/scripted_session.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::fixture_screen;
using test::ScriptedScreen;
using test::ScriptedSession;
using test::VirtualClock;

using FakeModel = test::FakeSessionModel;

struct Switched {
  Result<void> result;
  std::vector<std::string> writes;
  std::chrono::milliseconds elapsed;
};

Switched run_switch(FakeModel& model, std::vector<ScriptedScreen> screens,
                    std::optional<std::string> name, bool exited = false) {
  Runtime rt(2);
  VirtualClock clock;
  ScriptedSession session(clock, std::move(screens));
  if (exited) session.set_exited();
  auto result = rt.block_on(ensure_model(session, model, clock, std::move(name)));
  return {result, session.writes(), clock.elapsed()};
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(ModelSwitch, WantedFamily) {
  struct Case {
    const char* name;
    std::optional<std::string> family;
  };
  const Case cases[] = {
      {"claude-opus-4-1", "opus"}, {"Claude-SONNET-4-6", "sonnet"}, {"haiku", "haiku"},
      {"sonnet-vs-opus", "opus"},  {"gpt-4o", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wanted_model_family(c.name), c.family) << c.name;
}

TEST(ModelSwitch, ConfirmedFamilyFromScreens) {
  const std::string switched = fixture_screen("model-switched.txt");
  struct Case {
    const char* name;
    std::string screen;
    std::optional<std::string> family;
  };
  const Case cases[] = {
      {"confirmation line", switched, "opus"},
      // The banner still says Opus: the latest confirmation decides.
      {"confirmation beats the banner",
       replace_all(switched, "Set model to Opus", "Set model to Sonnet"), "sonnet"},
      {"later confirmation wins",
       switched + "\n❯ /model haiku\n  ⎿  Set model to Haiku 5.5 and saved as your default",
       "haiku"},
      {"a declined switch keeps the model",
       switched + "\n❯ /model haiku\n  ⎿  Kept model as Opus 5.5", "opus"},
      {"banner when no switch happened", fixture_screen("idle-env-token.txt"), "sonnet"},
      {"paste session", fixture_screen("long-paste-after-paste.txt"), "sonnet"},
      {"nothing", "hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmed_model_family(c.screen), c.family) << c.name;
  EXPECT_TRUE(screen_asks_switch_model(fixture_screen("dialog-switch-model.txt")));
  EXPECT_FALSE(screen_asks_switch_model(
      replace_all(fixture_screen("dialog-switch-model.txt"), "❯ 1. Yes", "  1. Yes")));
  EXPECT_FALSE(screen_asks_switch_model(switched));
}

TEST(ModelSwitch, NothingToDo) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<std::string> known;
  };
  const Case cases[] = {
      {"no model", std::nullopt, std::nullopt},
      {"another vendor", "gpt-4o", std::nullopt},
      {"same family", "claude-opus-4-1", "opus"},
  };
  for (const auto& c : cases) {
    FakeModel model;
    model.fields = {c.known, 3};
    auto s = run_switch(model, {{.text = fixture_screen("idle-subscription.txt")}}, c.name);
    EXPECT_TRUE(s.result) << c.what;
    EXPECT_TRUE(s.writes.empty()) << c.what;
    EXPECT_EQ(model.fields.banner_timeouts, 3u) << c.what;  // not reset without a switch
  }
}

TEST(ModelSwitch, ConfirmedOnFirstPoll) {
  FakeModel model;  // model unknown: always switch
  model.fields.banner_timeouts = 4;
  auto s = run_switch(model,
                      {{.text = fixture_screen("idle-default-mode.txt"), .on_write = "\r"},
                       {.text = fixture_screen("model-switched.txt")}},
                      "claude-OPUS-4");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.writes, (std::vector<std::string>{"/model opus\r"}));
  EXPECT_EQ(model.fields.model, "opus");
  EXPECT_EQ(model.fields.banner_timeouts, 0u);
  EXPECT_EQ(s.elapsed, 80ms + 50ms);  // the poll, then one read of an unchanged screen
}

TEST(ModelSwitch, SwitchModelDialogIsAnsweredYes) {
  FakeModel model;
  model.fields.model = "opus";
  const std::string confirmed =
      replace_all(replace_all(fixture_screen("model-switched.txt"), "/model opus", "/model haiku"),
                  "Set model to Opus", "Set model to Haiku");
  auto s = run_switch(model,
                      {{.text = fixture_screen("idle-default-mode.txt"), .on_write = "\r"},
                       {.text = fixture_screen("dialog-switch-model.txt"), .on_write = "\r"},
                       {.text = confirmed}},
                      "claude-haiku-4-5");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.writes, (std::vector<std::string>{"/model haiku\r", "\r"}));
  EXPECT_EQ(model.fields.model, "haiku");
  EXPECT_EQ(s.elapsed, 160ms + 50ms);
}

// A busy CLI may state an earlier switch only after that switch's window
// closed: the statement below our command counts then, and nothing is typed
// again (a second command would land on the turn's paste).
TEST(ModelSwitch, LateStatementOfAnEarlierSwitchIsTaken) {
  FakeModel model;
  model.fields = {"sonnet", 2};
  const std::string switched = fixture_screen("model-switched.txt");  // "/model opus", then Opus
  struct Case {
    const char* what;
    std::string screen;
    const char* name;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"stated family wanted", switched, "claude-opus-4-1", {}},
      {"another family wanted", switched, "claude-haiku-4-5", {"/model haiku\r"}},
      {"no command on the screen",
       fixture_screen("idle-default-mode.txt"),
       "claude-opus-4-1",
       {"/model opus\r"}},
  };
  for (const auto& c : cases) {
    FakeModel m = model;
    auto s = run_switch(m, {{.text = c.screen}}, c.name);
    ASSERT_TRUE(s.result) << c.what;
    EXPECT_EQ(s.writes, c.writes) << c.what;
    if (c.writes.empty()) {
      EXPECT_EQ(m.fields.model, "opus") << c.what;
      EXPECT_EQ(m.fields.banner_timeouts, 0u) << c.what;
    }
  }
}

// The banner names the model the CLI started with, whatever it runs now:
// only the CLI's statement below our command confirms the switch.
TEST(ModelSwitch, StaleBannerIsNoConfirmation) {
  FakeModel model;
  model.fields.model = "sonnet";
  const std::string idle = fixture_screen("idle-default-mode.txt");  // banner: Opus
  const std::string typed = replace_all(idle, "❯\u00a0\n", "❯\u00a0/model opus\n");
  ASSERT_NE(typed, idle);
  auto s = run_switch(model,
                      {{.text = idle, .on_write = "\r"},
                       {.text = typed, .after = 400ms},
                       {.text = fixture_screen("model-switched.txt")}},
                      "claude-opus-4-1");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(model.fields.model, "opus");
  EXPECT_GE(s.elapsed, 400ms);  // not while the command was still in the box
}

// After the statement shows, the switch returns only once the screen has
// stopped changing (the turn takes its baseline next), at most for 500 ms.
TEST(ModelSwitch, ReturnsOnceTheScreenIsQuiet) {
  const std::string switched = fixture_screen("model-switched.txt");
  struct Case {
    const char* name;
    std::vector<ScriptedScreen> after_statement;
    std::chrono::milliseconds elapsed;
  };
  const Case cases[] = {
      {"quiet at once", {}, 80ms + 50ms},
      {"redrawn twice more",
       {{.text = switched + "\n", .after = 50ms}, {.text = switched + "\n\n"}},
       80ms + 3 * 50ms},
  };
  for (const auto& c : cases) {
    FakeModel model;
    std::vector<ScriptedScreen> screens{
        {.text = fixture_screen("idle-default-mode.txt"), .on_write = "\r"},
        {.text = switched,
         .after = c.after_statement.empty() ? std::nullopt : std::optional(100ms)}};
    for (auto& s : c.after_statement) screens.push_back(s);
    auto s = run_switch(model, std::move(screens), "claude-opus-4");
    ASSERT_TRUE(s.result) << c.name;
    EXPECT_EQ(s.elapsed, c.elapsed) << c.name;
  }
}

// No statement for Sonnet ever shows, though the CLI echoed the command: a
// loaded CLI may still draw its dialog, so the turn goes on best-effort only
// after 30 s.
TEST(ModelSwitch, UnconfirmedSwitchIsBestEffort) {
  std::string took = fixture_screen("model-switched.txt");
  took.insert(took.find("\n\n\n", took.find("Set model to Opus")) + 1, "\n❯ /model sonnet\n");
  for (uint32_t before : {0u, 4u, std::numeric_limits<uint32_t>::max()}) {
    FakeModel model;
    model.fields = {std::string("opus"), before};
    auto s = run_switch(model, {{.text = took}}, "sonnet");
    ASSERT_TRUE(s.result);
    EXPECT_EQ(s.writes, (std::vector<std::string>{"/model sonnet\r"}));
    EXPECT_EQ(model.fields.model, "opus");  // left as it was
    EXPECT_EQ(model.fields.banner_timeouts,
              before == std::numeric_limits<uint32_t>::max() ? before : before + 1);
    EXPECT_EQ(s.elapsed, 30000ms);  // the last poll starts before 30 s and ends at it
  }
}

TEST(ModelSwitch, Failures) {
  FakeModel no_process;
  no_process.has_process = false;
  auto s = run_switch(no_process, {{}}, "opus");
  EXPECT_EQ(s.result.error(), "ensure_model: pty not started");
  EXPECT_TRUE(s.writes.empty());

  FakeModel exited;
  s = run_switch(exited, {{}}, "opus", /*exited=*/true);
  EXPECT_EQ(s.result.error(), "ensure_model: write failed: pty write failed: Input/output error");

  FakeModel vanishing;
  vanishing.process_for = 1;  // gone after the first look
  s = run_switch(vanishing, {{.text = fixture_screen("idle-default-mode.txt")}}, "haiku");
  EXPECT_EQ(s.result.error(), "ensure_model: pty disappeared mid-settle");
  EXPECT_EQ(s.writes, (std::vector<std::string>{"/model haiku\r"}));
}

}  // namespace
}  // namespace wm
