// The claude-cli provider over a stand-in pool: the runner chosen per call,
// sessions evicted for stateless calls, abandoned calls and upstream
// failures of the pseudo-terminal runner, and nothing else; an abandoned
// turn stopped, and no call run on a session that left its key.
#include "daemon/pty/claude_cli.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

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

// Scripted CLI sessions by key, each with its own files and turn lock: a
// key keeps its session until it is evicted, and the next fresh session
// takes the next script (the last one repeats). Records evictions.
class FakeSessions final : public CliSessions {
 public:
  struct Slot {
    Slot(TurnClock& clock, std::vector<ScriptedScreen> screens) : io(clock, std::move(screens)) {}
    ScriptedSession io;
    test::FakeSessionModel model{"opus"};
    TurnSession files;
    std::shared_ptr<AsyncMutex> turn_lock = std::make_shared<AsyncMutex>();
  };

  FakeSessions(TurnClock& clock, std::vector<std::vector<ScriptedScreen>> scripts,
               const test::TempDir& dir)
      : clock_(clock), scripts_(std::move(scripts)), dir_(dir.path()) {}
  FakeSessions(TurnClock& clock, std::vector<ScriptedScreen> screens, const test::TempDir& dir)
      : FakeSessions(clock, std::vector<std::vector<ScriptedScreen>>{std::move(screens)}, dir) {}

  Task<Result<CliCall>> acquire(std::string key, bool) override {
    if (fail_) co_return unexpected(std::string("no CLI could start"));
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lk(mu_);
      ++acquires_;
      auto& bound = bound_[key];
      if (!bound) bound = fresh_locked();
      slot = bound;
    }
    co_return CliCall{{slot->files, &slot->io, &slot->model}, slot, slot->turn_lock, slot.get()};
  }
  bool bound(const std::string& key, const CliCall& call) override {
    std::lock_guard lk(mu_);
    auto it = bound_.find(key);
    return it != bound_.end() && it->second.get() == call.session;
  }
  void evict(const std::string& key, const CliCall& call) override {
    std::lock_guard lk(mu_);
    auto it = bound_.find(key);
    if (it == bound_.end() || it->second.get() != call.session) return;
    bound_.erase(it);
    evicted_.push_back(key);
  }

  std::vector<std::string> evicted() const {
    std::lock_guard lk(mu_);
    return evicted_;
  }
  int acquires() const {
    std::lock_guard lk(mu_);
    return acquires_;
  }
  // The n-th session made (0 is the first).
  std::shared_ptr<Slot> slot(std::size_t n) const {
    std::lock_guard lk(mu_);
    return n < slots_.size() ? slots_[n] : nullptr;
  }

  bool fail_ = false;

 private:
  std::shared_ptr<Slot> fresh_locked() {
    const std::size_t n = slots_.size();
    auto slot = std::make_shared<Slot>(clock_, scripts_[std::min(n, scripts_.size() - 1)]);
    slot->files.id = "sess-" + std::to_string(n + 1);
    slot->files.working_dir = dir_;
    slot->files.tools_path = dir_ / ("tools-" + std::to_string(n + 1) + ".json");
    slot->files.config_path = dir_ / ("config-" + std::to_string(n + 1) + ".json");
    (void)McpToolsFile(slot->files.tools_path).clear();  // as a spawn leaves it
    slots_.push_back(slot);
    return slot;
  }

  TurnClock& clock_;
  std::vector<std::vector<ScriptedScreen>> scripts_;
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> bound_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<std::string> evicted_;
  int acquires_ = 0;
};

// The recorded upstream failure, for this test's prompt.
std::string failed_screen() {
  std::string screen = fixture_screen("turn-api-error.txt");
  const std::string echo = "Please FAIL400 now";
  screen.replace(screen.find(echo), echo.size(), "What is the answer? SLOW");
  return screen;
}

std::vector<ScriptedScreen> answering(std::chrono::milliseconds busy = 300ms) {
  return {{.text = fixture_screen("idle-subscription.txt"), .on_write = "\r"},
          {.text = fixture_screen("turn-busy.txt"), .after = busy},
          {.text = fixture_screen("turn-done-short.txt")}};
}

// The same screens with the recorded prompt's echo showing `prompt`.
std::vector<ScriptedScreen> echoing(std::vector<ScriptedScreen> screens,
                                    const std::string& prompt) {
  const std::string recorded = "What is the answer? SLOW";
  for (auto& screen : screens) {
    for (auto at = screen.text.find(recorded); at != std::string::npos;
         at = screen.text.find(recorded, at + prompt.size()))
      screen.text.replace(at, recorded.size(), prompt);
  }
  return screens;
}

std::vector<ScriptedScreen> failing(std::chrono::milliseconds busy = 0ms) {
  return {{.text = fixture_screen("idle-subscription.txt"), .on_write = "\r"},
          {.text = fixture_screen("turn-busy.txt"), .after = busy},
          {.text = failed_screen()}};
}

class ClaudeCli : public ::testing::Test {
 protected:
  ClaudeCli() {
    request_.call_id = "call-1";
    request_.session_id = "key-1";
    request_.params.model = "claude-opus-4-1";
    request_.params.messages = {{"user", "What is the answer? SLOW"}};
    jobs_.insert("call-1", "key-1");
  }

  // `cli`: the stand-in CLI of the stream-json runner; without one the
  // pseudo-terminal runner takes the turns.
  std::shared_ptr<ClaudeCliProvider> provider(std::shared_ptr<FakeSessions> sessions,
                                              TurnClock* clock, PtyTurnTimings timings = {},
                                              std::optional<std::filesystem::path> cli = {}) {
    ClaudeCliOptions o;
    o.pty = {.clock = clock, .jobs = &jobs_, .staged = &staged_, .timings = timings};
    o.use_pty = [pty = !cli] { return pty; };
    o.stream_json.runner.find_bin = [cli](unsigned) -> Task<std::optional<std::filesystem::path>> {
      co_return cli;
    };
    o.stream_json.write_mcp_config = [](const TurnSession&) -> Result<void> { return {}; };
    return std::make_shared<ClaudeCliProvider>(std::move(sessions), std::move(o));
  }

  // Starts `r` and returns what gives it up: a stream is dropped after its
  // first event; a whole call is cancelled, as the HTTP server cancels the
  // handler of a client that left.
  std::function<void()> start_to_leave(std::shared_ptr<ClaudeCliProvider> p, ProviderRequest r,
                                       bool streamed) {
    if (!streamed) return spawn_abortable(rt_.executor(), whole_call(p, std::move(r)), "leaver");
    auto opened = rt_.block_on(p->stream(std::move(r)));
    EXPECT_TRUE(opened);
    if (!opened) return [] {};
    auto held = std::make_shared<std::optional<EventStream>>(std::move(*opened));
    auto first = rt_.block_on(next_of(**held));
    EXPECT_TRUE(first && test::describe(*first).rfind("start ", 0) == 0)
        << (first ? test::describe(*first) : "end");
    return [held] { held->reset(); };
  }

  // Two calls on key "k": "call-a" asking `first`, "call-b" the usual
  // question; both jobs are known.
  std::pair<ProviderRequest, ProviderRequest> two_calls(const std::string& first) {
    jobs_.insert("call-a", "k");
    jobs_.insert("call-b", "k");
    auto a = request_;
    a.call_id = "call-a";
    a.session_id = "k";
    a.params.messages = {{"user", first}};
    auto b = request_;
    b.call_id = "call-b";
    b.session_id = "k";
    return {a, b};
  }

  static Task<void> whole_call(std::shared_ptr<ClaudeCliProvider> p, ProviderRequest r) {
    auto got = co_await p->complete(std::move(r));
    (void)got;
  }
  static Task<std::optional<StreamEvent>> next_of(EventStream& s) { return s.next(); }

  test::TempDir dir_;
  Runtime rt_{2};
  VirtualClock clock_;
  ProviderRequest request_;
  JobStatusStore jobs_;
  StagedToolCallStore staged_;
};

// A call's session leaves its key when the call is stateless or its turn
// failed, whole or streamed; an answer keeps it.
TEST_F(ClaudeCli, CallsAndWhatTheyEvict) {
  struct Case {
    const char* name;
    std::vector<ScriptedScreen> screens;
    bool stateless;
    std::optional<uint64_t> timeout_ms;
    const char* error;  // the failure's code, for a failed call
    std::size_t evictions;
    // The call's job record is gone (a full store drops its oldest): the
    // turn's own result still decides.
    bool record_dropped = false;
  };
  const std::vector<Case> cases = {
      {"an answer keeps the session", answering(), false, {}, nullptr, 0},
      {"a stateless call evicts", answering(), true, {}, nullptr, 1},
      {"an upstream failure evicts (its prompt would come back)",
       failing(),
       false,
       {},
       "daemon_api_error",
       1},
      {"a turn past its time limit evicts (its CLI is still busy with it)", answering(60s), false,
       1000, "daemon_max_timeout", 1},
      {"a failure evicts with its job record gone",
       failing(),
       false,
       {},
       "daemon_api_error",
       1,
       true},
      {"an answer keeps the session with its job record gone",
       answering(),
       false,
       {},
       nullptr,
       0,
       true},
  };
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", whole"));
      auto sessions = std::make_shared<FakeSessions>(clock_, c.screens, dir_);
      auto p = provider(sessions, &clock_);
      auto r = request_;
      r.stateless = c.stateless;
      r.timeout_ms = c.timeout_ms;
      if (c.record_dropped) r.call_id = "call-dropped";
      if (streamed) {
        auto events = rt_.block_on(test::open_and_drain(p, r));
        ASSERT_TRUE(events);
        auto described = test::describe(*events);
        ASSERT_FALSE(described.empty());
        EXPECT_EQ(described.back(), "message_stop");
        const std::string shown =
            c.error ? "error " + std::string(c.error) + " " : "text 0 The answer is 42.";
        EXPECT_TRUE(std::any_of(described.begin(), described.end(), [&](const std::string& d) {
          return d.rfind(shown, 0) == 0;
        })) << ::testing::PrintToString(described);
      } else {
        auto got = rt_.block_on(p->complete(r));
        EXPECT_EQ(got.has_value(), c.error == nullptr);
        if (got) {
          EXPECT_EQ(got->provider, "pty-claude");
          EXPECT_EQ(got->content, std::vector<ContentBlock>{TextBlock{"The answer is 42."}});
        } else if (c.error) {
          EXPECT_EQ(got.error().kind, ProviderErrorKind::Transient);
          EXPECT_EQ(got.error().message.rfind(std::string(c.error) + ": ", 0), 0u)
              << got.error().message;
        }
      }
      EXPECT_EQ(sessions->evicted(), std::vector<std::string>(c.evictions, "key-1"));
      if (c.record_dropped) continue;
      auto job = jobs_.get("call-1");
      ASSERT_TRUE(job && job->diagnostic);
      EXPECT_EQ(job->diagnostic->provider, "claude-cli");
    }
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

template <class F>
bool comes_true(F cond, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Ended, or a zombie.
bool process_ended(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

pid_t pid_in(const std::filesystem::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A turn that would take a minute.
std::vector<ScriptedScreen> leaving() {
  return answering(60s);
}

const PtyTurnTimings kQuickKeys{.input = {.key_pause = 10ms}, .resend_pause = 50ms};

// A call whose client leaves mid-turn has its turn stopped at once, its
// session leaves the key, and the key's next call, already waiting in line
// for that session, takes a fresh one instead of waiting for the abandoned
// turn. Both runners; the stream-json stand-in CLI sleeps in its group for
// the prompt that is left.
TEST_F(ClaudeCli, NextCallNeverWaitsForAnAbandonedTurn) {
  auto& clock = steady_turn_clock();
  const auto cli = dir_ / "claude";
  const auto pid_file = dir_ / "pid";
  const auto helper = dir_ / "helper";
  test::write_raw(cli, "#!/bin/sh\nline=$(cat)\ncase \"$line\" in\n*LEAVE*) echo $$ > " +
                           pid_file.string() + "; sleep 600 & echo $! > " + helper.string() +
                           ".tmp; mv " + helper.string() + ".tmp " + helper.string() +
                           "; wait ;;\n*) cat " WM_FIXTURES_DIR
                           "/cli-screens/stream-json-text.jsonl ;;\nesac\n");
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);

  for (bool pty : {true, false}) {
    for (bool streamed : {true, false}) {
      SCOPED_TRACE(std::string(pty ? "pty" : "stream-json") + (streamed ? " stream" : " whole"));
      std::filesystem::remove(helper);
      auto sessions = std::make_shared<FakeSessions>(
          clock, std::vector<std::vector<ScriptedScreen>>{leaving(), answering()}, dir_);
      auto p = provider(sessions, &clock, kQuickKeys,
                        pty ? std::nullopt : std::optional<std::filesystem::path>(cli));
      auto [a, b] = two_calls("LEAVE before the end");

      auto leave = start_to_leave(p, a, streamed);
      ASSERT_TRUE(comes_true([&] {
        auto first = sessions->slot(0);
        return pty ? first && first->io.screen_index() >= 1 : std::filesystem::exists(helper);
      })) << "the turn to leave never got going";
      auto next = asio::co_spawn(rt_.executor(), p->complete(b), asio::use_future);
      ASSERT_TRUE(comes_true([&] { return sessions->acquires() == 2; }));
      leave();  // the next call now waits in line for the first session

      ASSERT_EQ(next.wait_for(20s), std::future_status::ready) << "the next call waited";
      auto got = next.get();
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->content, std::vector<ContentBlock>{TextBlock{"The answer is 42."}});
      EXPECT_EQ(sessions->evicted(), std::vector<std::string>{"k"});
      auto first = sessions->slot(0);
      auto second = sessions->slot(1);
      ASSERT_TRUE(first && second);
      EXPECT_TRUE(first->turn_lock->try_lock().has_value()) << "the abandoned turn still runs";
      if (pty) {
        EXPECT_EQ(first->io.written().find("What is the answer?"), std::string::npos);
        EXPECT_NE(second->io.written().find("What is the answer?"), std::string::npos);
      } else {
        EXPECT_TRUE(comes_true([&] { return process_ended(pid_in(pid_file)); }, 5s));
        EXPECT_TRUE(comes_true([&] { return process_ended(pid_in(helper)); }, 5s));
      }
      auto left = jobs_.get("call-a");
      ASSERT_TRUE(left && left->error);
      EXPECT_EQ(left->error->code, "daemon_call_abandoned");
      EXPECT_EQ(jobs_.get("call-b")->state, JobState::Complete);
    }
  }
}

// A turn that spoils its session (an upstream failure leaves its prompt in
// the CLI; a stateless call's conversation is not to be reused) takes it off
// the key before it lets the turn lock go: the call waiting in line gets a
// fresh session.
TEST_F(ClaudeCli, CallInLineBehindASpoiltSessionGetsAFreshOne) {
  auto& clock = steady_turn_clock();
  struct Case {
    const char* name;
    std::vector<ScriptedScreen> first;
    bool stateless;
    JobState first_ends;
  };
  const std::vector<Case> cases = {
      {"an upstream failure", echoing(failing(1500ms), "First question"), false, JobState::Error},
      {"a stateless call", echoing(answering(1500ms), "First question"), true, JobState::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = std::make_shared<FakeSessions>(
        clock, std::vector<std::vector<ScriptedScreen>>{c.first, answering()}, dir_);
    auto p = provider(sessions, &clock, kQuickKeys);
    auto [a, b] = two_calls("First question");
    a.stateless = c.stateless;

    auto first_call = asio::co_spawn(rt_.executor(), p->complete(a), asio::use_future);
    ASSERT_TRUE(comes_true([&] {
      auto first = sessions->slot(0);
      return first && first->io.screen_index() >= 1;
    }));
    auto next = asio::co_spawn(rt_.executor(), p->complete(b), asio::use_future);
    ASSERT_TRUE(comes_true([&] { return sessions->acquires() == 2; }));
    ASSERT_EQ(first_call.wait_for(20s), std::future_status::ready);
    first_call.get();
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    auto got = next.get();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->content, std::vector<ContentBlock>{TextBlock{"The answer is 42."}});
    EXPECT_EQ(sessions->evicted(), std::vector<std::string>{"k"});
    auto second = sessions->slot(1);
    ASSERT_TRUE(second);
    EXPECT_NE(second->io.written().find("What is the answer?"), std::string::npos);
    EXPECT_EQ(sessions->slot(0)->io.written().find("What is the answer?"), std::string::npos);
    EXPECT_EQ(jobs_.get("call-a")->state, c.first_ends);
  }
}

// A call given up while it still waits in line never touched the CLI: the
// turn ahead of it ends normally and the key keeps its session.
TEST_F(ClaudeCli, CallGivenUpInLineLeavesTheSessionToTheKey) {
  auto& clock = steady_turn_clock();
  auto sessions = std::make_shared<FakeSessions>(
      clock, std::vector<std::vector<ScriptedScreen>>{echoing(answering(1500ms), "First question")},
      dir_);
  auto p = provider(sessions, &clock, kQuickKeys);
  auto [a, b] = two_calls("First question");

  auto first_call = asio::co_spawn(rt_.executor(), p->complete(a), asio::use_future);
  ASSERT_TRUE(comes_true([&] {
    auto first = sessions->slot(0);
    return first && first->io.screen_index() >= 1;
  }));
  auto leave = start_to_leave(p, b, false);
  ASSERT_TRUE(comes_true([&] { return sessions->acquires() == 2; }));
  leave();
  auto left = [&] {
    auto job = jobs_.get("call-b");
    return job && job->error && job->error->code == "daemon_call_abandoned";
  };
  EXPECT_TRUE(comes_true(left));

  ASSERT_EQ(first_call.wait_for(20s), std::future_status::ready);
  auto got = first_call.get();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(jobs_.get("call-a")->state, JobState::Complete);
  EXPECT_TRUE(sessions->evicted().empty());
  EXPECT_EQ(sessions->slot(1), nullptr);
  EXPECT_EQ(sessions->slot(0)->io.written().find("What is the answer?"), std::string::npos);
}

}  // namespace
}  // namespace wm::pty
