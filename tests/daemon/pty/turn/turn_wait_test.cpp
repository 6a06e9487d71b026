#include "daemon/pty/turn/turn_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/utf8.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/pty/reading/auto_mode.hpp"
#include "daemon/pty/reading/prompt_echo.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/terminal/screen.hpp"
#include "daemon/pty/turn/input_box.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/staged_tool_calls.hpp"
#include "support/cli_answers.hpp"
#include "support/replay_session.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"
#include "support/user_hooks.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::fixture_screen;
using test::ScriptedScreen;
using test::ScriptedSession;
using test::VirtualClock;
using test::with_call_pens;

const std::string kSession = "session-1";
const std::string kCall = "call-1";

// The input box and bypass-mode footer of the real CLI.
std::string ruler() {
  std::string r;
  for (int i = 0; i < 200; ++i) r += "─";
  return r;
}
std::string idle_box() {
  return ruler() + "\n❯ \n" + ruler() + "\n  ⏵⏵ bypass permissions on (shift+tab to cycle)";
}
std::string busy_box() {
  return ruler() + "\n❯ \n" + ruler() +
         "\n  ⏵⏵ bypass permissions on (shift+tab to cycle) · esc to interrupt";
}
const std::string kBanner =
    "\n ▐▛███▛█   Claude Code v2.1.328\n▝▜██████▀  Opus 5.5 · API Usage Billing\n"
    " ▝▝   ▝▝   /home/dev/worker\n\n⚠ Deny rule MultiEdit matches no tool · check for typos\n\n";

// The screen with its first "The answer is 42." replaced (tells turns apart).
std::string replace_answer(std::string screen, const std::string& with) {
  const std::string answer = "The answer is 42.";
  auto at = screen.find(answer);
  if (at != std::string::npos) screen.replace(at, answer.size(), with);
  return screen;
}

struct Waited {
  Result<std::string> result;
  std::vector<StreamEvent> events;
  std::vector<std::string> writes;
  milliseconds elapsed{};
  JobStatus job;
  std::string screen;      // the session's after the wait
  std::string given_back;  // a paged replay's screen with the prompt back in its box
};

// The prompt of the recorded turns.
const std::string kPrompt = "What is the answer? SLOW";

struct WaitSetup {
  std::string baseline{};
  std::vector<ScriptedScreen> screens{};
  bool has_tools = false;
  std::optional<uint64_t> timeout_ms{};
  std::optional<uint64_t> max_tokens{};
  uint64_t prompt_bytes = 10;
  std::size_t staged_calls = 0;  // staged before the wait starts
  bool with_sender = true;
  TurnWaitTimings timings{};
  std::string prompt = kPrompt;  // as pasted
};

// The wait as a turn runs it: the session's frames followed throughout.
Task<Result<std::string>> followed_wait(pty::SessionIo& session, TurnWaitRequest request,
                                        std::optional<StreamSink> sender, TurnWaitContext context) {
  co_await session.begin_frames();
  const pty::FollowedFrames followed(session);
  auto waited = wait_for_turn(session, std::move(request), std::move(sender), context);
  co_return co_await std::move(waited);
}

// The wait on `session`, whose time runs on `clock`; the writes are left to
// the caller.
Waited wait_on(pty::SessionIo& session, VirtualClock& clock, const WaitSetup& setup) {
  Runtime rt(2);
  JobStatusStore jobs;
  jobs.insert(kCall, "key");
  StagedToolCallStore staged;
  for (std::size_t i = 0; i < setup.staged_calls; ++i) {
    staged.append(kSession, {"toolu_" + std::to_string(i), "get_weather", Json::object()});
  }
  auto [sink, stream] = make_stream_pair();
  std::optional<StreamSink> sender;
  if (setup.with_sender) sender = sink;
  sink = StreamSink();
  TurnWaitRequest request{.timeout_ms = setup.timeout_ms,
                          .max_tokens = setup.max_tokens,
                          .session_id = kSession,
                          .baseline_screen = setup.baseline,
                          .call_id = kCall,
                          .prompt_bytes = setup.prompt_bytes,
                          .has_tools = setup.has_tools,
                          .prompt = setup.prompt};
  TurnWaitContext context{
      .clock = &clock, .jobs = &jobs, .staged = &staged, .timings = setup.timings};
  auto result = rt.block_on(followed_wait(session, std::move(request), std::move(sender), context));
  std::vector<StreamEvent> events;
  for (;;) {
    auto next = rt.block_on(stream.next());
    if (!next) break;
    events.push_back(std::move(*next));
  }
  std::string screen = rt.block_on(session.snapshot());
  return {result, std::move(events), {}, clock.elapsed(), *jobs.get(kCall), std::move(screen), {}};
}

Waited run_wait(WaitSetup setup) {
  VirtualClock clock;
  ScriptedSession session(clock, std::move(setup.screens));
  Waited w = wait_on(session, clock, setup);
  w.writes = session.writes();
  return w;
}

std::vector<std::string> deltas(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* d = std::get_if<ev::TextDelta>(&e)) out.push_back(d->text);
  }
  return out;
}

std::optional<std::string> reason_of(const Waited& w) {
  if (!w.job.diagnostic) return std::nullopt;
  return w.job.diagnostic->turn_complete_reason;
}

// A screen of the older CLI the driver was first written for.
std::string old_cli(const std::string& body, bool busy) {
  return "╭──────────╮\n│ > hi     │\n╰──────────╯\n\n" + body + "\n\n> \n" +
         (busy ? "✻ Thinking… (3s · esc to interrupt)" : "  ? for shortcuts");
}

const std::string kSonnetBanner =
    "\n ▐▛███▛█   Claude Code v2.1.328\n▝▜██████▀  Sonnet 5.5 · API Usage Billing\n"
    " ▝▝   ▝▝   /home/dev/worker\n\n⚠ Deny rule MultiEdit matches no tool · check for typos\n\n";

// Every row of `text` with blanks after it.
std::string with_trailing_blanks(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("   \n") : std::string(1, c);
  return out;
}

// Finished turns `from` to `to`, six rows each.
std::string turns(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += "❯ Question " + std::to_string(i) + "\n\n● Answer " + std::to_string(i) +
           ".\n\n✻ Baked for 1s · done 1:00 PM\n\n";
  }
  return out;
}

// The text from its row `k` on.
std::string rows_from(const std::string& text, std::size_t k) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < k && at != std::string::npos; ++i) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : text.substr(at);
}

TEST(TurnWait, EndsAsTable) {
  const std::string idle = fixture_screen("idle-default-mode.txt");
  const std::string first_done = fixture_screen("turn-done-short.txt");
  const std::string api_error = fixture_screen("turn-api-error.txt");
  const std::string after_error = api_error.substr(0, api_error.find(ruler())) +
                                  "❯ Say something\n\n● All good now.\n\n"
                                  "✻ Baked for 2s · done 1:00 PM\n\n" +
                                  idle_box();
  struct Case {
    const char* name;
    WaitSetup setup;
    std::vector<std::string> deltas;
    std::string text;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"real CLI, first turn",
       {.baseline = idle,
        .screens = {{.text = fixture_screen("turn-busy.txt"), .after = 300ms},
                    {.text = first_done}}},
       {"The answer is 42."},
       "The answer is 42.",
       "cooldown_and_prompt_ready"},
      {"real CLI, second turn leaves the first one out",
       {.baseline = replace_answer(first_done, "The first answer."),
        .screens =
            {{.text = replace_answer(fixture_screen("turn-streaming.txt"), "The first answer."),
              .after = 300ms},
             {.text = replace_answer(fixture_screen("turn-done-second.txt"), "The first answer.")}},
        .prompt = "And again, what is the answer?"},
       {"The answer is 42."},
       "The answer is 42.",
       "cooldown_and_prompt_ready"},
      {"full screen: the new turn pushes the oldest one off the top, counts stay the same",
       {.baseline = turns(1, 7) + idle_box(),
        .screens = {{.text =
                         turns(2, 7) + "❯ Question 8\n\n● Answer 8.\n\n✻ Baking…\n" + busy_box(),
                     .after = 300ms},
                    {.text = turns(2, 8) + idle_box()}},
        .prompt = "Question 8"},
       {"Answer", " 8."},
       "Answer 8.",
       "cooldown_and_prompt_ready"},
      {"full screen whose moved view draws its cut top item blank",
       {.baseline = turns(1, 7) + idle_box(),
        .screens = {{.text = "\n" + rows_from(turns(1, 7), 9) +
                             "❯ Question 8\n\n● Answer 8.\n\n✻ Baking…\n" + busy_box(),
                     .after = 300ms},
                    {.text = "\n" + rows_from(turns(1, 8), 9) + idle_box()}},
        .prompt = "Question 8"},
       {"Answer", " 8."},
       "Answer 8.",
       "cooldown_and_prompt_ready"},
      // A line still being drawn may change (its markup completes): it
      // streams once the CLI has drawn it whole.
      {"older CLI, its line streamed once drawn whole",
       {.baseline = "> \n  ? for shortcuts",
        .screens = {{.text = old_cli("⏺ Hello there, this is", true), .after = 200ms},
                    {.text = old_cli("⏺ Hello there, this is the answer.\n\n✻ Cogitated for 3s",
                                     false)}}},
       {"Hello there, this is the answer."},
       "Hello there, this is the answer.",
       "cooldown_and_prompt_ready"},
      // Two readings that differ at a character sharing its first byte with
      // the one drawn before: what went out ends on a whole character.
      {"a character drawn anew as one that shares its first byte",
       {.baseline = idle,
        .screens = {{.text = kBanner + "❯ " + kPrompt +
                             "\n\n● Voici le café noir et la suite\n\n✻ "
                             "Baking…\n" +
                             busy_box(),
                     .after = 150ms},
                    {.text = kBanner + "❯ " + kPrompt +
                             "\n\n● Voici le cafè noir et la suite\n\n✻ "
                             "Baking…\n" +
                             busy_box(),
                     .after = 200ms},
                    {.text = kBanner + "❯ " + kPrompt +
                             "\n\n● Voici le cafè noir et la suite.\n\n✻ Baked for 2s · done 1:00 "
                             "PM\n\n" +
                             idle_box()}}},
       {"Voici le caf", "è noir et la", " suite."},
       "Voici le cafè noir et la suite.",
       "cooldown_and_prompt_ready"},
      {"after a failed turn its error text is left out",
       {.baseline = api_error,
        .screens = {{.text = api_error + "\n❯ Say something\n✻ Baking…\n" + busy_box(),
                     .after = 300ms},
                    {.text = after_error}},
        .prompt = "Say something"},
       {"All good now."},
       "All good now.",
       "cooldown_and_prompt_ready"},
      {"long paste: the echoed prompt is not the answer",
       {.baseline = fixture_screen("idle-env-token.txt"),
        .screens = {{.text = kBanner + "❯ [Pasted text #1]\n✻ Baking…\n" + busy_box(),
                     .after = 300ms},
                    {.text = fixture_screen("long-paste-done.txt")}},
        .prompt = test::long_paste_prompt()},
       {"The answer is 42."},
       "The answer is 42.",
       "cooldown_and_prompt_ready"},
      {"tool call staged, no text",
       {.baseline = idle,
        .screens = {{.text = with_call_pens(fixture_screen("tool-call-running.txt")),
                     .after = 300ms},
                    {.text = kBanner + "❯ Please USE_MCP_TOOL for Paris.\n\n◍ Calling bw…\n\n" +
                             ruler() + "\n❯ Please"}},
        .has_tools = true,
        .staged_calls = 1,
        .prompt = "Please USE_MCP_TOOL for Paris."},
       {"Calling the tool."},
       "Calling the tool.",
       "staged_tool_only"},
  };
  for (const auto& c : cases) {
    auto w = run_wait(c.setup);
    ASSERT_TRUE(w.result) << c.name << ": " << w.result.error();
    EXPECT_EQ(*w.result, c.text) << c.name;
    EXPECT_EQ(deltas(w.events), c.deltas) << c.name;
    EXPECT_EQ(reason_of(w), c.reason) << c.name;
    if (!c.deltas.empty()) {
      EXPECT_EQ(w.events.front(), StreamEvent(ev::TextBlockStart{0})) << c.name;
      EXPECT_EQ(w.events.back(), StreamEvent(ev::BlockStop{0})) << c.name;
    } else {
      EXPECT_TRUE(w.events.empty()) << c.name;
    }
  }
}

// What a turn reads is what follows its own prompt's echo, however the
// screen's rows line up with the baseline: earlier answers are never its
// own, and a turn that finds no start of its own fails instead of returning
// one of them.
TEST(TurnWait, ReadsOnlyWhatFollowsItsOwnEcho) {
  const std::string dialog = fixture_screen("dialog-switch-model.txt");
  const std::string earlier = kBanner +
                              "❯ First question ALPHA\n\n● The answer is 42.\n\n"
                              "✻ Churned for 15s · done 8:11 AM\n\n❯ Second question BETA\n\n"
                              "● The answer is 42.\n\n✻ Worked for 1s · done 8:11 AM\n\n";
  // The baseline was taken while the CLI's "Switch model?" dialog was open.
  const std::string in_dialog = earlier + dialog.substr(dialog.find("▔"));
  const std::string switched = earlier +
                               "❯ /model opus\n  ⎿  Set model to Opus 5.5 and saved as your "
                               "default for new sessions\n\n";
  const std::string same =
      "❯ What is the answer?\n\n● Old answer.\n\n✻ Baked for 1s · done 1:00 PM\n\n";
  std::string tall_prompt, tall_echo = "❯ short line 0\n";
  for (int i = 0; i < 60; ++i) tall_prompt += "short line " + std::to_string(i) + "\n";
  for (int i = 1; i < 60; ++i) tall_echo += "  short line " + std::to_string(i) + "\n";
  tall_prompt += "END";
  tall_echo += "  END\n";
  const std::string tall_top = rows_from(tall_echo, 20);  // its first 20 rows left the top
  const std::string long_done = fixture_screen("long-paste-done.txt");
  const std::string same_again =
      "❯ What is the answer?\n\n● Same answer.\n\n✻ Baked for 1s · done 8:12 AM\n\n";
  auto busy = [](const std::string& above) { return above + "✻ Baking…\n" + busy_box(); };
  auto done = [](const std::string& above, const std::string& answer) {
    return above + "● " + answer + "\n\n✻ Baked for 1s · done 8:12 AM\n\n" + idle_box();
  };
  struct Case {
    const char* name;
    WaitSetup setup;
    std::string result;  // the answer, or the start of the error
    bool ok;
  };
  const Case cases[] = {
      {"baseline with the switch dialog: nothing lines up, this turn's echo below the statement",
       {.baseline = in_dialog,
        .screens = {{.text = busy(switched + "❯ Third question GAMMA\n\n"), .after = 300ms},
                    {.text = done(switched + "❯ Third question GAMMA\n\n", "Gamma here.")}},
        .prompt = "Third question GAMMA"},
       "Gamma here.",
       true},
      {"the paste went into the dialog: the earlier answers are not this turn's",
       {.baseline = in_dialog,
        .screens = {{.text = switched + idle_box()}},
        .timeout_ms = 5000,
        .prompt = "Third question GAMMA"},
       "daemon_max_timeout",
       false},
      {"the same prompt again, its echo drawn late",
       {.baseline = kBanner + same + idle_box(),
        .screens = {{.text = kBanner + same + idle_box(), .after = 300ms},
                    {.text = busy(kBanner + same + "❯ What is the answer?\n\n"), .after = 300ms},
                    {.text = done(kBanner + same + "❯ What is the answer?\n\n", "New answer.")}},
        .prompt = "What is the answer?"},
       "New answer.",
       true},
      {"the same prompt again on a full screen: as many of its echoes as before",
       {.baseline = same + turns(1, 6) + same + idle_box(),
        .screens = {{.text = busy(turns(1, 6) + same + "❯ What is the answer?\n\n"),
                     .after = 300ms},
                    {.text = done(turns(1, 6) + same + "❯ What is the answer?\n\n", "New one.")}},
        .prompt = "What is the answer?"},
       "New one.",
       true},
      // The same answer again, the turn's end line as the earlier one's:
      // once the earlier echo left the top, the screen is the baseline.
      {"the same prompt and answer again, the screen at the end as the baseline",
       {.baseline = same_again + same_again + idle_box(),
        .screens = {{.text = busy(same_again + same_again + "❯ What is the answer?\n\n"),
                     .after = 300ms},
                    {.text = done(same_again + "❯ What is the answer?\n\n", "Same answer.")}},
        .prompt = "What is the answer?"},
       "Same answer.",
       true},
      {"a long prompt that only begins like the folded echo on the screen",
       {.baseline = fixture_screen("idle-env-token.txt"),
        .screens = {{.text = long_done}},
        .timeout_ms = 3000,
        .prompt = test::long_paste_prompt().substr(0, 2000) + " and another end"},
       "daemon_max_timeout",
       false},
      {"a tall echo whose first rows left the screen",
       {.baseline = kBanner + same + idle_box(),
        .screens = {{.text = busy(tall_top + "\n"), .after = 300ms},
                    {.text = done(tall_top + "\n", "Tall answer.")}},
        .prompt = tall_prompt},
       "Tall answer.",
       true},
      {"an earlier tall echo's end at the top, this turn's not drawn",
       {.baseline = done(tall_top + "\n", "Earlier answer."),
        .screens = {{.text = done(tall_top + "\n", "Earlier answer.")}},
        .timeout_ms = 3000,
        .prompt = "other first line\n" + tall_prompt.substr(tall_prompt.find("short line 5\n"))},
       "daemon_max_timeout",
       false},
      {"the CLI answers a prompt that is not this turn's",
       {.baseline = fixture_screen("idle-env-token.txt"),
        .screens = {{.text = busy(kBanner + "❯ Something else\n\n"), .after = 300ms},
                    {.text = done(kBanner + "❯ Something else\n\n", "Its answer.")}}},
       "daemon_turn_start_not_found",
       false},
  };
  for (const auto& c : cases) {
    auto w = run_wait(c.setup);
    if (c.ok) {
      ASSERT_TRUE(w.result) << c.name << ": " << w.result.error();
      EXPECT_EQ(*w.result, c.result) << c.name;
      EXPECT_EQ(deltas(w.events), std::vector<std::string>{c.result}) << c.name;
    } else {
      ASSERT_FALSE(w.result) << c.name << ": " << *w.result;
      EXPECT_TRUE(w.result.error().starts_with(c.result)) << c.name << ": " << w.result.error();
      EXPECT_TRUE(deltas(w.events).empty()) << c.name;
      EXPECT_LT(w.elapsed, 10s) << c.name;
    }
  }
}

// Only this turn's own end-of-turn line over an idle, empty box with no
// staged call settles after a few equal reads; every other end sign waits
// for the screen to stay unchanged for the whole stable time.
TEST(TurnWait, ShortSettleOnlyForTheStrongestEndSign) {
  const std::string idle = fixture_screen("idle-default-mode.txt");
  const std::string done = fixture_screen("turn-done-short.txt");
  const std::string typed = done.substr(0, done.rfind("❯")) + "❯ half typed\n" +
                            done.substr(done.find('\n', done.rfind("❯")) + 1);
  struct Case {
    const char* name;
    std::string end_screen;
    std::size_t staged_calls;
    milliseconds at_most, at_least;
  };
  const Case cases[] = {
      {"end line, idle empty box", done, 0, 300ms + 2 * 20ms, 300ms},
      {"end line, text in the box", typed, 0, 2000ms, 300ms + 500ms},
      {"end line and a staged call", done, 1, 2000ms, 300ms + 500ms},
  };
  for (const auto& c : cases) {
    auto w = run_wait({.baseline = idle,
                       .screens = {{.text = fixture_screen("turn-busy.txt"), .after = 300ms},
                                   {.text = c.end_screen}},
                       .staged_calls = c.staged_calls});
    ASSERT_TRUE(w.result) << c.name << ": " << w.result.error();
    EXPECT_EQ(*w.result, "The answer is 42.") << c.name;
    EXPECT_LE(w.elapsed, c.at_most) << c.name;
    EXPECT_GE(w.elapsed, c.at_least) << c.name;
  }
}

// The rows of a later screen that its baseline already showed: found at the
// fewest rows gone, with the topmost two rows of the view not compared.
TEST(TurnWait, BaselineRowsOnALaterScreen) {
  const std::string base = turns(1, 7) + idle_box();
  const std::string moved_by_6 = turns(2, 8) + idle_box();
  struct Case {
    const char* name;
    std::string baseline, screen;
    std::string old_rows;  // expected
  };
  // Rows up to the last one with text.
  auto rows = [](std::string t) { return t.substr(0, t.size() - 1); };
  const Case cases[] = {
      {"nothing moved", base, base, rows(turns(1, 7))},
      {"a new turn below, nothing moved yet", base,
       turns(1, 7) + "❯ Question 8\n\n✻ Baking…\n" + busy_box(), rows(turns(1, 7))},
      {"moved by a turn", base, moved_by_6, rows(turns(2, 7))},
      {"moved, the cut top row drawn blank", base, "\n" + rows_from(moved_by_6, 1),
       rows("\n" + rows_from(turns(2, 7), 1))},
      {"identical turns: the fewest rows gone", turns(1, 1) + turns(1, 1) + idle_box(),
       turns(1, 1) + turns(1, 1) + turns(1, 1) + idle_box(), rows(turns(1, 1) + turns(1, 1))},
      {"nothing lines up: all of it has gone", base, turns(11, 17) + idle_box(), ""},
      {"the banner's model row redrawn", kBanner + turns(1, 2) + idle_box(),
       kSonnetBanner + turns(1, 3) + idle_box(), rows(kSonnetBanner + turns(1, 2))},
      {"blanks at the rows' ends written on one screen only",
       with_trailing_blanks(turns(1, 7)) + idle_box(), moved_by_6, rows(turns(2, 7))},
  };
  for (const auto& c : cases) {
    auto shown = baseline_on_screen(c.baseline, c.screen);
    EXPECT_EQ(shown.old_rows, c.old_rows) << c.name;
  }
  // Lengths compare as if the baseline had moved too.
  EXPECT_EQ(baseline_on_screen(base, moved_by_6).length,
            rows(turns(2, 7)).size() + 1 + idle_box().size());
}

// A CLI that answered before the wait's first read was never seen busy: an
// end line below this turn's own echo still ends it after a few equal reads.
// Without that echo the screen must stay unchanged for the stable time.
TEST(TurnWait, AnswerDoneAtTheFirstReadEndsAfterAFewEqualReads) {
  const std::string idle = fixture_screen("idle-default-mode.txt");
  const std::string done = fixture_screen("turn-done-short.txt");
  const TurnWaitTimings t{};
  auto w = run_wait({.baseline = idle, .screens = {{.text = done}}});
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, "The answer is 42.");
  EXPECT_LT(w.elapsed, t.stable_for);

  // Another prompt's echo: this turn's start is not on the screen.
  w = run_wait({.baseline = idle,
                .screens = {{.text = done, .after = 2s},
                            {.text = fixture_screen("turn-busy.txt"), .after = 300ms},
                            {.text = done}},
                .prompt = "Some other question entirely"});
  EXPECT_GE(w.elapsed, 2s) << "an earlier turn's end line ended this one";
}

TEST(TurnWait, JobStatusFollowsTheTurn) {
  const std::string idle = fixture_screen("idle-default-mode.txt");
  auto w = run_wait({.baseline = idle,
                     .screens = {{.text = fixture_screen("turn-busy.txt"), .after = 300ms},
                                 {.text = fixture_screen("turn-done-short.txt")}},
                     .with_sender = false});
  ASSERT_TRUE(w.result);
  EXPECT_TRUE(w.events.empty());  // no sender, no events
  EXPECT_EQ(w.job.state, JobState::StreamingText);
  EXPECT_EQ(w.job.sanitized_text_chars, 17u);
  EXPECT_TRUE(w.job.last_block_marker_seen_at);
  EXPECT_TRUE(w.job.last_cooldown_at);
  EXPECT_TRUE(w.job.last_assistant_text_at);
  const CallDiagnostic& d = *w.job.diagnostic;
  EXPECT_EQ(d.time_to_first_block_marker_ms, 200u);
  EXPECT_EQ(d.first_text_delta_elapsed_ms, 200u);
  EXPECT_EQ(d.text_delta_count, 1u);
  EXPECT_EQ(d.poll_loop_fallback_used, true);  // the answer showed only above the cooldown
  EXPECT_EQ(d.capture_source, "pty_incremental_accumulator");
  EXPECT_EQ(d.assistant_text_chars_accumulated, 17u);
  EXPECT_EQ(d.response_head, "The answer is 42.");
  EXPECT_FALSE(d.failure_pane_tail);

  // A staged call moves the job to tool_use and counts the calls.
  w = run_wait({.baseline = idle,
                .screens = {{.text = with_call_pens(fixture_screen("tool-call-running.txt")),
                             .after = 300ms},
                            {.text = kBanner + "❯ q\n\n◍ Calling bw…\n"}},
                .has_tools = true,
                .staged_calls = 2,
                .prompt = "q"});
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.job.state, JobState::ToolUse);
  EXPECT_EQ(w.job.staged_tool_calls, 2u);
  EXPECT_TRUE(w.job.last_tool_use_at);
}

TEST(TurnWait, LimitsFromTimeoutTokensAndPromptSize) {
  struct Case {
    std::optional<uint64_t> timeout_ms;
    std::optional<uint64_t> max_tokens;
    uint64_t prompt_bytes;
    WaitLimits want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3071, {600000, 120000, 0, 90000, 120000}},
      {std::nullopt, std::nullopt, 5000, {600000, 120000, 120000, 210000, 240000}},
      {std::nullopt, 4096, 10, {600000, 120000, 245760, 335760, 365760}},
      {60000, std::nullopt, 10, {60000, 60000, 0, 60000, 60000}},
      {120000, std::nullopt, 10, {120000, 120000, 0, 90000, 120000}},
      {0, std::nullopt, 10, {0, 0, 0, 0, 0}},
      {UINT64_MAX,
       UINT64_MAX,
       UINT64_MAX,
       {UINT64_MAX, 120000, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_wait_limits(c.timeout_ms, c.max_tokens, c.prompt_bytes), c.want)
        << c.timeout_ms.value_or(0) << " " << c.max_tokens.value_or(0) << " " << c.prompt_bytes;
  }
}

TEST(TurnWait, EachTimeLimitEndsAWait) {
  const std::string idle = fixture_screen("idle-default-mode.txt");
  // A marker but no answer text: the CLI is calling a tool nobody staged.
  const std::string calling =
      kBanner + "❯ q\n\n◍ Calling bw…\n\n✽ Perambulating… (5s · ↓ 52 tokens)\n" + busy_box();
  const std::string grown = idle + "\n" + std::string(40, ' ') + "x";
  struct Case {
    const char* name;
    WaitSetup setup;
    std::string error;
    milliseconds elapsed;
  };
  const Case cases[] = {
      {"hard cap of a zero timeout",
       {.baseline = idle, .screens = {{.text = idle}}, .timeout_ms = 0},
       "daemon_max_timeout: hit hard cap of 0s",
       100ms},
      {"hard cap of the request's timeout",
       {.baseline = idle, .screens = {{.text = calling}}, .timeout_ms = 5500, .prompt = "q"},
       "daemon_max_timeout: hit hard cap of 5s",
       5600ms},
      {"no marker, no text",
       {.baseline = idle, .screens = {{.text = idle}}},
       "daemon_stuck_no_output: no assistant block marker or text within 90s of submission "
       "(prompt_bytes=10, max_tokens=0)",
       90100ms},
      {"marker but no text",
       {.baseline = idle, .screens = {{.text = calling}}, .max_tokens = 100, .prompt = "q"},
       "daemon_stuck_no_assistant_text: Claude CLI produced PTY activity but no assistant text "
       "or tool call within 126s of submission (prompt_bytes=10, max_tokens=100)",
       126100ms},
      {"activity, then no progress",
       {.baseline = idle,
        .screens = {{.text = grown, .after = 150ms}, {.text = idle}},
        .max_tokens = 10000},
       "daemon_empty_response: no PTY progress for 120s with no completed assistant content",
       120100ms},
      {"no activity at all",
       {.baseline = idle, .screens = {{.text = idle}}, .max_tokens = 10000},
       "daemon_no_activity: no response activity within 120s — pty write may have been lost",
       120100ms},
  };
  for (const auto& c : cases) {
    auto w = run_wait(c.setup);
    ASSERT_FALSE(w.result) << c.name;
    EXPECT_EQ(w.result.error(), c.error) << c.name;
    EXPECT_EQ(w.elapsed, c.elapsed) << c.name;
    // The failure report is in the job status.
    ASSERT_TRUE(w.job.diagnostic) << c.name;
    EXPECT_TRUE(w.job.diagnostic->failure_pane_tail_hash) << c.name;
    EXPECT_EQ(w.job.diagnostic->failure_claude_process_state, "running") << c.name;
    ASSERT_TRUE(w.job.diagnostic->failure_pane_samples) << c.name;
    EXPECT_LE(w.job.diagnostic->failure_pane_samples->size(), 24u) << c.name;
    EXPECT_TRUE(w.events.empty()) << c.name;
  }
}

TEST(TurnWait, LoneCooldownWaitsForAToolCallWhenToolsAreOffered) {
  // Answer and cooldown line, but no idle prompt yet.
  const std::string done = kBanner + "❯ q\n\n● Here it is.\n\n✻ Baked for 2s · done 1:00 PM\n";
  const std::string idle = fixture_screen("idle-default-mode.txt");
  for (bool tools : {false, true}) {
    auto w = run_wait({.baseline = idle,
                       .screens = {{.text = done + busy_box(), .after = 200ms}, {.text = done}},
                       .has_tools = tools,
                       .prompt = "q"});
    ASSERT_TRUE(w.result) << tools;
    EXPECT_EQ(*w.result, "Here it is.");
    EXPECT_EQ(reason_of(w), "cooldown_verb");
    // The cooldown shows at 200 ms (read on the tick that began at 100 ms);
    // the screen must then stay the same for 500 ms, after the grace.
    EXPECT_EQ(w.elapsed, tools ? 10800ms : 800ms) << tools;
  }
}

TEST(TurnWait, PermissionDialogIsAnswered) {
  const std::string done = fixture_screen("turn-done-short.txt");
  auto w = run_wait(
      {.baseline = fixture_screen("idle-default-mode.txt"),
       .screens = {{.text = fixture_screen("dialog-permission-default-mode.txt"), .on_write = "\r"},
                   {.text = done}}});
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, "The answer is 42.");
  EXPECT_EQ(w.writes, (std::vector<std::string>{"2", "\r"}));

  // A failed answer ends the wait with the write's error.
  Runtime rt(2);
  VirtualClock clock;
  ScriptedSession session(clock, {{.text = fixture_screen("dialog-permission-default-mode.txt")}});
  session.set_exited();
  JobStatusStore jobs;
  StagedToolCallStore staged;
  auto r =
      rt.block_on(wait_for_turn(session, {.session_id = kSession, .call_id = kCall}, std::nullopt,
                                {.clock = &clock, .jobs = &jobs, .staged = &staged}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pty write failed: Input/output error");
}

// Nothing on the screen ends a turn whose CLI has gone: the wait fails on
// its next tick with a failure snapshot, not at one of its limits.
TEST(TurnWait, ExitedCliFailsTheTurnAtOnce) {
  Runtime rt(2);
  VirtualClock clock;
  const std::string busy = fixture_screen("turn-busy.txt");
  ScriptedSession session(clock, {{.text = busy}});
  session.set_exited();
  JobStatusStore jobs;
  jobs.insert(kCall, "key");
  StagedToolCallStore staged;
  auto r = rt.block_on(
      wait_for_turn(session, {.session_id = kSession, .baseline_screen = busy, .call_id = kCall},
                    std::nullopt, {.clock = &clock, .jobs = &jobs, .staged = &staged}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "daemon_cli_exited: claude exited during the turn");
  EXPECT_LE(clock.elapsed(), 100ms);
  const auto job = jobs.get(kCall);
  ASSERT_TRUE(job && job->diagnostic);
  EXPECT_TRUE(job->diagnostic->failure_pane_tail);
  EXPECT_EQ(job->diagnostic->failure_claude_process_state, "exited");
}

// The CLI's upstream failure: its last block "● API Error: …" and no end
// line, the screen idle. The turn fails once the screen has stayed so for
// the stable time (an answer that starts so gets its end line meanwhile).
TEST(TurnWait, UpstreamFailureFailsTheTurnOnceTheScreenSettles) {
  const std::string api_error = fixture_screen("turn-api-error.txt");
  struct Case {
    const char* name;
    std::string baseline;
    std::vector<ScriptedScreen> screens;
    std::string prompt;
    milliseconds elapsed;
  };
  const Case cases[] = {
      // Shows at 300 ms, unchanged from the read at 400 ms on.
      {"first turn fails",
       fixture_screen("idle-env-token.txt"),
       {{.text = kBanner + "❯ Please FAIL400 now\n\n✻ Baking…\n" + busy_box(), .after = 300ms},
        {.text = api_error}},
       "Please FAIL400 now",
       900ms},
      {"second failure in a row",
       api_error,
       {{.text = fixture_screen("turn-after-api-error.txt")}},
       "Say something",
       700ms},
  };
  for (const auto& c : cases) {
    auto w = run_wait({.baseline = c.baseline, .screens = c.screens, .prompt = c.prompt});
    ASSERT_FALSE(w.result) << c.name;
    EXPECT_EQ(w.result.error(), "daemon_api_error: API Error: 400 mock: FAIL400 requested")
        << c.name;
    EXPECT_EQ(w.elapsed, c.elapsed) << c.name;
    EXPECT_TRUE(deltas(w.events).empty()) << c.name;
    ASSERT_TRUE(w.job.diagnostic);
    EXPECT_TRUE(w.job.diagnostic->failure_pane_tail) << c.name;
  }
  // The earlier turn's failure on the baseline is not this turn's.
  auto w = run_wait({.baseline = api_error,
                     .screens = {{.text = api_error}},
                     .timeout_ms = 3000,
                     .prompt = "Say something"});
  EXPECT_EQ(w.result.error(), "daemon_max_timeout: hit hard cap of 3s");
}

// Frames of an answer growing by one paragraph a frame under the echo of
// "Say it" (busy, 150 ms apart), the view keeping the lowest 44 rows, then
// the finished turn.
std::vector<ScriptedScreen> growing_answer(const std::vector<std::string>& paragraphs) {
  std::vector<std::string> rows = {"❯ Say it", ""};
  auto view = [&rows](const std::string& below) {
    std::string s;
    for (std::size_t r = rows.size() > 44 ? rows.size() - 44 : 0; r < rows.size(); ++r)
      s += rows[r] + "\n";
    return s + below;
  };
  std::vector<ScriptedScreen> screens;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    rows.push_back((i == 0 ? "● " : "  ") + paragraphs[i]);
    rows.push_back("");
    screens.push_back({.text = view("✻ Baking…\n" + busy_box()), .after = 150ms});
  }
  rows.push_back("✻ Baked for 3s · done 1:00 PM");
  rows.push_back("");
  screens.push_back({.text = view(idle_box())});
  return screens;
}

// Screens of a turn on the prompt "Say it" holding `blocks`: the CLI busy,
// idle without an end line, and done.
std::string say_it_busy(const std::string& blocks) {
  return kBanner + "❯ Say it\n\n" + blocks + "✻ Baking…\n" + busy_box();
}
std::string say_it_idle(const std::string& blocks) {
  return kBanner + "❯ Say it\n\n" + blocks + idle_box();
}
std::string say_it_done(const std::string& blocks) {
  return kBanner + "❯ Say it\n\n" + blocks + "✻ Baked for 2s · done 1:00 PM\n\n" + idle_box();
}

// An answer may start with "API Error:", in its first block or a later one,
// and the CLI may draw a frame of it before its end line: the turn still
// ends as that answer, each block without its bullet, streamed in order and
// nothing of a block that starts so before the end line shows. Without the
// end line the same last block is an upstream failure, of which nothing is
// streamed.
TEST(TurnWait, AnswersThatStartLikeTheErrorLine) {
  const std::string said = "API Error: 400 is what the old server said…";
  const std::string indic = "API Error: ٤٠٤ …";
  const auto busy = say_it_busy;
  const auto idle = say_it_idle;
  const auto done = say_it_done;
  std::vector<std::string> tall = {said};
  for (int i = 1; i < 40; ++i)
    tall.push_back("Paragraph " + std::to_string(i) + " says something unique number " +
                   std::to_string(i * 7919) + ".");
  std::string tall_text;
  for (const auto& p : tall) tall_text += (tall_text.empty() ? "" : "\n\n") + p;
  struct Case {
    const char* name;
    std::vector<ScriptedScreen> screens;
    bool ok;
    std::string result;  // the answer, or the error
    std::vector<std::string> deltas;
  };
  const Case cases[] = {
      {"first block, drawn with its end line",
       {{.text = busy(""), .after = 300ms}, {.text = done("● " + said + "\n\n")}},
       true,
       said,
       {said}},
      {"a frame of it before the end line",
       {{.text = busy("● API Error: 400 is what\n\n"), .after = 200ms},
        {.text = idle("● " + said + "\n\n"), .after = 300ms},
        {.text = done("● " + said + "\n\n")}},
       true,
       said,
       {said}},
      {"Arabic-Indic digits, a frame before the end line",
       {{.text = busy(""), .after = 200ms},
        {.text = idle("● " + indic + "\n\n"), .after = 300ms},
        {.text = done("● " + indic + "\n\n")}},
       true,
       indic,
       {indic}},
      {"a later block: the one after it waits for it",
       {{.text = busy("● First, the answer.\n\n"), .after = 200ms},
        {.text = busy("● First, the answer.\n\n● " + said + "\n\n● A third.\n\n"), .after = 200ms},
        {.text = idle("● First, the answer.\n\n● " + said + "\n\n● A third.\n\n"), .after = 300ms},
        {.text = done("● First, the answer.\n\n● " + said + "\n\n● A third.\n\n")}},
       true,
       "First, the answer.\n\n" + said + "\n\nA third.",
       {"First, the", " answer.", "\n\n" + said + "\n\nA third."}},
      {"a later paragraph of one block streams as it comes",
       {{.text = busy("● First, the answer.\n\n  " + said + "\n\n"), .after = 200ms},
        {.text = done("● First, the answer.\n\n  " + said + "\n\n")}},
       true,
       "First, the answer.\n\n" + said,
       {"First, the answer.\n\n" + said}},
      {"a block drawn in pieces that turns into other text",
       {{.text = busy("● Intro.\n\n● API\n\n"), .after = 200ms},
        {.text = busy("● Intro.\n\n● API design is hard.\n\n"), .after = 200ms},
        {.text = done("● Intro.\n\n● API design is hard.\n\n")}},
       true,
       "Intro.\n\nAPI design is hard.",
       {"Intro.", "\n\nAPI design is", " hard."}},
      {"taller than the screen: held while its start scrolls away",
       growing_answer(tall),
       true,
       tall_text,
       {tall_text}},
      {"upstream failure after a text block",
       {{.text = busy("● First, the answer.\n\n● Then more.\n\n"), .after = 250ms},
        {.text = idle("● First, the answer.\n\n● Then more.\n\n● API Error: 400 mock: FAIL400 "
                      "requested\n\n")}},
       false,
       "daemon_api_error: API Error: 400 mock: FAIL400 requested",
       {"First, the answer.\n\nThen"}},
      {"upstream failure with Arabic-Indic digits",
       {{.text = busy(""), .after = 200ms}, {.text = idle("● " + indic + "\n\n")}},
       false,
       "daemon_api_error: " + indic,
       {}},
  };
  for (const auto& c : cases) {
    auto w = run_wait({.baseline = fixture_screen("idle-env-token.txt"),
                       .screens = c.screens,
                       .timeout_ms = 60'000,
                       .prompt = "Say it"});
    if (c.ok) {
      ASSERT_TRUE(w.result) << c.name << ": " << w.result.error();
      EXPECT_EQ(*w.result, c.result) << c.name;
    } else {
      ASSERT_FALSE(w.result) << c.name << ": " << *w.result;
      EXPECT_EQ(w.result.error(), c.result) << c.name;
      // Prompt: the stable time after the failure shows, and a read or two.
      EXPECT_LE(w.elapsed, 200ms + 500ms + 200ms) << c.name;
    }
    EXPECT_EQ(deltas(w.events), c.deltas) << c.name;
  }
}

// The CLI's failures in other words (401, 404, 413) and the 5xx ones leave a
// placeholder in the input box and no end line: each ends the turn as an
// upstream failure once the screen has settled, whole or streamed, with the
// CLI's line and nothing of it streamed.
TEST(TurnWait, RecordedFailuresWithAPlaceholderEndTheTurn) {
  const struct {
    const char* fixture;
    const char* prompt;
    std::string error;
  } cases[] = {
      {"turn-fail-401.txt", "Please FAILX401 now",
       "Please run /login · API Error: 401 mock: FAILX401 requested"},
      {"turn-fail-404.txt", "Please FAILX404 now",
       "There's an issue with the selected model (claude-sonnet-5-5). It may not exist or you may "
       "not have access to it. Run /model to pick a different model."},
      {"turn-fail-413.txt", "Please FAILX413 now",
       "Request too large (max 32MB). Accumulated images and attachments in the conversation "
       "pushed the request over the limit. Run /compact, or double press esc to go back and "
       "remove attachments."},
      {"turn-fail-500.txt", "Please FAILX500 now",
       "API Error: 500 mock: FAILX500 requested. This is a server-side issue, usually temporary "
       "— try again in a moment. If it persists, check your inference gateway (127.0.0.1:47993)."},
      {"turn-fail-529.txt", "Please FAILX529 now",
       "API Error: 529 mock: FAILX529 requested. This is a server-side issue, usually temporary "
       "— try again in a moment. If it persists, check your inference gateway (127.0.0.1:47993)."},
  };
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.fixture) + (streamed ? ", streamed" : ", whole"));
      const ScriptedScreen failed = test::hinted_fixture_screen(c.fixture);
      ASSERT_FALSE(failed.box_hint.empty());
      auto w =
          run_wait({.baseline = fixture_screen("idle-env-token.txt"),
                    .screens = {{.text = kBanner + "❯ " + c.prompt + "\n\n✻ Baking…\n" + busy_box(),
                                 .after = 300ms},
                                failed},
                    .timeout_ms = 60'000,
                    .with_sender = streamed,
                    .prompt = c.prompt});
      ASSERT_FALSE(w.result) << *w.result;
      EXPECT_EQ(w.result.error(), "daemon_api_error: " + c.error);
      // The placeholder settles as the end line does: a read after the
      // screen changed, then a few equal reads, not the stable time.
      EXPECT_LE(w.elapsed, 300ms + 100ms + 3 * 20ms) << w.elapsed.count();
      EXPECT_TRUE(deltas(w.events).empty());
      ASSERT_TRUE(w.job.diagnostic);
      EXPECT_TRUE(w.job.diagnostic->failure_pane_tail);
    }
  }
  // The same screens as the CLI drew them before the placeholder counted
  // (its text in the box): never idle, the turn waited for its time limit.
  auto w = run_wait({.baseline = fixture_screen("idle-env-token.txt"),
                     .screens = {{.text = fixture_screen("turn-fail-404.txt")}},
                     .timeout_ms = 3000,
                     .prompt = "Please FAILX404 now"});
  EXPECT_EQ(w.result.error(), "daemon_max_timeout: hit hard cap of 3s");
}

// Answers in the failure lines' words end with their end line and an empty
// box: they come back exact, streamed once the end line shows when the CLI
// drew them idle first. A placeholder while the CLI works (a queued prompt)
// is no failure either.
TEST(TurnWait, AnswersInTheFailureLinesWordsAreAnswers) {
  const std::string login = "Please run /login · API Error: 401 is what it said.";
  const std::string model = "There's an issue with the selected model (opus). Pick another.";
  const auto busy = say_it_busy;
  const auto idle = say_it_idle;
  const auto done = say_it_done;
  struct Case {
    const char* name;
    std::vector<ScriptedScreen> screens;
    std::string answer;
    std::vector<std::string> deltas;
  };
  const Case cases[] = {
      {"streamed while busy",
       {{.text = busy("● " + login + "\n\n"), .after = 200ms},
        {.text = done("● " + login + "\n\n")}},
       login,
       {login}},
      {"a frame drawn idle before the end line",
       {{.text = busy(""), .after = 200ms},
        {.text = idle("● " + model + "\n\n"), .after = 300ms},
        {.text = done("● " + model + "\n\n")}},
       model,
       {model}},
      {"drawn in the CLI's own pen, then its end line",
       {{.text = busy("◌ " + login + "\n\n"), .after = 200ms},
        {.text = done("◌ " + login + "\n\n")}},
       login,
       {login}},
      {"a placeholder while busy",
       {{.text = busy("● " + model + "\n\n"),
         .after = 300ms,
         .box_hint = "Press up to edit queued messages"},
        {.text = done("● " + model + "\n\n")}},
       model,
       {"There's an issue with the selected model (opus). Pick", " another."}},
  };
  for (const auto& c : cases) {
    auto w = run_wait({.baseline = fixture_screen("idle-env-token.txt"),
                       .screens = c.screens,
                       .timeout_ms = 60'000,
                       .prompt = "Say it"});
    ASSERT_TRUE(w.result) << c.name << ": " << w.result.error();
    EXPECT_EQ(*w.result, c.answer) << c.name;
    EXPECT_EQ(deltas(w.events), c.deltas) << c.name;
  }
}

TEST(TurnWait, HardWrappedAnswerIsJoinedOnce) {
  const std::string done = fixture_screen("turn-done-long-wrapped.txt");
  // The same turn half drawn while the CLI still works on it.
  const std::string half =
      done.substr(0, done.find("  Paragraph 4.")) + "\n✻ Cooking…\n" + busy_box();
  auto w = run_wait({.baseline = fixture_screen("turn-done-second.txt"),
                     .screens = {{.text = half, .after = 300ms}, {.text = done}},
                     .prompt = "Please give a LONG answer."});
  ASSERT_TRUE(w.result) << w.result.error();
  const std::string& text = *w.result;
  EXPECT_TRUE(text.starts_with("Paragraph 1. This is a long line")) << text;
  EXPECT_TRUE(text.ends_with("The answer is 42.")) << text;
  // Rows the CLI wrapped at 198 columns are one paragraph again.
  EXPECT_NE(text.find("goes on and on This is a long line"), std::string::npos);
  EXPECT_EQ(text.find("Paragraph 1."), text.rfind("Paragraph 1.")) << "text repeated";
  EXPECT_EQ(deltas(w.events).size(), 2u);
}

// Timings where the no-text limit comes before the no-output one, so that the
// tail recovery is reached without a marker on the screen.
TurnWaitTimings recovery_timings() {
  TurnWaitTimings t;
  t.no_output = 200s;
  return t;
}

std::string long_answer() {
  std::string s;
  for (int i = 0; i < 20; ++i)
    s += "This is line " + std::to_string(i) + " of a long answer text. ";
  return s;  // well over 500 characters, one line
}

TEST(TurnWait, StaleTurnNeverReturnsAnEarlierAnswer) {
  const std::string earlier = kBanner + "❯ first\n\n" + long_answer() +
                              "\n\n✻ Baked for 2s · done 1:00 PM\n\n" + idle_box();
  // Nothing of this turn ever shows: the earlier answer must not come back.
  auto w = run_wait({.baseline = earlier,
                     .screens = {{.text = earlier}},
                     .timings = recovery_timings(),
                     .prompt = "second"});
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error(),
            "daemon_stuck_no_assistant_text: Claude CLI produced PTY activity but no assistant "
            "text or tool call within 120s of submission (prompt_bytes=10, max_tokens=0)");

  // The same with this turn's own cooldown line: recovered.
  const std::string own = kBanner +
                          "❯ first\n\nold\n\n✻ Baked for 2s · done 1:00 PM\n\n❯ second\n\n" +
                          long_answer() + "\n\n✻ Brewed for 3s · done 1:01 PM\n\n" + idle_box();
  w = run_wait(
      {.baseline = kBanner + "❯ first\n\nold\n\n✻ Baked for 2s · done 1:00 PM\n\n" + idle_box(),
       .screens = {{.text = own}},
       .timings = recovery_timings(),
       .prompt = "second"});
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, long_answer().substr(0, long_answer().size() - 1));
  EXPECT_EQ(reason_of(w), "tail_recovery");
  EXPECT_EQ(w.job.diagnostic->tail_recovery_used, true);
  EXPECT_EQ(deltas(w.events), (std::vector<std::string>{*w.result}));

  // A tool call with no text after an earlier long answer: the answer of this
  // turn is empty, never the earlier one (neither the live fallback nor the
  // final read may reach above this turn).
  const std::string calling =
      earlier.substr(0, earlier.find(ruler())) + "❯ second\n\n◍ Calling bw…\n\n" + idle_box();
  w = run_wait({.baseline = earlier,
                .screens = {{.text = calling + "\n✻ Baking… (esc to interrupt)", .after = 200ms},
                            {.text = calling}},
                .has_tools = true,
                .staged_calls = 1,
                .prompt = "second"});
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, "");
  EXPECT_EQ(reason_of(w), "staged_tool_only");
  EXPECT_TRUE(w.events.empty());
}

// A full row ending with a word, one cut, and one with a wide character
// that does not fit in its last column.
std::string wrap_edges_answer() {
  return std::string(193, 'x') + " abcd efgh ijkl\n\nSecond " + std::string(191, 'y') +
         " tail words here\n\n" + test::repeat_text("日本", 49) + "a語の続き";
}

// Ends of the CLI's frames in its output: each frame ends by moving the
// cursor to the bottom row, then into the input box; without the
// full-screen view, by the screen's own rule (the cursor moved back up into
// the box).
std::vector<std::size_t> frame_ends(std::string_view raw) {
  std::vector<std::size_t> ends;
  constexpr std::string_view kBottom = "\x1b[50;1H\x1b[";
  for (std::size_t at = raw.find(kBottom); at != std::string_view::npos;
       at = raw.find(kBottom, at + 1)) {
    const std::size_t h = raw.find('H', at + kBottom.size());
    if (h == std::string_view::npos) break;
    ends.push_back(h + 1);
  }
  if (ends.empty()) ends = pty::Screen().frame_ends(raw);
  if (ends.empty() || ends.back() != raw.size()) ends.push_back(raw.size());
  return ends;
}

// What the session's screen showed once the echo of a prompt shows: that
// first screen, every `every`-th frame after it and the last (until a later
// echo shows), and the screen just before that echo.
struct Replay {
  std::string baseline;
  std::vector<ScriptedScreen> screens;
  std::string prompt;  // the rows of the echo, as the screens show it
};
// The recorded session up to its own Ctrl-D, which quits the CLI, and the
// CLI leaving its screen.
std::string recorded_turns(const std::string& file) {
  std::string raw = test::read_fixture("cli-screens/" + file);
  raw = raw.substr(0, raw.find("Press Ctrl-D"));
  return raw.substr(0, raw.rfind("\x1b[?1049l"));
}
// The rows of the echo that starts with `echo` on a screen, or "".
std::string echo_rows(std::string_view screen, const std::string& echo) {
  const std::string_view area = conversation_area(screen);
  std::string rows;
  for (const auto& e : prompt_echoes(area)) {
    if (area.substr(e.start).starts_with(echo)) rows = area.substr(e.start, e.end - e.start);
  }
  return rows;
}
// `chunk`: read after every `chunk` bytes instead, wherever they cut a frame.
Replay replay(const std::string& file, const std::string& echo, const std::string& next_echo,
              std::size_t every, std::size_t chunk = 0) {
  const std::string raw = recorded_turns(file);
  std::vector<std::size_t> ends;
  if (chunk > 0) {
    for (std::size_t at = chunk; at < raw.size(); at += chunk) ends.push_back(at);
    ends.push_back(raw.size());
  } else {
    ends = frame_ends(raw);
  }
  pty::Screen screen;
  Replay r;
  std::size_t fed = 0, since_echo = 0;
  for (std::size_t end : ends) {
    screen.feed(std::string_view(raw).substr(fed, end - fed));
    fed = end;
    std::string text = screen.text();
    if (!next_echo.empty() && text.find(next_echo) != std::string::npos) break;
    if (r.screens.empty() && text.find(echo) == std::string::npos) {
      r.baseline = std::move(text);
      continue;
    }
    if (since_echo++ % every != 0 && end != raw.size()) continue;
    if (const std::string rows = echo_rows(text, echo); !rows.empty()) r.prompt = rows;
    r.screens.push_back({.text = std::move(text), .after = 150ms, .box_hint = screen.box_hint()});
  }
  return r;
}

// The wait over a replay's screens, with the call's own time limit.
Waited run_replay(const Replay& r, bool streamed) {
  return run_wait({.baseline = r.baseline,
                   .screens = r.screens,
                   .timeout_ms = 60'000,
                   .with_sender = streamed,
                   .prompt = r.prompt});
}

// Turns of the real CLI replayed from their output: the answer read off the
// screen is the answer the model sent, byte for byte, however the rows were
// wrapped, whatever the footer says and whatever notice stands above the box.
TEST(TurnWait, RecordedTurnsReadBackExactly) {
  struct Case {
    const char* file;
    const char* echo;       // the prompt's echo row that starts the turn
    const char* next_echo;  // the next turn's, or ""
    std::string answer;
  };
  const Case cases[] = {
      {"answer-cjk-line.raw", "❯ Say the Japanese line", "", test::cjk_line_answer()},
      {"answer-long-url.raw", "❯ Give the url", "", test::long_url_answer()},
      {"answer-seventy-paragraphs.raw", "❯ Seventy paragraphs", "",
       test::seventy_paragraphs_answer()},
      {"answer-wrap-edges.raw", "❯ Edge cases", "", wrap_edges_answer()},
      {"answer-quotes-footer.raw", "❯ Quote one", "❯ Quote two",
       "When the CLI is working it shows: press esc to interrupt. That ends the turn."},
      {"answer-quotes-footer.raw", "❯ Quote two", "",
       "Type ? for shortcuts to see the keys. Nothing else is needed."},
      {"prompt-invisible-notice.raw", "❯ Hello there with", "", "The answer is 42."},
  };
  for (const auto& c : cases) {
    // Every frame, and (as a slower reader sees them) every third.
    for (std::size_t every : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.file) + " / " + c.echo + " / every " + std::to_string(every));
      Replay r = replay(c.file, c.echo, c.next_echo, every);
      ASSERT_FALSE(r.screens.empty());
      auto w = run_wait(
          {.baseline = r.baseline, .screens = r.screens, .timeout_ms = 60'000, .prompt = r.prompt});
      ASSERT_TRUE(w.result) << w.result.error() << "\n" << r.screens.back().text;
      EXPECT_EQ(*w.result, c.answer);
      std::string streamed;
      for (const auto& d : deltas(w.events)) streamed += d;
      EXPECT_EQ(streamed, c.answer);
    }
  }
}

constexpr std::string_view kNotReadWhole = "daemon_answer_not_read_whole:";

// The text a streamed wait sent.
std::string sent_text(const Waited& w) {
  std::string sent;
  for (const auto& d : deltas(w.events)) sent += d;
  return sent;
}

// A CLI that answers more than a screen at once may go from the frame that
// shows the pasted prompt (or, starved of CPU, from the baseline: it drew
// the paste and took it in one go) straight to a frame past the turn's
// echo: working on, or at its end line, with neither the echo nor the
// baseline's rows left on the screen. The rows it shows are not the whole
// answer: the turn fails as not read whole, nothing sent, and at once once
// the CLI is done rather than after the limit for output it already had.
TEST(TurnWait, ATurnAnsweredPastTheViewBetweenTwoFramesFailsAsNotReadWhole) {
  const std::string idle = fixture_screen("idle-default-mode.txt");
  const std::string pasted = fixture_screen("turn-after-paste.txt");
  const std::string past = fixture_screen("turn-done-past-view.txt");
  const std::string working = past.substr(0, past.find("✻")) + "* Sprouting…\n\n" + busy_box();
  const std::vector<std::vector<ScriptedScreen>> turns = {
      {{.text = pasted, .after = 300ms}, {.text = past}},
      {{.text = pasted, .after = 300ms}, {.text = working, .after = 300ms}, {.text = past}},
      {{.text = idle, .after = 300ms}, {.text = past}},
      {{.text = idle, .after = 300ms}, {.text = working, .after = 300ms}, {.text = past}},
  };
  for (const bool streamed : {false, true}) {
    for (const auto& screens : turns) {
      SCOPED_TRACE(std::string(streamed ? "streamed" : "whole") + ", " +
                   std::to_string(screens.size()) + " frames" +
                   (screens.front().text == pasted ? ", the paste seen" : ""));
      auto w = run_wait({.baseline = idle, .screens = screens, .with_sender = streamed});
      ASSERT_FALSE(w.result) << *w.result;
      EXPECT_TRUE(w.result.error().starts_with(kNotReadWhole)) << w.result.error();
      EXPECT_LT(w.elapsed, 10s);
      EXPECT_EQ(sent_text(w), "");
    }
  }
  // Such a screen before the CLI took the prompt does not fail the turn
  // its echo then shows whole.
  auto w = run_wait({.baseline = idle,
                     .screens = {{.text = past, .after = 300ms},
                                 {.text = pasted, .after = 300ms},
                                 {.text = fixture_screen("turn-done-short.txt")}}});
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(*w.result, "The answer is 42.");
}

// Which screens show a turn that ended past the whole baseline.
TEST(TurnWait, EndedPastBaselineOnlyWhenNothingOfTheTurnStartIsLeft) {
  const std::string idle = fixture_screen("idle-default-mode.txt");
  const std::string past = fixture_screen("turn-done-past-view.txt");
  struct Case {
    const char* name;
    std::string screen;
    bool want;
  };
  const Case cases[] = {
      {"the answer's rows and the end line alone", past, true},
      {"the baseline itself", idle, false},
      {"the prompt still in the box", fixture_screen("turn-after-paste.txt"), false},
      {"the end line under this turn's echo", fixture_screen("turn-done-short.txt"), false},
      {"still working", fixture_screen("turn-busy.txt"), false},
      {"a screen of the answer, no end line yet",
       past.substr(0, past.find("✻")) + "\n" + idle_box(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ended_past_baseline(idle, c.screen), c.want) << c.name;
}

// Long answers that scroll through the screen (paragraphs, links, a table,
// one paragraph taller than the screen), read at every pace: by a reader
// that sees each frame, and by slower ones that see every n-th, up to far
// more than a screen's rows apart (as a CLI on a busy machine draws). The
// answer is the model's text, byte for byte, or the turn fails as not read
// whole; never other text, and what a streamed turn sent is always where the
// answer starts. The whole answer drawn in one frame (its start never on the
// screen) fails so at once.
TEST(TurnWait, LongAnswerReadAtAnyPaceIsTheAnswerOrFailsAsNotReadWhole) {
  enum Outcome { Exact, NotWhole, Either };
  struct Answer {
    const char* file;
    const char* echo;
    std::string text;
  };
  const Answer seventy{"answer-seventy-paragraphs.raw", "❯ Seventy paragraphs",
                       test::seventy_paragraphs_answer()};
  const Answer at_once{"answer-seventy-paragraphs-at-once.raw", "❯ Seventy paragraphs",
                       seventy.text};
  const Answer links{"session-tall-links.raw", "❯ Please TALLLINKS now", test::tall_links_answer()};
  const Answer table{"session-tall-table.raw", "❯ Please TALLTABLE now", test::tall_table_drawn()};
  const Answer paragraph{"session-long-paragraph.raw", "❯ Please LONGPARA now",
                         test::long_paragraph_answer()};
  struct Case {
    const Answer* answer;
    std::size_t every;
    Outcome outcome;
  };
  std::vector<Case> cases;
  for (std::size_t every = 1; every <= 11; ++every) {
    cases.push_back({&seventy, every, every <= 3 ? Exact : Either});
    cases.push_back({&links, every, every <= 4 ? Exact : Either});
    // The table's rows 1 to 11 stand on the screen for one frame only.
    cases.push_back({&table, every, every == 1 ? Exact : Either});
    cases.push_back({&paragraph, every, every <= 4 ? Exact : Either});
  }
  // The view moves past a whole screen between two readings.
  for (std::size_t every : {12u, 16u, 24u}) cases.push_back({&seventy, every, NotWhole});
  cases.push_back({&at_once, 1, NotWhole});
  for (const auto& c : cases) {
    const Replay r = replay(c.answer->file, c.answer->echo, "", c.every);
    ASSERT_FALSE(r.screens.empty()) << c.answer->file;
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.answer->file) + " every " + std::to_string(c.every) +
                   (streamed ? ", streamed" : ", whole"));
      auto w = run_replay(r, streamed);
      EXPECT_TRUE(c.answer->text.starts_with(sent_text(w))) << sent_text(w);
      if (w.result) {
        EXPECT_NE(c.outcome, NotWhole);
        EXPECT_EQ(*w.result, c.answer->text);
        if (streamed) {
          EXPECT_EQ(sent_text(w), c.answer->text);
        }
      } else {
        EXPECT_NE(c.outcome, Exact) << w.result.error();
        EXPECT_TRUE(w.result.error().starts_with(kNotReadWhole)) << w.result.error();
        EXPECT_LT(w.elapsed, r.screens.size() * 150ms + 2s);
      }
    }
  }
}

// The turn of a real session, replayed at the pace of a reader that falls
// far behind the CLI: the session keeps every frame the CLI finishes, so
// however the bytes come in and however seldom the turn reads, it reads
// each frame, never one drawn in part.
struct Paced {
  std::size_t chunk;                                         // bytes a reader thread gets at once
  std::chrono::milliseconds per_chunk;                       // of the clock between them
  std::size_t frame_bytes = pty::ScreenParser::kFrameBytes;  // kept for the reader at most
};
// A dialog the turn refuses (a user's hook asked a person's consent): each
// state it went through (its marked option's row), from byte `from` of
// `raw` on, is drawn only once the key that led the CLI there is typed:
// Down to a later option, Tab to the field for words, the words' paste,
// Enter to close it. So the refusal meets the real CLI's screens key by key.
void hold_dialog_keys(test::ReplaySession& session, const std::string& raw, std::size_t from) {
  static const ScreenPattern marked("(?m)^[^\\S\\n]*❯[^\\S\\n]+([0-9]+)\\.[^\\n]*");
  const auto marked_row = [](const std::string& text) {
    const std::string_view region = permission_scan_region(text);
    const auto m = marked.find(region);
    return m ? std::string(utf8::trim(region.substr(m->start, m->end - m->start))) : std::string();
  };
  const auto number = [](const std::string& row) {
    return std::atoi(row.c_str() + row.find_first_of("0123456789"));
  };
  pty::Screen screen;
  std::size_t fed = 0, shown_until = 0;
  std::string row;  // the marked option's row while a dialog to refuse shows
  for (std::size_t end : frame_ends(raw)) {
    screen.feed(std::string_view(raw).substr(fed, end - fed));
    fed = end;
    if (end <= from) continue;
    const std::string text = screen.text();
    const std::string now =
        !row.empty() || is_dialog_to_refuse(text) ? marked_row(text) : std::string();
    if (now == row) {
      shown_until = end;
      continue;
    }
    if (!row.empty()) {
      const char* key = now.empty()                                                    ? "\r"
                        : number(now) > number(row)                                    ? "\x1b[B"
                        : now.find(kNoConsentWords.substr(0, 12)) != std::string::npos ? "\x1b[201~"
                                                                                       : "\t";
      session.hold_until(shown_until, key);
    }
    row = now;
    shown_until = end;
  }
}

// `next_echo`: the session goes on with another turn, whose echo ends this
// one's replay. `pasted`: the prompt as the daemon pasted it, where the
// echo's rows are not to say what it was.
// `paged`: `marker` (a prompt's paste in the input box) showed, went, and
// showed again (the prompt given back): what the CLI drew after each frame
// from then on it drew for a PageUp typed, which the replay waits for.
// `holds`: sets the session's holds, given the recorded bytes and the
// offset the replay starts from.
using Holds = std::function<void(test::ReplaySession&, const std::string&, std::size_t)>;
Waited run_replayed(const std::string& file, const std::string& echo, Paced pace, bool streamed,
                    const std::string& next_echo = "", const std::string& pasted = "",
                    bool paged = false, const Holds& holds = {}) {
  std::string raw = recorded_turns(file);
  if (!next_echo.empty()) {
    pty::Screen screen;
    std::size_t fed = 0;
    for (std::size_t end : frame_ends(raw)) {
      screen.feed(std::string_view(raw).substr(fed, end - fed));
      if (screen.text().find(next_echo) != std::string::npos) break;
      fed = end;
    }
    raw.resize(fed);
  }
  // Up to the frame before the echo shows: the baseline.
  pty::Screen screen;
  std::string baseline;
  std::size_t from = 0;
  for (std::size_t end : frame_ends(raw)) {
    screen.feed(std::string_view(raw).substr(from, end - from));
    std::string text = screen.text();
    if (text.find(echo) != std::string::npos) break;
    baseline = std::move(text);
    from = end;
  }
  pty::Screen later;
  later.feed(raw);
  const std::string prompt = pasted.empty() ? echo_rows(later.text(), echo) : pasted;

  VirtualClock clock;
  test::ReplaySession session(clock, raw, from, pace.chunk, pace.per_chunk, pace.frame_bytes);
  std::string given_back;  // the screen with the prompt back in the box
  hold_dialog_keys(session, raw, from);
  if (paged) {
    pty::Screen replayed;
    std::size_t fed = 0;
    int shown = 0;  // 1: the paste showed; 2: it went; 3: it is back
    bool head = false;
    for (std::size_t end : frame_ends(raw)) {
      replayed.feed(std::string_view(raw).substr(fed, end - fed));
      fed = end;
      const std::string text = replayed.text();
      const bool pasted_now = text.find(echo) != std::string::npos;
      if (shown < 3 && pasted_now == (shown % 2 == 0) && ++shown == 3) given_back = text;
      if (shown < 3 || end == raw.size()) continue;
      // Pages up to the one that shows the notice's head, then the view
      // back at its bottom.
      head = head || text.find("operation blocked by hook") != std::string::npos;
      session.hold_until(end, head ? "\x1b[1;5F" : "\x1b[5~");
    }
  }
  if (holds) holds(session, raw, from);
  Waited w = wait_on(session, clock,
                     {.baseline = baseline,
                      .timeout_ms = 60'000,
                      .with_sender = streamed,
                      .prompt = prompt.empty() ? echo : prompt});
  w.writes = session.writes();
  w.given_back = std::move(given_back);
  return w;
}

TEST(TurnWait, EveryFrameIsReadHoweverFarBehindTheReaderFalls) {
  const std::string answer = test::seventy_paragraphs_answer();
  // Chunks cut frames anywhere; a hundred of them come between two reads.
  const Paced paces[] = {{61, 1ms}, {1000, 1ms}, {4096, 1ms}, {8192, 1ms}, {65536, 100ms}};
  for (const Paced& pace : paces) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(pace.chunk) + " bytes a chunk" +
                   (streamed ? ", streamed" : ", whole"));
      auto w =
          run_replayed("answer-seventy-paragraphs.raw", "❯ Seventy paragraphs", pace, streamed);
      ASSERT_TRUE(w.result) << w.result.error();
      EXPECT_EQ(*w.result, answer);
      if (streamed) {
        EXPECT_EQ(sent_text(w), answer);
      }
    }
  }
  // Drawn at once, its start was never on the screen.
  auto w = run_replayed("answer-seventy-paragraphs-at-once.raw", "❯ Seventy paragraphs",
                        {4096, 1ms}, true);
  ASSERT_FALSE(w.result) << *w.result;
  EXPECT_TRUE(w.result.error().starts_with(kNotReadWhole)) << w.result.error();
  EXPECT_EQ(sent_text(w), "");
  // Frames dropped to stay within the session's bound went by unread.
  for (const bool streamed : {false, true}) {
    auto dropped = run_replayed("answer-seventy-paragraphs.raw", "❯ Seventy paragraphs",
                                {65536, 100ms, 12'000}, streamed);
    ASSERT_FALSE(dropped.result) << *dropped.result;
    EXPECT_TRUE(dropped.result.error().starts_with(kNotReadWhole)) << dropped.result.error();
    EXPECT_TRUE(answer.starts_with(sent_text(dropped))) << sent_text(dropped);
  }
}

// A recorded turn replayed through the session's own frame keeping, in
// chunks that cut anywhere and by readers that fall behind: `answer`
// exactly, whole and streamed.
void expect_read_exactly(const std::string& file, const std::string& echo,
                         const std::string& answer,
                         std::initializer_list<Paced> paces =
                             {{61, 1ms}, {1000, 1ms}, {4096, 1ms}, {8192, 5ms}, {65536, 100ms}},
                         const std::string& next_echo = "", const std::string& pasted = "",
                         const Holds& holds = {}) {
  for (const Paced& pace : paces) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(file + ", " + echo + ", " + std::to_string(pace.chunk) + " bytes a chunk" +
                   (streamed ? ", streamed" : ", whole"));
      auto w = run_replayed(file, echo, pace, streamed, next_echo, pasted, false, holds);
      ASSERT_TRUE(w.result) << w.result.error();
      EXPECT_EQ(*w.result, answer);
      if (streamed) {
        EXPECT_EQ(sent_text(w), answer);
      }
    }
  }
}

// Ordinary tall answers of the real CLI, drawn as it streams them, read
// through the session's own frame keeping in chunks that cut anywhere and
// by readers that fall behind: the answer whole and streamed, exactly.
// Each URL is drawn as a hyperlink in the middle of a frame; the table grows
// in frames that each repeat many rows of the one before; the paragraph is
// taller than the screen, drawn in parts while it streams and whole at the
// end.
TEST(TurnWait, TallAnswersAreReadWhole) {
  struct Case {
    const char* file;
    const char* echo;
    std::string answer;
  };
  const Case cases[] = {
      {"session-tall-links.raw", "❯ Please TALLLINKS now", test::tall_links_answer()},
      {"session-tall-table.raw", "❯ Please TALLTABLE now", test::tall_table_drawn()},
      {"session-long-paragraph.raw", "❯ Please LONGPARA now", test::long_paragraph_answer()},
  };
  for (const auto& c : cases) expect_read_exactly(c.file, c.echo, c.answer);
}

// The model's text of a recorded answer, as the CLI draws it: a fenced code
// block without its fence lines.
std::string drawn_model_text(const std::string& name) {
  return test::without_fences(test::read_fixture("cli-screens/model-text-" + name + ".md"));
}

// A recorded answer and the text the CLI drew of it.
struct RecordedAnswer {
  const char* file;
  const char* echo;
  const char* text;
  bool drawn_otherwise = false;  // as the CLI draws it: drawn-text-<text>.md
  // The start of a line right under a list item's row, drawn at the item's
  // text, that would not have fitted on that row: it reads as the row's
  // wrap, as the screen cannot tell them apart.
  const char* read_as_wrap = nullptr;
};

std::string drawn_answer(const RecordedAnswer& a) {
  // Blanks at a line's end the CLI does not write ("❯ " in a code block):
  // a screen never shows them.
  std::string text = test::without_line_end_blanks(
      a.drawn_otherwise
          ? test::read_fixture(std::string("cli-screens/drawn-text-") + a.text + ".md")
          : drawn_model_text(a.text));
  if (a.read_as_wrap) {
    const std::size_t at = text.find(a.read_as_wrap);
    const std::size_t line = text.rfind('\n', at);
    if (at == std::string::npos || line == std::string::npos) {
      ADD_FAILURE() << a.read_as_wrap << " not in " << a.text;
      return text;
    }
    text.replace(line, at - line, " ");
  }
  return text;
}

// Everyday answers of the real CLI, at 2000 and 400 characters a second: a
// list item that fills its row, a paragraph whose word that would end in the
// last column starts the next row (the CLI carries the space after a full
// row into the next), a code block shown twice with thirty paragraphs
// between; lists whose rows fill the last column (numbers drawn after a
// no-break space), code lines longer than a row, and a quote. Read through
// the session's own frame keeping, in chunks that cut anywhere and by
// readers that fall behind: exactly, whole and streamed.
TEST(TurnWait, EverydayAnswersAreReadExactly) {
  const RecordedAnswer cases[] = {
      {"session-chat-list.raw", "❯ Please CHATLIST now", "chat-list"},
      {"session-chat-list-slow.raw", "❯ Please CHATLIST now", "chat-list"},
      {"session-list-wrapped.raw", "❯ Please LISTWRAP now", "list-wrapped"},
      {"session-list-wrapped-slow.raw", "❯ Please LISTWRAP now", "list-wrapped"},
      {"session-code-twice.raw", "❯ Please CODETWICE now", "code-twice"},
      // A list right under a paragraph; rows after a full row; bullets and
      // numbers whose rows fill the last column; code lines longer than a
      // row, one with spaces and one without.
      {"answer-para-list.raw", "❯ Please PARALIST now", "para-list"},
      {"answer-carried-space.raw", "❯ Please CARRIED now", "carried-space"},
      {"answer-lists-full-rows.raw", "❯ Please LISTSFILL now", "lists-full-rows"},
      {"answer-numbered-ten.raw", "❯ Please NUMTEN now", "numbered-ten"},
      {"answer-code-long-lines.raw", "❯ Please CODELONG now", "code-long-lines"},
      // A quote the CLI draws with a bar at every row's start.
      {"answer-quote.raw", "❯ Please QUOTED now", "quote", true},
      {"answer-quote-slow.raw", "❯ Please QUOTED now", "quote", true},
  };
  for (const auto& c : cases) expect_read_exactly(c.file, c.echo, drawn_answer(c));
}

// Answers of the real CLI with every kind of character it draws: emoji of
// one code point and of several (a base with U+FE0F, joined by U+200D, skin
// tones, flags, keycaps), block characters in a paragraph and in list
// items, code lines longer than a row that start like a list item, and an
// ordered list inside a list, which the CLI draws with letters (roman
// numerals one level further, numbers again below that), lines typed with
// letters inside an item, code blocks and a heading right under a list
// item's full row, and rows that read like the CLI's own lines or name a
// spinner's verb. Read through the session's own frame keeping in chunks
// that cut inside every UTF-8 sequence and emoji, and by readers that fall
// behind: the text as drawn, whole and streamed.
TEST(TurnWait, EveryCharacterComesBackAsDrawn) {
  const RecordedAnswer cases[] = {
      {"session-emoji-list.raw", "❯ Please EMOJILIST now", "emoji-list"},
      {"session-emoji-zwj.raw", "❯ Please EMOJIZWJ now", "emoji-zwj"},
      // Emoji of Unicode 16 and 17, two columns on the CLI's screen.
      {"session-new-emoji.raw", "❯ Please NEWEMOJI now", "new-emoji"},
      // An emoji of several code points in a row's last two columns: "…".
      {"session-row-end-emoji.raw", "❯ Please ROWENDEMOJI now", "row-end-emoji", true},
      {"session-block-chars.raw", "❯ Please BLOCKCHARS now", "block-chars"},
      {"session-code-marks.raw", "❯ Please CODEMARKS now", "code-marks", true},
      {"session-nested-letters.raw", "❯ Please NESTEDLETTERS now", "nested-letters", true},
      // Letters one level down, roman numerals two, numbers again three.
      {"answer-nested-levels.raw", "❯ Please MARKLISTBULLETORDERED now", "nested-levels", true},
      // Rows that read like the CLI's own lines, and a spinner's verb, in
      // the model's block.
      {"session-own-rows.raw", "❯ Please OWNROWS now", "own-rows", true},
      {"session-busy-words.raw", "❯ Please BUSYWORDS now", "busy-words"},
      // At the block's indent right under an item's full row: code in the
      // default pen and in a colour, a heading in bold.
      {"session-list-then-block.raw", "❯ Please LISTTHENBLOCK now", "list-then-block", true},
      // Lines typed with letters inside an item ("a. …"), which the CLI
      // wraps at the letter; one right under a full row of an item.
      {"session-typed-letters.raw", "❯ Please TYPEDLETTERS now", "typed-letters", false,
       "c. 1900 was the year"},
      // Rows where the CLI draws its own lines, or of their shape: code rows
      // deep enough to end in the column its notices end in, one
      // right-aligned there, a quoted input box, an answer that opens like
      // a call the CLI draws.
      {"session-deep-rows.raw", "❯ Please DEEPROWS now", "deep-rows", true},
      {"session-quoted-box.raw", "❯ Please QUOTEDBOX now", "quoted-box", true},
      {"session-call-shaped.raw", "❯ Please CALLSHAPED now", "call-shaped"},
      // A line, a shell command the CLI runs and folds into its summary in
      // its grey, a line: the model's two blocks.
      {"session-shell-summary.raw", "❯ SHELLRUN", "shell-summary"},
  };
  const auto paces = {Paced{1, 1ms},  Paced{2, 1ms},    Paced{3, 1ms},      Paced{7, 1ms},
                      Paced{61, 1ms}, Paced{4096, 1ms}, Paced{65536, 100ms}};
  for (const auto& c : cases) expect_read_exactly(c.file, c.echo, drawn_answer(c), paces);
  // A call of the client's tool, after a line or as the first block (the
  // CLI's line for it then right under the echo), the model's text with a
  // result mark after its placeholder result; then the turn with the
  // client's result, which answers with one too.
  const std::string then = "Here:\n⎿ the result\nSunny.";
  const std::string after = "It is 18 degrees.\n⎿ from the tool\nDone.";
  const std::string next = "❯ Conversation so far:";
  expect_read_exactly("session-tool-result-mark.raw", "❯ WXLEAD", "Let me check.\n\n" + then, paces,
                      next);
  expect_read_exactly("session-tool-result-mark-bare.raw", "❯ WXBARE", then, paces, next);
  for (const char* file : {"session-tool-result-mark.raw", "session-tool-result-mark-bare.raw"})
    expect_read_exactly(file, next, after, paces);
}

// Turns around the CLI's own lines, recorded through the daemon: a call of
// its tools that failed or that it refused (its summary "Ran 1 shell command
// · 1 failed", "⎿  Error: No such tool available: …", both starting in its
// grey and going on in its error colour), prompts that quote its lines (rows
// of the echo that start with "●" or "⎿"), the client's round trip whose
// result turn pastes the first reply back with a "⎿" row of the model's, a
// call of the client's tool drawn on a loaded machine (its bullet blinked
// off beside a blank the CLI wrote with the text) and one drawn without the
// full-screen view, and code comments in their highlight pens. The model's
// blocks alone, whole and streamed; then the key's next turn.
TEST(TurnWait, TheCliLinesAroundCallsAreNeverTheAnswer) {
  const auto paces = {Paced{1, 1ms}, Paced{7, 1ms}, Paced{61, 1ms}, Paced{4096, 1ms},
                      Paced{65536, 100ms}};
  struct Case {
    const char* file;
    const char* echo;
    std::string answer;
    const char* next_echo;
    std::string pasted = "";  // the prompt, where its echo quotes the CLI's lines
  };
  const std::string round_trip =
      "Conversation so far:\nUser: WEATHER18Q: what is the weather in Paris?\n\nAssistant: "
      "Let me check.\n\nHere:\n⎿ the result\nSunny.\n<tool_call>{\"id\":\"toolu_"
      "08839252a0e1404da4b0cd4d\",\"input\":{\"city\":\"Paris\"},\"name\":\"get_weather\"}</"
      "tool_call>\n\nUser (this turn): [tool_result for toolu_08839252a0e1404da4b0cd4d]: RESULT18C "
      "for WEATHER18Q";
  const Case cases[] = {
      {"session-shell-failed.raw", "❯ SHELLFAIL0Q", "Let me check.\n\nIt failed with 3.",
       "❯ NEXT0Q"},
      {"session-read-missing.raw", "❯ READMISSING2Q", "Let me look.\n\nThere is no such file.",
       "❯ NEXT2Q"},
      {"session-no-such-tool.raw", "❯ TODOLIST4Q", "Let me note it.\n\nNoted.", "❯ NEXT4Q"},
      // The CLI's own tools switched off: its refusal.
      {"session-bash-refused.raw", "❯ BASHREFUSED8Q", "Let me list.\n\nI cannot run it.",
       "❯ NEXT8Q"},
      {"session-webfetch-refused.raw", "❯ WEBFETCH12Q", "Let me fetch.\n\nI cannot fetch it.",
       "❯ NEXT12Q"},
      {"session-quoted-lines.raw", "❯ QUOTEDLINES14Q", "It read the config file: 12 lines.",
       "❯ NEXT14Q",
       "QUOTEDLINES14Q: It drew:\n\n● Read(config.json)\n  ⎿  Read 12 lines (ctrl+o to "
       "expand)\n\nExplain."},
      {"session-quoted-short.raw", "❯ QUOTEDSHORT17Q", "Three lines.", "❯ NEXT17Q",
       "QUOTEDSHORT17Q first line\n⎿ second line\nthird line"},
      {"session-round-trip-whole.raw", "❯ WEATHER18Q",
       "Let me check.\n\nHere:\n⎿ the result\nSunny.", "❯ Conversation so far:"},
      {"session-round-trip-whole.raw", "❯ Conversation so far:",
       "It is 18 degrees.\n⎿ from the tool\nDone.", "❯ NEXT18Q", round_trip},
      {"session-tool-call-loaded.raw", "❯ TOOLaK2R2Q", "Calling the tool.\n\nTool done 2 2.", ""},
      {"session-call-inline.raw", "❯ WXLEAD", "Let me check.\n\nHere:\n⎿ the result\nSunny.", ""},
  };
  for (const auto& c : cases) {
    expect_read_exactly(c.file, c.echo, c.answer, paces, c.next_echo, c.pasted);
  }
  // The key's next turn, after each.
  for (const auto& [file, echo, answer] :
       {std::tuple{"session-shell-failed.raw", "❯ NEXT0Q", "Next answer 0."},
        std::tuple{"session-no-such-tool.raw", "❯ NEXT4Q", "Next answer 4."},
        std::tuple{"session-webfetch-refused.raw", "❯ NEXT12Q", "Next answer 12."},
        std::tuple{"session-quoted-lines.raw", "❯ NEXT14Q", "Next answer 14."},
        std::tuple{"session-round-trip-whole.raw", "❯ NEXT18Q", "Next answer 18."}}) {
    expect_read_exactly(file, echo, answer, paces);
  }
  expect_read_exactly(
      "session-code-comments.raw", "❯ Please give answer:code-comments",
      test::without_line_end_blanks(test::read_fixture("cli-screens/drawn-text-code-comments.md")),
      paces);
}

// The same under a theme whose highlighter draws code in the CLI's own grey
// (light ANSI: palette 8 for a preprocessor's `#`, decorators, annotations,
// markup, hunk headers, a shebang), in the full-screen view and in the
// classic one (the CLI without its alternate screen, which draws below the
// scrolled text): code of fourteen languages, a block that opens the answer,
// single rows of code ending it, prose opening with inline code; failed and
// refused calls of the CLI's own tools around such code (one whose line the
// view drew anew once the answer pushed it up), the client's round trip, a
// prompt quoting the CLI's lines. And the dark ANSI theme, whose grey is
// another palette colour. The model's text alone, whole and streamed; then
// the key's next turn.
TEST(TurnWait, CodeInTheCliGreyIsTheModelsAndItsLinesStayOut) {
  const auto paces = {Paced{1, 1ms}, Paced{7, 1ms}, Paced{61, 1ms}, Paced{4096, 1ms},
                      Paced{65536, 100ms}};
  // The prompt as pasted: a tall answer pushes its echo off the screen.
  const RecordedAnswer answers[] = {
      {"session-grey-code.raw", "Please give answer:code-grey@2000cps now", "code-grey", true},
      {"session-grey-code-ends.raw", "Please give answer:code-grey-ends@2000cps now",
       "code-grey-ends", true},
      {"session-grey-code-opens.raw", "Please give answer:code-grey-opens@2000cps now",
       "code-grey-opens", true},
      {"session-dark-ansi-code.raw", "Please give answer:code-grey@2000cps now", "code-grey", true},
  };
  for (const auto& a : answers)
    expect_read_exactly(a.file, std::string("❯ ") + a.echo, drawn_answer(a), paces, "", a.echo);
  const std::string shell_code = test::without_fences("Let me check.\n\n" + test::grey_led_code(0));
  const std::string read_tall = test::without_fences("Let me look.\n\n" + test::grey_led_code(40));
  const std::string round_trip =
      "Conversation so far:\nUser: WEATHER0Q: what is the weather in Paris?\n\nAssistant: Let me "
      "check.\n\nHere:\n\n\\@lru_cache\n<tool_call>{\"id\":\"toolu_ID\",\"input\":{\"city\":"
      "\"Paris\"},\"name\":\"get_weather\"}</tool_call>\n\nUser (this turn): [tool_result for "
      "toolu_ID]: RESULT18C for WEATHER0Q";
  const auto pasted_round_trip = [&](const std::string& id) {
    std::string text = round_trip;
    for (auto at = text.find("toolu_ID"); at != std::string::npos; at = text.find("toolu_ID"))
      text.replace(at, 8, "toolu_" + id);
    return text;
  };
  struct Case {
    const char* file;
    const char* echo;
    std::string answer;
    const char* next_echo;
    std::string pasted = "";
  };
  const Case cases[] = {
      {"session-grey-shell-code.raw", "❯ SHELLCODE0Q", shell_code, "❯ NEXT0Q"},
      {"session-grey-read-tall.raw", "❯ READTALL0Q", read_tall, "❯ NEXT0Q",
       "READTALL0Q: read missing.txt."},
      {"session-grey-webfetch-refused.raw", "❯ WEBFETCH0Q", "Let me fetch.\n\nI cannot fetch it.",
       "❯ NEXT0Q"},
      {"session-grey-quoted-lines.raw", "❯ QUOTEDLINES0Q", "It read the config file: 12 lines.",
       "❯ NEXT0Q",
       "QUOTEDLINES0Q: It drew:\n\n● Read(config.json)\n  ⎿  Read 12 lines (ctrl+o to "
       "expand)\n\nExplain."},
      {"session-grey-round-trip.raw", "❯ WEATHER0Q", "Let me check.\n\nHere:\n\n@lru_cache",
       "❯ Conversation so far:"},
      {"session-grey-round-trip.raw",
       "❯ Conversation so far:", "It is 18 degrees.\n\n#define DEGREES 18", "❯ NEXT0Q",
       pasted_round_trip("2d0db1deed9d4189ac9a61c2")},
      {"session-grey-classic-shell-code.raw", "❯ SHELLCODE0Q", shell_code, "❯ NEXT0Q"},
      {"session-grey-classic-read-tall.raw", "❯ READTALL0Q", read_tall, "❯ NEXT0Q",
       "READTALL0Q: read missing.txt."},
      {"session-grey-classic-round-trip.raw", "❯ WEATHER0Q", "Let me check.\n\nHere:\n\n@lru_cache",
       "❯ Conversation so far:"},
      {"session-grey-classic-round-trip.raw",
       "❯ Conversation so far:", "It is 18 degrees.\n\n#define DEGREES 18", "❯ NEXT0Q",
       pasted_round_trip("b0b4f61359214b0ba5d94e23")},
      {"session-dark-ansi-shell-code.raw", "❯ SHELLCODE0Q", shell_code, "❯ NEXT0Q"},
  };
  for (const auto& c : cases)
    expect_read_exactly(c.file, c.echo, c.answer, paces, c.next_echo, c.pasted);
  for (const char* file :
       {"session-grey-shell-code.raw", "session-grey-read-tall.raw", "session-grey-round-trip.raw",
        "session-grey-classic-read-tall.raw", "session-grey-classic-round-trip.raw"})
    expect_read_exactly(file, "❯ NEXT0Q", "Next answer 0.", paces);
}

// Turns in which the model starts the CLI's own agents (one; two at once,
// drawn as a tree of their names and results; one that answers at length;
// one that takes seconds, its call drawn running, then done), which run
// inside the turn: the model's text before and after them alone, whole and
// streamed, never the CLI's rows about the agents; then the key's next turn.
TEST(TurnWait, TheCliAgentsAreNoAnswerText) {
  const auto paces = {Paced{1, 1ms}, Paced{7, 1ms}, Paced{61, 1ms}, Paced{4096, 1ms},
                      Paced{65536, 100ms}};
  for (const char* file : {"session-agent-one.raw", "session-agents-two.raw",
                           "session-agent-words.raw", "session-agent-slow.raw"}) {
    expect_read_exactly(file, "❯ AGENTS0Q", "Let me ask a helper.\n\nThe helpers say 42.", paces,
                        "❯ NEXT0Q");
    expect_read_exactly(file, "❯ NEXT0Q", "Next answer 0.", paces);
  }
}

// Turns of a CLI whose user keeps hooks in its settings, in the full-screen
// and the classic view and a light theme: a Stop hook that fails or sends
// the model on (the CLI's summary "Ran 1 stop hook", its bullet in the
// default pen, over the hook's many lines: a bullet, a `⎿`, a blank line and
// a row longer than the screen among them), a tool hook that denies the
// shell or fails after it (the hook's words under the CLI's grey line), and
// hooks that speak or succeed. The model's text alone, whole and streamed;
// then the key's next turn, which the Stop hooks end alike.
TEST(TurnWait, TheCliHookLinesAreNoAnswerText) {
  const auto paces = {Paced{1, 1ms}, Paced{7, 1ms}, Paced{61, 1ms}, Paced{4096, 1ms},
                      Paced{65536, 100ms}};
  struct Case {
    const char* name;
    int n;  // the case's number in its prompts
    std::string answer, next;
  };
  const Case cases[] = {
      {"stop-fail", 0, "The answer is 0, said plainly.", "Next answer 0."},
      {"stop-more", 1, "Answer 1.\n\nAnd bye.", "Next answer 1.\n\nAnd bye."},
      {"pre-deny", 2, "Running it.\n\nIt was refused.", "Next answer 2."},
      {"post-fail", 3, "Running it.\n\nIt ran.", "Next answer 3."},
      {"kept", 5, "Running it.\n\nIt ran.", "Next answer 5."},
  };
  for (const char* look : {"", "classic-", "light-ansi-"}) {
    for (const auto& c : cases) {
      const std::string file = std::string("session-hook-") + look + c.name + ".raw";
      const std::string n = std::to_string(c.n);
      expect_read_exactly(file, "❯ HOOKCASE" + n + "Q", c.answer, paces, "❯ NEXT" + n + "Q");
      expect_read_exactly(file, "❯ NEXT" + n + "Q", c.next, paces);
    }
  }
}

// The keys the daemon types into the CLI's auto-mode dialogs, and the
// state of them each frame may show: the dialog saying the safety check
// cannot get through (Enter), its approval of a call (Tab), the field of
// "No" opened (the words), the words in it (Enter).
std::string auto_mode_key(const std::string& screen) {
  if (is_auto_mode_unchecked(screen)) return "\r";
  if (is_unnumbered_approval(screen)) return "\t";
  if (screen.find("❯ No, and tell") != std::string::npos) return std::string(pty::kPasteEnd);
  if (screen.find("❯ No, " + std::string(kNoConsentWords)) != std::string::npos) return "\r\n";
  return "";
}

// What the recorded CLI drew after each of its auto-mode dialogs' states
// came (past the replay's start) is fed only once the daemon typed the key
// that led it on: from the end of the frame that showed the state, or, in
// the classic view, where the CLI ends no frame under a dialog, from the end
// of the dialog's last row (the session shows it once no more bytes come).
void hold_auto_mode_keys(test::ReplaySession& session, const std::string& raw, std::size_t from) {
  const std::vector<std::size_t> ends = pty::Screen().frame_ends(raw);
  std::vector<std::size_t> cuts = ends;
  for (std::size_t at = raw.find('\x1b'); at != std::string::npos; at = raw.find('\x1b', at + 1))
    cuts.push_back(at);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::string> states;
  pty::Screen screen;
  std::size_t fed = 0;
  for (std::size_t end : cuts) {
    screen.feed(std::string_view(raw).substr(fed, end - fed));
    fed = end;
    states.push_back(auto_mode_key(screen.text()));
  }
  std::string held;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    if (states[i].empty() || states[i] == held || cuts[i] <= from || cuts[i] >= raw.size())
      continue;
    held = states[i];
    std::size_t at = cuts[i];
    for (std::size_t k = i; k < cuts.size(); ++k) {
      if (!std::binary_search(ends.begin(), ends.end(), cuts[k])) continue;
      if (states[k] == held) at = cuts[k];
      break;
    }
    if (at < raw.size()) session.hold_until(at, held == "\r\n" ? "\r" : held);
  }
}

// Turns of a CLI whose user's settings switch its bypass mode off, so that
// it runs in auto mode, whose safety check the mock does not pass: a shell
// call that touches a file and a call of the client's tool, in the
// full-screen and the classic view and a light theme. The CLI stops the
// first call with its dialog (stay in auto mode, leave it, or cancel), then
// asks for approval; the daemon stays (Enter, never shift+Tab or Esc) and
// refuses with its words (Tab, the words, Enter), each key once the screen
// showed the one before took. The model's text alone, whole and streamed;
// then the key's next turn.
TEST(TurnWait, TheAutoModeDialogsAreAnsweredAndTheTurnGoesOn) {
  const auto paces = {Paced{7, 1ms}, Paced{61, 1ms}, Paced{4096, 1ms}, Paced{65536, 100ms}};
  struct Case {
    const char* name;
    int n;  // the case's number in its prompts
    std::string answer;
  };
  const Case cases[] = {
      {"shell", 0, "Running it.\n\nIt was not run."},
      {"client", 1, "It was not called."},
  };
  const std::string paste =
      std::string(pty::kPasteStart) + std::string(kNoConsentWords) + std::string(pty::kPasteEnd);
  for (const char* look : {"", "classic-", "light-ansi-"}) {
    for (const auto& c : cases) {
      const std::string file = std::string("session-auto-mode-") + look + c.name + ".raw";
      const std::string n = std::to_string(c.n);
      for (const Paced& pace : paces) {
        for (const bool streamed : {false, true}) {
          SCOPED_TRACE(file + ", " + std::to_string(pace.chunk) + " bytes a chunk" +
                       (streamed ? ", streamed" : ", whole"));
          auto w = run_replayed(file, "❯ HOOKCASE" + n + "Q", pace, streamed, "❯ NEXT" + n + "Q",
                                "", false, hold_auto_mode_keys);
          ASSERT_TRUE(w.result) << w.result.error();
          EXPECT_EQ(*w.result, c.answer);
          if (streamed) {
            EXPECT_EQ(sent_text(w), c.answer);
          }
          // Enter to stay, then the refusal; never shift+Tab, never Esc.
          const std::vector<std::string> keys = {"\r", "\t", paste, "\r"};
          EXPECT_EQ(w.writes, keys);
        }
      }
      expect_read_exactly(file, "❯ NEXT" + n + "Q", "Next answer " + n + ".", paces);
    }
  }
}

// The model reads a file, then edits it, and a user's hook asks a person's
// consent for the edit, which the turn refuses key by key (the replay draws
// each of the dialog's states only once its key is typed); whole, then
// streamed, on one CLI, each followed by the key's next turn. While the
// dialog stands in the input box's place, and after the classic view
// repaints its whole screen as the dialog closes, the CLI's collapsed line
// for the read ("Read 1 file") and its lines for the refused edit are no
// answer text: the model's text alone, in both views and every theme.
TEST(TurnWait, AReadThenARefusedEditIsTheModelsTextAlone) {
  const auto paces = {Paced{7, 1ms}, Paced{61, 1ms}, Paced{4096, 1ms}, Paced{65536, 100ms}};
  for (const char* look :
       {"", "light-ansi-", "classic-", "classic-light-", "classic-dark-ansi-",
        "classic-light-ansi-", "classic-dark-daltonized-", "classic-light-daltonized-"}) {
    const std::string file = std::string("session-hook-") + look + "ask-edit.raw";
    for (const int n : {0, 1}) {
      const std::string i = std::to_string(n);
      expect_read_exactly(file, "❯ HOOKCASE" + i + "Q",
                          "Reading it.\n\nEditing it.\n\nIt is edited.", paces, "❯ NEXT" + i + "Q");
      expect_read_exactly(file, "❯ NEXT" + i + "Q", "Next answer " + i + ".", paces,
                          n == 0 ? "❯ HOOKCASE1Q" : "");
    }
  }
}

// A prompt that a user's prompt hook kept from the model, in every look:
// blocked (exit 2, or a JSON "block"), the CLI put the prompt back in its
// input box and drew its notice where the echo stood; stopped ("continue":
// false), it kept the echo and drew its notice under it. A prompt taller
// than the screen pushes the blocked notice's head, with the hook's words,
// off the top: the full-screen view brings it back a PageUp at a time (the
// replay draws each page only once the key is typed), the classic view
// never drew it. The turn fails at once (well before its limit) as blocked,
// with the hook's words where the CLI drew them, whole and streamed, and
// sends no text.
TEST(TurnWait, APromptTheHookKeptBackFailsAtOnce) {
  const auto paces = {Paced{7, 1ms}, Paced{61, 1ms}, Paced{4096, 1ms}, Paced{65536, 100ms}};
  const std::string blocked = "daemon_prompt_blocked: the CLI's prompt hook blocked the prompt";
  const std::string reason = "No secrets leave this machine";
  const std::string with_command = ": [/tmp/wm-test-*/home/hooks/prompt-block.sh]: " + reason;
  struct Case {
    const char* file;  // session-hook-<file>.raw
    int n;             // the case's number in its prompt
    bool tall;         // the recorded prompt is tall_prompt's
    std::string error;
    bool paged = false;  // PageUps typed to bring the notice's head back
  };
  const Case cases[] = {
      {"prompt-blocked", 6, false, blocked + with_command},
      {"classic-prompt-blocked", 6, false, blocked + with_command},
      {"light-ansi-prompt-blocked", 6, false, blocked + with_command},
      {"prompt-stop", 0, false, blocked + ": " + reason},
      {"classic-prompt-stop", 0, false, blocked + ": " + reason},
      {"light-ansi-prompt-stop", 0, false, blocked + ": " + reason},
      {"prompt-stop-tall", 3, true, blocked + ": " + reason},
      {"classic-prompt-stop-tall", 3, true, blocked + ": " + reason},
      {"prompt-tall", 0, true, blocked + with_command, true},
      {"light-ansi-prompt-tall", 0, true, blocked + with_command, true},
      {"classic-prompt-tall", 2, true, blocked, true},
      {"prompt-json-tall", 2, true, blocked + ": " + reason, true},
  };
  for (const auto& c : cases) {
    for (const Paced& pace : paces) {
      for (const bool streamed : {false, true}) {
        const std::string file = std::string("session-hook-") + c.file + ".raw";
        SCOPED_TRACE(file + ", " + std::to_string(pace.chunk) + " bytes a chunk" +
                     (streamed ? ", streamed" : ", whole"));
        const std::string first = "BLOCKME HOOKCASE" + std::to_string(c.n) + "Q: what is it?";
        // A tall prompt's echo never shows whole: the turn starts at its paste.
        auto w = c.tall ? run_replayed(file, "[Pasted text #1", pace, streamed, "",
                                       test::tall_prompt(first), c.paged)
                        : run_replayed(file, "❯ " + first.substr(0, 18), pace, streamed, "", first);
        ASSERT_FALSE(w.result) << *w.result;
        const std::string& got = w.result.error();
        const std::size_t star = c.error.find('*');
        if (star == std::string::npos) {
          EXPECT_EQ(got, c.error);
        } else {
          EXPECT_TRUE(got.starts_with(c.error.substr(0, star))) << got;
          EXPECT_TRUE(got.ends_with(c.error.substr(star + 1))) << got;
        }
        EXPECT_LT(w.elapsed, 10s);
        EXPECT_EQ(sent_text(w), "");
        // Pages turned only where the notice's head left the screen.
        const bool paged = std::find(w.writes.begin(), w.writes.end(), "\x1b[5~") != w.writes.end();
        EXPECT_EQ(paged, c.paged);
        // A view that moved is left at its bottom, as it was given back.
        const bool moved = c.paged && !std::string_view(c.file).starts_with("classic");
        if (moved) {
          EXPECT_EQ(w.screen, w.given_back);
        }
      }
    }
  }
}

// Dialogs of the real CLI without a field for words, in every look,
// replayed in chunks that cut anywhere: the fetch dialog a user's hook or
// the user's own rule asked for, and the plan dialog, whose first option
// would switch the permission mode. Each key's effect is drawn only once
// the key is typed (Down to its "No", Enter, which stops the model's turn;
// the words pasted as the next prompt, Enter), and the turn goes on past
// the words' echo to the model's answer, whole and streamed, that text
// alone; then the key's next turn. No Yes is ever typed.
TEST(TurnWait, ADialogWithoutAFieldIsRefusedAndTheTurnGoesOn) {
  const std::string down = "\x1b[B";
  const std::string paste = "\x1b[200~" + std::string(kNoConsentWords) + "\x1b[201~";
  const auto state = [](const std::string& screen) -> std::string {
    if (const auto d = dialog_options(screen)) return "option " + std::to_string(d->marked);
    const auto box = pty::read_input_box(screen);
    if (!box) return "";
    return box->text.find(kNoConsentWords) != std::string::npos ? "words" : "box";
  };
  struct Case {
    std::string file;
    int n;           // the case's number in its prompts
    unsigned downs;  // to the dialog's "No"
    std::string answer;
  };
  std::vector<Case> cases;
  for (const std::string look : {"", "classic-", "light-ansi-"}) {
    const std::string fetched = "Fetching it.\n\nIt was not fetched.";
    cases.push_back({"session-hook-" + look + "ask-fetch.raw", 0, 2, fetched});
    cases.push_back({"session-hook-" + look + "perm-fetch.raw", 1, 2, fetched});
  }
  for (const char* file : {"session-plan-exit.raw", "session-plan-exit-classic.raw",
                           "session-plan-exit-light-ansi.raw"})
    cases.push_back({file, 0, 1, "It stayed in plan mode."});
  for (const Case& c : cases) {
    const std::string n = std::to_string(c.n);
    const std::string first = "HOOKCASE" + n + "Q: what is it?";
    std::string raw = recorded_turns(c.file);
    // Up to the key's next call; the baseline up to this turn's echo.
    pty::Screen screen;
    std::string baseline;
    std::size_t from = 0, fed = 0;
    bool echoed = false;
    for (std::size_t end : frame_ends(raw)) {
      screen.feed(std::string_view(raw).substr(fed, end - fed));
      const std::string text = screen.text();
      if (text.find("❯ NEXT" + n + "Q") != std::string::npos) {
        raw.resize(fed);
        break;
      }
      fed = end;
      echoed = echoed || text.find("❯ " + first) != std::string::npos;
      if (!echoed) {
        baseline = text;
        from = end;
      }
    }
    // Where each key's effect begins: the bytes after it wait for the key.
    std::vector<std::pair<std::size_t, std::string>> holds;
    pty::Screen replayed;
    replayed.feed(std::string_view(raw).substr(0, from));
    std::string was = state(replayed.text());
    std::size_t at = from;
    for (std::size_t end : frame_ends(raw)) {
      if (end <= from) continue;
      replayed.feed(std::string_view(raw).substr(at, end - at));
      const std::string now = state(replayed.text());
      if (now != was && !was.empty() && !now.empty()) {
        if (was.starts_with("option") && now.starts_with("option") && now > was) {
          holds.emplace_back(at, down);
        } else if (was == "option " + std::to_string(c.downs + 1) && now == "box") {
          holds.emplace_back(at, "\r");
        } else if (was == "box" && now == "words" && holds.size() == c.downs + 1) {
          holds.emplace_back(at, "\x1b[201~");
        } else if (was == "words" && holds.size() == c.downs + 2) {
          holds.emplace_back(at, "\r");
        }
      }
      if (!now.empty()) was = now;
      at = end;
    }
    ASSERT_EQ(holds.size(), c.downs + 3) << c.file;
    std::vector<std::string> keys(c.downs, down);
    keys.insert(keys.end(), {"\r", paste, "\r"});
    const auto paces = {Paced{7, 1ms}, Paced{61, 1ms}, Paced{4096, 1ms}, Paced{65536, 100ms}};
    for (const Paced& pace : paces) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(c.file + ", " + std::to_string(pace.chunk) + " bytes a chunk" +
                     (streamed ? ", streamed" : ", whole"));
        VirtualClock clock;
        test::ReplaySession session(clock, raw, from, pace.chunk, pace.per_chunk);
        for (const auto& [offset, key] : holds) session.hold_until(offset, key);
        Waited w = wait_on(
            session, clock,
            {.baseline = baseline, .timeout_ms = 60'000, .with_sender = streamed, .prompt = first});
        ASSERT_TRUE(w.result) << w.result.error();
        EXPECT_EQ(*w.result, c.answer);
        if (streamed) {
          EXPECT_EQ(sent_text(w), c.answer);
        }
        EXPECT_EQ(session.writes(), keys);
        EXPECT_LT(w.elapsed, 30s);
      }
    }
    expect_read_exactly(c.file, "❯ NEXT" + n + "Q", "Next answer " + n + ".", paces);
  }
}

// Tall answers of the real CLI at paces from a model's to far faster than
// the CLI draws (the recorded turns say which): the answer, whole and
// streamed, or the turn fails as not read whole, and then what was streamed
// is where the answer starts. Never other text. A paragraph cut while it
// streamed reads as one line when the cuts were seen made, fails when the
// CLI drew so much at once that a cut could go unseen; lines the CLI never
// showed, a table laid out anew after its top left, and paragraphs that all
// read alike cannot be read whole.
TEST(TurnWait, RecordedTallAnswersAreTheAnswerOrFailAsNotReadWhole) {
  auto numbered = [](const std::string& word, int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += (i > 1 ? " " : "") + word + std::to_string(i);
    return out + ".";
  };
  auto lines = [](int n, const std::string& sep, auto line) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += (i > 1 ? sep : "") + line(std::to_string(i));
    return out;
  };
  const std::string code = lines(300, "\n", [](const std::string& i) {
    return "value_" + i + " = compute(" + i + ", " + i + " + 1, " + i + " + 2)  # line " + i;
  });
  const std::string list = lines(80, "\n", [](const std::string& i) {
    return "- item " + i + ": short text about one thing";
  });
  const std::string said = lines(
      200, "\n", [](const std::string& i) { return "Line " + i + " says something short here."; });
  const std::string same =
      lines(60, "\n\n", [](const std::string&) { return "The same paragraph again."; });
  const std::string blocks = lines(30, "\n\n", [](const std::string& i) {
    return "def check_" + i + "(x):\n    if x > " + i +
           ":\n        pass\n    else:\n        pass\n\n    return x";
  });
  enum Outcome { Exact, NotWhole, Either };
  struct Case {
    const char* file;
    const char* marker;
    std::string answer;  // or, when it cannot be read whole, where it starts
    Outcome outcome;
  };
  const Case cases[] = {
      {"answer-paragraph-cut.raw", "PARAMID", numbered("token", 2600), Exact},
      {"answer-paragraph-slow.raw", "PARASLOW", numbered("word", 500), Exact},
      {"answer-code-tall.raw", "CODEBIGSLOW", code, Exact},
      {"answer-list-tall.raw", "LISTEIGHTY", list, Exact},
      {"answer-code-blocks-alike.raw", "CODEREPEAT", blocks, Exact},
      {"answer-paragraph-cut-unseen.raw", "PARAFAST", numbered("token", 2600), NotWhole},
      {"answer-lines-skipped.raw", "LINESFAST", said, NotWhole},
      {"answer-table-laid-anew.raw", "TABLEWIDE", "Here are the rows:", NotWhole},
      {"answer-same-paragraphs.raw", "SAMESIXTY", same, Either},
  };
  for (const auto& c : cases) {
    for (const Paced& pace : {Paced{4096, 1ms}, Paced{65536, 100ms}}) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(std::string(c.file) + ", " + std::to_string(pace.chunk) + " bytes a chunk" +
                     (streamed ? ", streamed" : ", whole"));
        auto w = run_replayed(c.file, std::string("❯ Please ") + c.marker + " now", pace, streamed);
        EXPECT_TRUE(c.answer.starts_with(sent_text(w))) << sent_text(w);
        if (w.result) {
          EXPECT_NE(c.outcome, NotWhole);
          EXPECT_EQ(*w.result, c.answer);
          if (streamed) {
            EXPECT_EQ(sent_text(w), c.answer);
          }
        } else {
          EXPECT_NE(c.outcome, Exact) << w.result.error();
          EXPECT_TRUE(w.result.error().starts_with(kNotReadWhole)) << w.result.error();
        }
      }
    }
  }
}

// A paragraph streamed at a model's pace goes out as the CLI draws it, a
// word at a time behind the one being drawn, not once it is whole.
TEST(TurnWait, AParagraphStreamsAsItIsDrawn) {
  const std::string answer = test::paced_paragraph_answer();
  auto w = run_replayed("answer-paragraph-slow.raw", "❯ Please PARASLOW now", {64, 10ms}, true);
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_EQ(sent_text(w), answer);
  const auto pieces = deltas(w.events);
  ASSERT_GE(pieces.size(), 10u);
  EXPECT_LT(pieces.front().size(), answer.size() / 20) << pieces.front();
}

// An attempt the CLI gave up after drawing whole lines of it: it wiped them
// and drew its notice and the final answer in a new block. Whole, the
// answer is the final attempt's text alone. Streamed, lines that went out
// before the CLI gave up cannot be taken back: the turn fails as an
// upstream failure once the final answer does not go on from them; with
// nothing sent yet, the final answer streams. Read frame by frame, every
// third frame, mid-frame, and at the pace of a reader far behind.
TEST(TurnWait, AnAttemptTheCliGaveUpIsNeverTheAnswer) {
  const std::string file = "session-stream-retried-after-lines.raw";
  const std::string echo = "❯ Please DROPLINES now";
  const std::string partial = "Partial line one.\nPartial line two.\nPartial line three.";
  const std::string final_text = "Final line one.\nFinal line two.\nFinal line three.";
  auto check = [&](const Waited& w, bool streamed) {
    if (!streamed) {
      ASSERT_TRUE(w.result) << w.result.error();
      EXPECT_EQ(*w.result, final_text);
      return;
    }
    const std::string sent = sent_text(w);
    if (w.result) {
      EXPECT_EQ(*w.result, final_text);
      EXPECT_EQ(sent, final_text);
      return;
    }
    EXPECT_TRUE(w.result.error().starts_with("daemon_claude_api_error:")) << w.result.error();
    EXPECT_NE(w.result.error().find("after part of the answer was sent"), std::string::npos);
    EXPECT_FALSE(sent.empty());
    EXPECT_TRUE(partial.starts_with(sent)) << sent;
  };
  for (const auto& [every, chunk] :
       {std::pair<std::size_t, std::size_t>{1, 0}, {3, 0}, {1, 61}, {1, 200}}) {
    const Replay r = replay(file, echo, "", every, chunk);
    ASSERT_FALSE(r.screens.empty());
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE("every " + std::to_string(every) + " chunk " + std::to_string(chunk) +
                   (streamed ? ", streamed" : ", whole"));
      auto w = run_replay(r, streamed);
      check(w, streamed);
      // Frame by frame the partial lines were read while the CLI worked.
      if (streamed && every == 1 && chunk == 0) {
        EXPECT_FALSE(w.result);
      }
    }
  }
  for (const Paced& pace : {Paced{61, 1ms}, Paced{300, 5ms}, Paced{8192, 100ms}}) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(pace.chunk) + " bytes a chunk" +
                   (streamed ? ", streamed" : ", whole"));
      check(run_replayed(file, echo, pace, streamed), streamed);
    }
  }
}

// The CLI's own notices, replayed from its output frame by frame, every
// third frame, and in chunks that cut its frames anywhere (a failure line
// drawn before the footer leaves its busy state): a turn that ends on them
// failed upstream, with the CLI's line and nothing streamed, whole or
// streamed; an answer among them is the model's text alone.
TEST(TurnWait, RecordedNoticesAreNeverTheAnswer) {
  struct Case {
    const char* file;
    const char* echo;
    std::string answer;  // or
    std::string error;   // how the error starts
  };
  const Case cases[] = {
      {"session-usage-limit.raw", "❯ Please LIMITHIT now", "",
       "daemon_api_error: You've hit your 5-hour limit · resets 10:25pm (UTC)"},
      {"session-prompt-too-long.raw", "❯ Please TOOLONG now", "",
       "daemon_api_error: Prompt is too long · the request is ~212345 tokens (limit 200000) but "
       "this conversation is only ~2034 tokens — the rest is system prompt, tool definitions, and "
       "attachment content. A single-exchange conversation cannot be compacted; reduce attached "
       "files/tools or start with less context. · /clear to start fresh"},
      // The file the CLI read for the prompt has its line above the failure's.
      {"session-prompt-too-long-with-image.raw",
       "❯ @/home/dev/worker/picture.png Please TOOLONG now", "",
       "daemon_api_error: Prompt is too long · the request is ~212345 tokens (limit 200000) but "
       "this conversation is only ~4073 tokens — the rest is system prompt, tool definitions, and "
       "attachment content. A single-exchange conversation cannot be compacted; reduce attached "
       "files/tools or start with less context. · /clear to start fresh"},
      {"session-credit-too-low.raw", "❯ Please CREDITLOW now", "",
       "daemon_api_error: Credit balance too low · Add funds: "
       "https://platform.claude.com/settings/billing"},
      {"session-fail401.raw", "❯ Please FAILX401 now", "",
       "daemon_api_error: Please run /login · API Error: 401 mock: FAILX401 requested"},
      {"session-fail500.raw", "❯ Please FAILX500 now", "",
       "daemon_api_error: API Error: 500 mock: FAILX500 requested. This is a server-side issue"},
      {"session-stream-retried.raw", "❯ Please DROPMID now", "The answer is 42.", ""},
      {"session-refusal-continued.raw", "❯ Please REFUSAL now",
       "I can't help with that.\n\nThe answer is 42.", ""},
  };
  for (const auto& c : cases) {
    for (const auto& [every, chunk] :
         {std::pair<std::size_t, std::size_t>{1, 0}, {3, 0}, {1, 61}}) {
      const Replay r = replay(c.file, c.echo, "", every, chunk);
      ASSERT_FALSE(r.screens.empty()) << c.file;
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(std::string(c.file) + " every " + std::to_string(every) + " chunk " +
                     std::to_string(chunk) + (streamed ? ", streamed" : ", whole"));
        auto w = run_replay(r, streamed);
        std::string sent;
        for (const auto& d : deltas(w.events)) sent += d;
        if (!c.error.empty()) {
          ASSERT_FALSE(w.result) << *w.result;
          EXPECT_TRUE(w.result.error().starts_with(c.error)) << w.result.error();
          EXPECT_EQ(sent, "");
          // Within a second of the last screen.
          EXPECT_LE(w.elapsed, r.screens.size() * 150ms + 1s) << w.elapsed.count();
        } else {
          ASSERT_TRUE(w.result) << w.result.error();
          EXPECT_EQ(*w.result, c.answer);
          if (streamed) {
            EXPECT_EQ(sent, c.answer);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace wm
