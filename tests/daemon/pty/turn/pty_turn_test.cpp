// Turns typed into a scripted CLI session at virtual speed: the order of the
// steps and their bytes, the events of a streamed turn with staged calls, the
// whole turn's record, and failures reported with their codes.
#include "daemon/pty/turn/pty_turn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "daemon/providers/http_provider_support.hpp"
#include "daemon/pty/sessions/mcp_files.hpp"
#include "daemon/pty/turn/model_switch.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/staged_tool_calls.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::fixture_screen;
using test::ScriptedScreen;
using test::ScriptedSession;
using test::VirtualClock;

// The recorded upstream failure, for this test's prompt.
std::string failed_screen() {
  std::string screen = fixture_screen("turn-api-error.txt");
  const std::string echo = "Please FAIL400 now";
  screen.replace(screen.find(echo), echo.size(), "What is the answer? SLOW");
  return screen;
}

const StagedToolCall kWeatherCall{"toolu_1", "get_weather", {{"city", "Paris"}}};

// The scripted CLI, whose MCP tool server stages `calls` once the prompt is
// submitted.
class StagingSession final : public SessionIo {
 public:
  StagingSession(ScriptedSession& inner, StagedToolCallStore& store,
                 std::vector<StagedToolCall> calls)
      : inner_(inner), store_(store), calls_(std::move(calls)) {}
  Task<Result<void>> write(std::string_view bytes) override {
    std::string copy(bytes);
    auto r = co_await inner_.write(copy);
    if (copy.find('\r') != std::string::npos) {
      for (auto& c : calls_) store_.append("sess-1", c);
      calls_.clear();
    }
    co_return r;
  }
  Task<std::string> snapshot() override { return inner_.snapshot(); }
  Task<bool> alive() override { return inner_.alive(); }

 private:
  ScriptedSession& inner_;
  StagedToolCallStore& store_;
  std::vector<StagedToolCall> calls_;
};

// A clock on which the tool server answers the CLI's listing (writes the
// listed digest of the tools file) after `after` polls.
class ListingClock final : public TurnClock {
 public:
  ListingClock(VirtualClock& inner, std::filesystem::path tools, int after)
      : inner_(inner), tools_(std::move(tools)), after_(after) {}
  Clock::time_point now() override { return inner_.now(); }
  Task<void> sleep(std::chrono::milliseconds d) override {
    if (after_ > 0 && --after_ == 0) {
      auto listed = tools_;
      listed += ".listed";
      test::write_raw(listed, sha256_hex(test::read_raw(tools_)));
    }
    return inner_.sleep(d);
  }

 private:
  VirtualClock& inner_;
  std::filesystem::path tools_;
  int after_;
};

class PtyTurn : public ::testing::Test {
 protected:
  PtyTurn() {
    files_.id = "sess-1";
    files_.working_dir = dir_.path();
    files_.tools_path = dir_ / "tools.json";
    files_.config_path = dir_ / "config.json";
    request_.call_id = "call-1";
    request_.params.model = "claude-opus-4-1";
    request_.params.messages = {{"user", "What is the answer? SLOW"}};
    jobs_.insert("call-1", "key");
    staged_.append("sess-1", {"toolu_old", "stale", Json::object()});
    EXPECT_TRUE(McpToolsFile(files_.tools_path).clear());  // as a spawn leaves it
  }

  // The CLI takes the prompt on Enter, is busy for a while, then done.
  std::vector<ScriptedScreen> answering() {
    return {{.text = fixture_screen("idle-subscription.txt"), .on_write = "\r"},
            {.text = fixture_screen("turn-busy.txt"), .after = 300ms},
            {.text = fixture_screen("turn-done-short.txt")}};
  }

  PtyTurnContext context() { return {.clock = turn_clock_, .jobs = &jobs_, .staged = &staged_}; }

  std::vector<std::string> stream(ScriptedSession& scripted,
                                  std::vector<StagedToolCall> calls = {}) {
    StagingSession session(scripted, staged_, std::move(calls));
    auto [sink, stream] = make_stream_pair();
    rt_.block_on(
        pty_stream_turn({files_, &session, &model_}, request_, std::move(sink), context()));
    auto events = describe(rt_.block_on(test::drain(std::move(stream))));
    if (!events.empty() && events[0].rfind("start msg_", 0) == 0)
      events[0] = "start " + events[0].substr(events[0].find(' ', 6) + 1);
    return events;
  }

  test::TempDir dir_;
  Runtime rt_{2};
  VirtualClock clock_;
  TurnClock* turn_clock_ = &clock_;
  test::FakeSessionModel model_{"opus"};
  TurnSession files_;
  ProviderRequest request_;
  JobStatusStore jobs_;
  StagedToolCallStore staged_;
};

TEST_F(PtyTurn, StreamedTurn) {
  ScriptedSession session(clock_, answering());
  EXPECT_EQ(stream(session), (std::vector<std::string>{"start claude-opus-4-1 in=6", "text_start 0",
                                                       "text 0 The answer is 42.", "block_stop 0",
                                                       "delta end_turn out=5", "message_stop"}));
  auto writes = session.writes();
  ASSERT_GE(writes.size(), 3u);
  // The box was idle and empty: no key before the paste (an Esc there can
  // pair with an earlier one and open the CLI's rewind dialog).
  EXPECT_EQ(writes[0], "\x1b[200~");
  EXPECT_NE(session.written().find("What is the answer?"), std::string::npos);
  EXPECT_EQ(test::read_raw(files_.tools_path), "[]");
  EXPECT_EQ(staged_.count("sess-1"), 0u);  // the stale call was dropped
  auto job = jobs_.get("call-1");
  EXPECT_EQ(job->state, JobState::Complete);
  EXPECT_EQ(job->output_tokens, 5u);
  // The CLI moved at once: the post-submit check did not sit out its pause.
  for (auto d : clock_.sleeps()) EXPECT_LT(d, 1500ms);
}

TEST_F(PtyTurn, StreamedTurnWithToolsReportsStagedCalls) {
  request_.params.tools = std::vector<Json>{{{"name", "get_weather"}}};
  ListingClock listing(clock_, files_.tools_path, 1);
  turn_clock_ = &listing;
  ScriptedSession session(clock_, answering());
  EXPECT_EQ(stream(session, {kWeatherCall}),
            (std::vector<std::string>{
                "start claude-opus-4-1 in=6", "text_start 0", "text 0 The answer is 42.",
                "block_stop 0", "tool_start 1 toolu_1 get_weather", "json 1 {\"city\":\"Paris\"}",
                "block_stop 1", "delta tool_use out=5", "message_stop"}));
  EXPECT_EQ(test::read_raw(files_.tools_path), R"([{"name":"get_weather"}])");
}

// The time the turn spends on the tools file before anything else: the
// leading 5 ms polls for the tool server's listing.
std::chrono::milliseconds listing_wait(const std::vector<std::chrono::milliseconds>& sleeps) {
  std::chrono::milliseconds sum{0};
  for (auto d : sleeps) {
    if (d != 5ms) break;
    sum += d;
  }
  return sum;
}

// A turn goes on once the CLI holds exactly its request's tools, none
// included: it pastes only once the tool server has named their digest, and
// fails without typing a key when the CLI does not take them in within the
// bound. A list the CLI holds already costs no wait; a CLI never offered any
// tool holds none, so a turn without tools does not wait for its tool server.
TEST_F(PtyTurn, CliHoldsExactlyTheRequestsToolsBeforeThePasteOrTheTurnFails) {
  const std::vector<Json> a{{{"name", "a"}}}, b{{{"name", "b"}}}, none{};
  struct Case {
    const char* name;
    std::vector<std::vector<Json>> earlier;  // lists earlier turns wrote since the spawn
    std::optional<bool> held;  // the CLI took in the last of them; nullopt: as they left it
    std::vector<Json> tools;
    int listed_after;  // polls until the tool server lists the file; -1: never
    std::chrono::milliseconds waited;
    const char* failed = nullptr;  // what the CLI did not do in time
  };
  const Case cases[] = {
      {"new tools on a fresh CLI, never listed",
       {},
       {},
       a,
       -1,
       2000ms,
       "take in the request's tools"},
      {"the same tools, held", {a}, true, a, -1, 0ms},
      // An earlier turn (or a retry of this call) wrote them, the CLI never
      // took them in: the file is unchanged, the wait is not skipped.
      {"the same tools, never taken in", {a}, false, a, -1, 2000ms, "take in the request's tools"},
      {"the same tools, taken in late", {a}, false, a, 2, 10ms},
      {"changed tools, listed after 3 polls", {a}, true, b, 3, 15ms},
      {"no tools on a fresh CLI whose tool server is not up", {}, {}, none, -1, 0ms},
      {"no tools after tools, dropped after 3 polls", {a}, true, none, 3, 15ms},
      {"no tools after tools, never dropped",
       {a},
       true,
       none,
       -1,
       2000ms,
       "drop its earlier tools"},
      // The turn that wrote the empty list ran out of its wait: the file is
      // unchanged now, the CLI may still hold the tools.
      {"no tools again, the drop never taken in",
       {a, none},
       false,
       none,
       -1,
       2000ms,
       "drop its earlier tools"},
      {"no tools again, the drop taken in", {a, none}, true, none, -1, 0ms},
  };
  auto listed_path = files_.tools_path;
  listed_path += ".listed";
  const McpToolsFile file(files_.tools_path);
  for (const auto& c : cases) {
    ASSERT_TRUE(file.clear());
    for (const auto& list : c.earlier) ASSERT_TRUE(file.write_if_changed(list)) << c.name;
    if (c.held) {
      std::filesystem::remove(listed_path);
      if (*c.held) test::write_raw(listed_path, file.digest());
    }
    VirtualClock clock;
    ListingClock listing(clock, files_.tools_path, c.listed_after);
    request_.params.tools = c.tools;
    ScriptedSession session(clock, answering());
    PtyTurnContext ctx{.clock = &listing, .jobs = &jobs_, .staged = &staged_};
    ctx.timings.tools_listed = 2000ms;
    auto done = rt_.block_on(pty_complete_turn({files_, &session, &model_}, request_, ctx));
    EXPECT_EQ(listing_wait(clock.sleeps()), c.waited) << c.name;
    EXPECT_EQ(test::read_raw(files_.tools_path), McpToolsFile::render(c.tools)) << c.name;
    if (!c.failed) {
      EXPECT_TRUE(done) << c.name << ": " << done.error();
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(),
              fmt::format("daemon_tools_not_listed: the CLI did not {} within 2000 ms", c.failed))
        << c.name;
    EXPECT_EQ(session.written(), "") << c.name << ": typed into the CLI without its tools";
    auto job = jobs_.get(request_.call_id);
    ASSERT_TRUE(job && job->error) << c.name << ": the job does not tell";
    EXPECT_EQ(job->error->code, "daemon_tools_not_listed") << c.name;
  }
}

TEST_F(PtyTurn, StreamedTurnWhoseToolsNeverReachTheCliEndsWithItsOwnCode) {
  request_.params.tools = std::vector<Json>{{{"name", "get_weather"}}};
  ScriptedSession session(clock_, answering());
  EXPECT_EQ(stream(session, {kWeatherCall}),
            (std::vector<std::string>{"error daemon_tools_not_listed the CLI did not take in the "
                                      "request's tools within 30000 ms",
                                      "message_stop"}));
  EXPECT_EQ(session.written(), "");
  auto job = jobs_.get("call-1");
  ASSERT_TRUE(job && job->error);
  EXPECT_EQ(job->error->code, "daemon_tools_not_listed");
}

TEST_F(PtyTurn, ScreenThatNeverMovesGetsThreeMoreEnters) {
  // The idle screen stays: the wait then runs into its no-output limit.
  ScriptedSession session(clock_, {{.text = fixture_screen("idle-subscription.txt")}});
  auto events = stream(session);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "message_stop");
  std::size_t enters = 0;
  bool after_paste = false;
  for (const auto& w : session.writes()) {
    if (w.find("What is the answer?") != std::string::npos) after_paste = true;
    if (after_paste && w == "\r") ++enters;
  }
  EXPECT_EQ(enters, 1u + 3u);  // the submission's own, then one per check
}

TEST_F(PtyTurn, FailuresAreReportedWithTheirCodes) {
  struct Case {
    const char* name;
    std::vector<ScriptedScreen> screens;
    bool started;
    std::vector<std::string> events;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no process: nothing typed",
       {{.text = ""}},
       false,
       {"error daemon_error pty not started", "message_stop"},
       "daemon_error"},
      {"upstream failure on the screen",
       {{.text = fixture_screen("idle-subscription.txt"), .on_write = "\r"},
        {.text = failed_screen()}},
       true,
       {},
       "daemon_api_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession session(clock_, c.screens);
    session.set_started(c.started);
    auto events = stream(session);
    if (!c.events.empty()) {
      EXPECT_EQ(events, c.events);
    } else {
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events.front().rfind("start ", 0), 0u);
      EXPECT_EQ(events[events.size() - 2].rfind("error " + c.code + " ", 0), 0u)
          << events[events.size() - 2];
      EXPECT_EQ(events.back(), "message_stop");
    }
    auto job = jobs_.get("call-1");
    ASSERT_TRUE(job && job->error);
    EXPECT_EQ(job->error->code, c.code);
  }
}

// A dialog left open (the rewind dialog an Esc pair opens) is closed before
// the paste; one that Esc does not close fails the turn and nothing is typed
// into it.
TEST_F(PtyTurn, DialogIsClosedBeforeThePasteOrTheTurnFails) {
  auto closing = answering();
  closing.insert(closing.begin(),
                 {.text = fixture_screen("dialog-rewind.txt"), .on_write = "\x1b"});
  ScriptedSession session(clock_, closing);
  auto events = stream(session);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "message_stop");
  EXPECT_EQ(events[events.size() - 2], "delta end_turn out=5");
  auto writes = session.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], "\x1b");
  EXPECT_EQ(writes[1], "\x1b[200~");

  ScriptedSession stuck(clock_, {{.text = fixture_screen("dialog-rewind.txt")}});
  EXPECT_EQ(stream(stuck),
            (std::vector<std::string>{
                "error daemon_dialog_open the CLI keeps a dialog open after Esc", "message_stop"}));
  for (const auto& w : stuck.writes()) EXPECT_EQ(w, "\x1b");
}

TEST_F(PtyTurn, WholeTurn) {
  ScriptedSession scripted(clock_, answering());
  StagingSession session(scripted, staged_, {kWeatherCall});
  auto r = rt_.block_on(pty_complete_turn({files_, &session, &model_}, request_, context()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, (std::vector<ContentBlock>{
                            TextBlock{"The answer is 42."},
                            ToolUseBlock{"toolu_1", "get_weather", {{"city", "Paris"}}}}));
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_EQ(r->provider, "pty-claude");
  // The latest turn's region of the final screen, echoed prompt included.
  EXPECT_TRUE(r->transcript.ends_with("❯ What is the answer? SLOW\n\n● The answer is 42."))
      << r->transcript;
  EXPECT_EQ(r->model, "claude-opus-4-1");
  EXPECT_EQ(r->input_tokens, 6u);
  EXPECT_EQ(r->output_tokens, 5u);
  EXPECT_GT(r->latency_ms, 0u);
  EXPECT_EQ(jobs_.get("call-1")->state, JobState::Complete);

  ScriptedSession failing(clock_,
                          {{.text = fixture_screen("idle-subscription.txt"), .on_write = "\r"},
                           {.text = failed_screen()}});
  r = rt_.block_on(pty_complete_turn({files_, &failing, &model_}, request_, context()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("daemon_api_error: ", 0), 0u) << r.error();
  EXPECT_EQ(jobs_.get("call-1")->error->code, "daemon_api_error");
}

}  // namespace
}  // namespace wm::pty
