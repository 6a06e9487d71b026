// The claude-cli provider over a stand-in pool: the runner chosen per call,
// sessions evicted for stateless calls, abandoned calls and upstream
// failures of the pseudo-terminal runner, and nothing else.
#include "daemon/pty/claude_cli.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "daemon/providers/http_provider_support.hpp"
#include "daemon/pty/turn/model_switch.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/staged_tool_calls.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using test::fixture_screen;
using test::ScriptedScreen;
using test::ScriptedSession;
using test::VirtualClock;

TEST(ClaudeCliRunner, ChosenByTheVariable) {
  struct Case {
    const char* value;
    bool pty;
  };
  for (const auto& c : std::vector<Case>{{nullptr, true},
                                         {"", true},
                                         {"pty", true},
                                         {"sj", false},
                                         {"JSON", false},
                                         {"StreamJson", false},
                                         {"Stream-JSON", false},
                                         {"stream_json", false},
                                         {" json", true},
                                         {"json ", true},
                                         {"\xff", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(use_pty_runner(c.value), c.pty);
  }
}

// One scripted CLI session for every key; records evictions.
class FakeSessions final : public CliSessions {
 public:
  FakeSessions(TurnClock& clock, std::vector<ScriptedScreen> screens, const test::TempDir& dir)
      : session_(clock, std::move(screens)) {
    files_.id = "sess-1";
    files_.working_dir = dir.path();
    files_.tools_path = dir / "tools.json";
    files_.config_path = dir / "config.json";
  }
  Task<Result<CliCall>> acquire(std::string) override {
    if (fail_) co_return unexpected(std::string("no CLI could start"));
    co_return CliCall{{files_, &session_, &model_}, nullptr, turn_lock_};
  }
  Task<void> evict(std::string key) override {
    std::lock_guard lk(mu_);
    evicted_.push_back(std::move(key));
    co_return;
  }
  std::vector<std::string> evicted() const {
    std::lock_guard lk(mu_);
    return evicted_;
  }

  bool fail_ = false;

 private:
  ScriptedSession session_;
  test::FakeSessionModel model_{"opus"};
  TurnSession files_;
  std::shared_ptr<AsyncMutex> turn_lock_ = std::make_shared<AsyncMutex>();
  mutable std::mutex mu_;
  std::vector<std::string> evicted_;
};

std::vector<ScriptedScreen> answering(std::chrono::milliseconds busy = 300ms) {
  return {{.text = fixture_screen("idle-subscription.txt"), .on_write = "\r"},
          {.text = fixture_screen("turn-busy.txt"), .after = busy},
          {.text = fixture_screen("turn-done-short.txt")}};
}

std::vector<ScriptedScreen> failing() {
  return {{.text = fixture_screen("idle-subscription.txt"), .on_write = "\r"},
          {.text = fixture_screen("turn-api-error.txt")}};
}

class ClaudeCli : public ::testing::Test {
 protected:
  ClaudeCli() {
    request_.call_id = "call-1";
    request_.session_id = "key-1";
    request_.params.model = "claude-opus-4-1";
    request_.params.messages = {{"user", "What is the answer?"}};
    jobs_.insert("call-1", "key-1");
  }

  std::shared_ptr<ClaudeCliProvider> provider(std::shared_ptr<FakeSessions> sessions,
                                              TurnClock* clock, PtyTurnTimings timings = {}) {
    ClaudeCliOptions o;
    o.pty = {.clock = clock, .jobs = &jobs_, .staged = &staged_, .timings = timings};
    o.use_pty = [] { return true; };
    return std::make_shared<ClaudeCliProvider>(std::move(sessions), std::move(o));
  }

  test::TempDir dir_;
  Runtime rt_{2};
  VirtualClock clock_;
  ProviderRequest request_;
  JobStatusStore jobs_;
  StagedToolCallStore staged_;
};

TEST_F(ClaudeCli, WholeCallsAndWhatTheyEvict) {
  struct Case {
    const char* name;
    std::vector<ScriptedScreen> screens;
    bool stateless;
    bool ok;
    std::size_t evictions;
  };
  const std::vector<Case> cases = {
      {"an answer keeps the session", answering(), false, true, 0},
      {"a stateless call evicts", answering(), true, true, 1},
      {"an upstream failure evicts (its prompt would come back)", failing(), false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = std::make_shared<FakeSessions>(clock_, c.screens, dir_);
    auto p = provider(sessions, &clock_);
    auto r = request_;
    r.stateless = c.stateless;
    auto got = rt_.block_on(p->complete(r));
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->provider, "pty-claude");
      EXPECT_EQ(got->content, std::vector<ContentBlock>{TextBlock{"The answer is 42."}});
    } else {
      EXPECT_EQ(got.error().kind, ProviderErrorKind::Transient);
      EXPECT_EQ(got.error().message.rfind("daemon_api_error: ", 0), 0u) << got.error().message;
    }
    EXPECT_EQ(sessions->evicted(), std::vector<std::string>(c.evictions, "key-1"));
    auto job = jobs_.get("call-1");
    ASSERT_TRUE(job && job->diagnostic);
    EXPECT_EQ(job->diagnostic->provider, "claude-cli");
  }
}

TEST_F(ClaudeCli, PoolFailureIsUnavailable) {
  auto sessions = std::make_shared<FakeSessions>(clock_, answering(), dir_);
  sessions->fail_ = true;
  auto p = provider(sessions, &clock_);
  auto whole = rt_.block_on(p->complete(request_));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), ProviderError::unavailable("pool acquire: no CLI could start"));
  auto streamed = rt_.block_on(p->stream(request_));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), ProviderError::unavailable("pool acquire: no CLI could start"));
  EXPECT_EQ(rt_.block_on(p->probe()), ProviderHealth::up());
}

TEST_F(ClaudeCli, StreamReadToItsEnd) {
  for (bool stateless : {false, true}) {
    SCOPED_TRACE(stateless);
    auto sessions = std::make_shared<FakeSessions>(clock_, answering(), dir_);
    auto p = provider(sessions, &clock_);
    auto r = request_;
    r.stateless = stateless;
    auto events = rt_.block_on(test::open_and_drain(p, r));
    ASSERT_TRUE(events);
    auto described = test::describe(*events);
    ASSERT_FALSE(described.empty());
    EXPECT_EQ(described.back(), "message_stop");
    EXPECT_NE(std::find(described.begin(), described.end(), "text 0 The answer is 42."),
              described.end());
    EXPECT_EQ(sessions->evicted(), std::vector<std::string>(stateless ? 1 : 0, "key-1"));
  }
}

// A client that leaves mid-turn: the session is evicted once, and the turn
// still runs to its end.
TEST_F(ClaudeCli, StreamDroppedMidTurn) {
  auto& clock = steady_turn_clock();
  auto sessions = std::make_shared<FakeSessions>(clock, answering(500ms), dir_);
  auto p = provider(sessions, &clock, {.input = {.key_pause = 10ms}, .resend_pause = 50ms});
  auto first = rt_.block_on(
      [](std::shared_ptr<ClaudeCliProvider> p, ProviderRequest r) -> Task<std::string> {
        auto s = co_await p->stream(std::move(r));
        if (!s) co_return "open failed";
        auto e = co_await s->next();
        co_return e ? test::describe(*e) : "end";
      }(p, request_));  // the stream is dropped here
  EXPECT_EQ(first.rfind("start ", 0), 0u) << first;
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((sessions->evicted().empty() || jobs_.get("call-1")->state != JobState::Complete) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sessions->evicted(), std::vector<std::string>{"key-1"});
  EXPECT_EQ(jobs_.get("call-1")->state, JobState::Complete);
}

}  // namespace
}  // namespace wm::pty
