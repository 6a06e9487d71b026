/*
 * Tests the spawning of CLI sessions at two levels. wait_until_ready is driven by ScriptedSession
 * screens on a VirtualClock, so no timing waits happen in real time. The command-line and
 * environment builders are checked as pure functions. FakeCliSpawn runs real spawns of the fake
 * CLI binary in a temporary home. Environment variables tell that binary to write its argv, cwd
 * and env to record.json and which script to play. Each test then reads the record back and polls
 * the shared PidRegistry until the spawned CLI has left it.
 */
#include "daemon/pty/sessions/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/json.hpp"
#include "daemon/pty/sessions/mcp_files.hpp"
#include "daemon/pty/stream_json/stream_json.hpp"
#include "daemon/pty/terminal/screen.hpp"
#include "daemon/state/bound_port.hpp"
#include "daemon/state/pid_registry.hpp"
#include "daemon/state/settings.hpp"
#include "support/pty_harness.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using wm::test::fixture_screen;
using wm::test::ScriptedScreen;
using wm::test::ScriptedSession;
using wm::test::VirtualClock;

// Each search resumes past the inserted text, so a `to` that contains `from` is not rescanned. For
// example, s="aa", from="a", to="aa": replace at 0 gives "aaa", the next search starts at 2 and
// replaces there, giving "aaaa", then the search from 4 finds nothing.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A two-option dialog with the selection moved to the second option.
std::string select_second(std::string screen, std::string_view first, std::string_view second) {
  // Takes the "❯ " marker off `first` and gives it to `second`, which must start with two spaces.
  // If either text is missing, that replacement leaves the screen unchanged.
  screen = replace_all(std::move(screen), std::string("❯ ") + std::string(first),
                       std::string("  ") + std::string(first));
  return replace_all(std::move(screen), std::string("  ") + std::string(second),
                     std::string("❯ ") + std::string(second));
}

// The selection already rests on the option to confirm, so the case that uses it expects only "\r"
// and no arrow key.
const std::string kNumberedTrust =
    "\n Do you trust the files in this folder?\n\n ❯ 1. Yes, I trust this folder\n   2. No, exit\n";

// One scripted start-up for wait_until_ready: the screens the CLI shows in order, the exact keys
// the wait must type, and how it must end.
struct ReadyCase {
  const char* name;
  std::vector<ScriptedScreen> screens;
  std::vector<std::string> writes;        // exactly these keys typed
  std::optional<std::string> error;       // nullopt: ready
  bool exits = false;                     // the CLI ends on the last screen
  // An upper bound only, checked with EXPECT_LE. For example, "loading, then idle" shows Loading…
  // for 1s, so 1200ms leaves 200ms for the wait's own polling.
  std::chrono::milliseconds max_elapsed;  // virtual time the wait may take
};

TEST(WaitUntilReady, StartUpScreens) {
  const std::string idle = fixture_screen("idle-subscription.txt");
  const std::string trust = fixture_screen("dialog-trust-folder.txt");
  const std::string bypass = fixture_screen("dialog-bypass-warning.txt");
  const std::vector<ReadyCase> cases = {
      {"idle at once", {{.text = idle}}, {}, std::nullopt, false, 200ms},
      {"loading, then idle",
       {{.text = "\n Loading…\n", .after = 1s}, {.text = idle}},
       {},
       std::nullopt,
       false,
       1200ms},
      {"busy with the mark stays waiting",
       {{.text = fixture_screen("turn-busy.txt"), .after = 3s}, {.text = idle}},
       {},
       std::nullopt,
       false,
       3200ms},
      {"real trust dialog: down, then confirm",
       {{.text = trust, .on_write = "\x1b[B"},
        {.text = select_second(trust, "No, exit", "Yes, I trust this folder"), .on_write = "\r"},
        {.text = idle}},
       {"\x1b[B", "\r"},
       std::nullopt,
       false,
       2500ms},
      {"numbered trust dialog: confirm only",
       {{.text = kNumberedTrust, .on_write = "\r"}, {.text = idle}},
       {"\r"},
       std::nullopt,
       false,
       2300ms},
      {"bypass warning: Yes, I accept",
       {{.text = bypass, .on_write = "\x1b[B"},
        {.text = select_second(bypass, "No, exit", "Yes, I accept"), .on_write = "\r"},
        {.text = idle}},
       {"\x1b[B", "\r"},
       std::nullopt,
       false,
       2500ms},
      {"trust, then bypass",
       {{.text = select_second(trust, "No, exit", "Yes, I trust this folder"), .on_write = "\r"},
        {.text = select_second(bypass, "No, exit", "Yes, I accept"), .on_write = "\r"},
        {.text = idle}},
       {"\r", "\r"},
       std::nullopt,
       false,
       4500ms},
      {"unknown dialog fails at once",
       {{.text = fixture_screen("dialog-api-key.txt")}},
       {},
       "claude showed a start-up dialog: Detected a custom API key in your environment",
       false,
       200ms},
      {"exited child fails at once",
       {{.text = "\n Loading…\n\n --dangerously-skip-permissions cannot be used with root/sudo "
                 "privileges\n\n"}},
       {},
       "claude exited before it was ready: Loading… | --dangerously-skip-permissions cannot be "
       "used with "
       "root/sudo privileges",
       true,
       300ms},
      {"never ready",
       {{.text = "\n Loading…\n"}},
       {},
       "claude did not reach IDLE within 30s",
       false,
       30200ms},
  };
  // Each case gets its own runtime and clock, so one case's elapsed virtual time cannot count
  // against the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    VirtualClock clock;
    ScriptedSession s(clock, c.screens);
    // With the child marked exited, the wait must fail at once. The expected error joins the
    // screen's non-blank lines with " | ".
    if (c.exits) s.set_exited();
    auto r = rt.block_on(wait_until_ready(s, clock));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(s.writes(), c.writes);
    EXPECT_LE(clock.elapsed(), c.max_elapsed);
    // The timeout case also needs a lower bound: it must really wait the full 30s of virtual time
    // rather than give up early with the same message.
    if (c.error && c.error->find("within 30s") != std::string::npos) {
      EXPECT_GE(clock.elapsed(), 30s);
    }
  }
}

// The trust dialog never changes, so the arrow keys never move the selection. The wait must stop
// after at most max_moves arrow presses, and its error must name the option it was trying to
// reach.
TEST(WaitUntilReady, SelectionThatNeverMovesGivesUp) {
  Runtime rt(1);
  VirtualClock clock;
  ScriptedSession s(clock, {{.text = fixture_screen("dialog-trust-folder.txt")}});
  auto r = rt.block_on(wait_until_ready(s, clock));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Yes, I trust this folder"), std::string::npos) << r.error();
  EXPECT_LE(s.writes().size(), ReadyLimits{}.max_moves + 1);
  for (const auto& w : s.writes()) EXPECT_NE(w, "\r");  // never confirms "No, exit"
}

// pty_cli_args yields a fixed head followed by one space-joined argument listing the disallowed
// tools.
TEST(CliCommandLine, DenyListAndOrder) {
  const std::vector<std::string> head = {
      "--mcp-config",
      "/m/config-0f1e2d3c.json",
      "--strict-mcp-config",
      "--permission-mode",
      "bypassPermissions",
      "--settings",
      R"({"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1"}})",
      "--disallowedTools"};
  // Plan mode and the monitor are held back with built-in tools on as well.
  const struct {
    bool builtin;
    const char* disallowed;
  } cases[] = {
      {false,
       "Read Edit Write MultiEdit Glob Grep Bash BashOutput KillShell WebFetch WebSearch "
       "NotebookEdit TodoWrite Task Agent AskUserQuestion EnterPlanMode ExitPlanMode Monitor"},
      {true, "EnterPlanMode ExitPlanMode Monitor"},
  };
  // With built-in tools off, every built-in tool is denied, plus the three in every list. With
  // them on, only EnterPlanMode, ExitPlanMode and Monitor are denied.
  for (const auto& c : cases) {
    auto expected = head;
    expected.emplace_back(c.disallowed);
    EXPECT_EQ(pty_cli_args("/m/config-0f1e2d3c.json", c.builtin), expected) << c.builtin;
  }
}

TEST(CliEnvironment, FilteredAndOverridden) {
  // Near-miss names (TMUXX, tmux, WM_BRIDGEX) check that removal matches a whole, case-sensitive
  // name followed by '='. The two CLAUDE_CODE_DISABLE_* values of "0" check that they are
  // overridden.
  const std::vector<std::string> daemon = {"TMUX=/tmp/tmux-0/default,1,0",
                                           "TMUX_PANE=%1",
                                           "TMUXX=1",
                                           "tmux=1",
                                           "WM_BRIDGE_DEVICE_TOKEN=secret",
                                           "WM_BRIDGE_URL=http://x",
                                           "WM_BRIDGEX=1",
                                           "TERM=dumb",
                                           "CLAUDE_CODE_OAUTH_TOKEN=from-daemon",
                                           "ANTHROPIC_API_KEY=k",
                                           "PATH=/bin",
                                           "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=0",
                                           "CLAUDE_CODE_DISABLE_CRON=0"};
  auto env = pty_cli_env(daemon, std::nullopt);
  // The CLI's agents stay in the model's turn, and nothing it schedules
  // fires, whatever the user's environment says.
  for (std::string_view name :
       {"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=", "CLAUDE_CODE_DISABLE_CRON="}) {
    // Exactly one entry per name: the forced "=1" must replace the daemon's "=0", not sit beside
    // it.
    EXPECT_EQ(std::ranges::count_if(env, [&](const std::string& e) { return e.starts_with(name); }),
              1)
        << name;
  }
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  // rfind(prefix, 0) == 0 is a prefix test, so no surviving entry may start with any of these
  // names.
  for (const char* gone : {"TMUX=", "TMUX_PANE=", "WM_BRIDGE_DEVICE_TOKEN=", "WM_BRIDGE_URL="})
    for (const auto& e : env) EXPECT_NE(e.rfind(gone, 0), 0u) << e;
  for (const char* kept :
       {"TMUXX=1", "tmux=1", "WM_BRIDGEX=1", "ANTHROPIC_API_KEY=k", "PATH=/bin",
        "CLAUDE_CODE_OAUTH_TOKEN=from-daemon", "TERM=xterm-256color", "COLORTERM=truecolor",
        "FORCE_COLOR=1", "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1", "CLAUDE_CODE_DISABLE_CRON=1"})
    EXPECT_TRUE(has(kept)) << kept;
  // A token read from a file takes the place of the daemon's and appears once. The first operand
  // is always false for an env built with nullopt, so the count decides.
  EXPECT_TRUE(has("CLAUDE_CODE_OAUTH_TOKEN=from-file") ||
              std::ranges::count(pty_cli_env(daemon, "from-file"),
                                 "CLAUDE_CODE_OAUTH_TOKEN=from-file") == 1);
  // An empty file token counts as none, so the daemon's own token is kept.
  EXPECT_EQ(std::ranges::count(pty_cli_env(daemon, ""), "CLAUDE_CODE_OAUTH_TOKEN=from-daemon"), 1);
}

// Spawns with the fake CLI in a temporary home.
struct FakeCliSpawn : ::testing::Test {
  wm::test::TempDir home;
  fs::path work = home / "work";
  std::shared_ptr<PidRegistry> registry =
      std::make_shared<PidRegistry>(home.path(), "run-spawn-test");
  Runtime rt{2};
  // The seeding latch is opened in SetUp. Spawns on a closed latch fail with "daemon
  // initializing", as EarlyFailuresStartNothing checks.
  std::pair<LatchSender, LatchReceiver> latch = make_latch();
  SharedSettings settings;

  void SetUp() override {
    fs::create_directories(work);
    DaemonSettings s;
    s.working_dir = work.string();
    settings = std::make_shared<SettingsLock>(s);
    latch.first.open();
    // This port is what BW_DAEMON_URL in the session's MCP config must carry.
    store_bound_port(7431);
  }

  // FAKE_CLAUDE_RECORD makes the fake write its argv, cwd and env to record.json. An empty script
  // name sets no FAKE_CLAUDE_SCRIPT, which here means a start-up with no dialog that reaches
  // ready.
  SpawnOptions options(const std::string& script, std::vector<std::string> extra_env = {}) {
    SpawnOptions o;
    o.find_bin = [](unsigned) -> Task<std::optional<fs::path>> {
      co_return fs::path(WM_FAKE_CLAUDE_EXE);
    };
    extra_env.push_back("FAKE_CLAUDE_RECORD=" + (home / "record.json").string());
    if (!script.empty())
      extra_env.push_back("FAKE_CLAUDE_SCRIPT=" + std::string(WM_FAKE_CLAUDE_SCRIPTS) + "/" +
                          script);
    o.environment = test::test_env(home, extra_env);
    o.settings_dir = home.path();
    o.mcp_dir = home / "mcp-state";
    o.registry = registry;
    // Short limits keep the failing cases quick. FailuresFastAndCleanedUp overrides `ready` per
    // case.
    o.limits.ready.ready = 5s;
    o.limits.ready.after_answer = 200ms;
    return o;
  }

  Result<std::shared_ptr<PtySession>> spawn(SpawnOptions o) {
    return rt.block_on(spawn_pty_session(settings, latch.second, std::move(o)));
  }

  // The pid the fake recorded, once it is gone and out of the registry.
  bool nothing_left_running() {
    // Without a record the fake never ran, which counts as a failure here. Otherwise the registry
    // is polled for up to 5s of real time, since the CLI ends asynchronously after its session is
    // freed.
    auto rec = parse_json(wm::test::read_raw(home / "record.json"));
    if (!rec) return false;
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (registry->read().empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    return registry->read().empty();
  }
};

TEST_F(FakeCliSpawn, ReadyWithModelAndExactCommandLine) {
  auto o = options(
      "", {"TMUX=/tmp/t,1,0", "TMUX_PANE=%3", "TMUX_X=kept", "WM_BRIDGE_DEVICE_TOKEN=secret",
           "TERM=dumb", "CLAUDE_CODE_OAUTH_TOKEN=daemon-token"});
  wm::test::write_raw(home / "settings.json", R"({"claudeCodeOauthToken":"file-token"})");
  auto r = spawn(o);
  ASSERT_TRUE(r) << r.error();
  auto s = *r;
  // The name and the tools file both derive from the first 8 characters of the session id.
  EXPECT_EQ(s->name, "bw-" + s->id.substr(0, 8));
  EXPECT_EQ(s->tools_path, home / "mcp-state" / ("tools-" + s->id.substr(0, 8) + ".json"));
  EXPECT_EQ(wm::test::read_raw(s->tools_path), "[]");
  auto cfg = wm::test::read_raw(s->config_path);
  // The MCP config carries the daemon URL, built from the stored bound port, and this session's
  // id.
  EXPECT_NE(cfg.find("\"BW_DAEMON_URL\":\"http://127.0.0.1:7431\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"BW_SESSION_ID\":\"" + s->id + "\""), std::string::npos) << cfg;

  std::optional<std::string> model;
  uint32_t pid = 0;
  rt.block_on([&]() -> Task<void> {
    auto g = co_await s->pty.lock();
    model = (*g)->model;
    pid = (*g)->pid.value_or(0);
  }());
  // The model the fake CLI reports is stored on the pty state during the spawn.
  EXPECT_EQ(model, "opus");
  ASSERT_EQ(registry->read().size(), 1u);
  EXPECT_EQ(registry->read()[0].pid, pid);
  EXPECT_EQ(registry->read()[0].comm, "claude");

  auto rec = parse_json(wm::test::read_raw(home / "record.json"));
  ASSERT_TRUE(rec);
  std::vector<std::string> argv = (*rec)["argv"].get<std::vector<std::string>>();
  // argv[0] is the executable's path. The deny list is the shared list followed by the pty-only
  // list, joined by one space.
  EXPECT_EQ(argv, (std::vector<std::string>{
                      WM_FAKE_CLAUDE_EXE, "--mcp-config", s->config_path.string(),
                      "--strict-mcp-config", "--permission-mode", "bypassPermissions", "--settings",
                      std::string(kCallEndSettings), "--disallowedTools",
                      std::string(kDisallowedTools) + " " + std::string(kPtyDisallowedTools)}));
  EXPECT_EQ((*rec)["cwd"], work.string());
  const Json& env = (*rec)["env"];
  struct Var {
    const char* name;
    std::optional<std::string> value;  // nullopt: absent
  };
  // nullopt means the variable must be absent. The "<absent>" default makes a missing variable
  // fail with a readable value. The OAuth token comes from settings.json, not from the daemon's
  // environment.
  const Var table[] = {
      {"TERM", "xterm-256color"},
      {"COLORTERM", "truecolor"},
      {"FORCE_COLOR", "1"},
      {"CLAUDE_CODE_DISABLE_CRON", "1"},
      {"CLAUDE_CODE_OAUTH_TOKEN", "file-token"},
      {"HOME", home.path().string()},
      {"TMUX_X", "kept"},
      {"TMUX", std::nullopt},
      {"TMUX_PANE", std::nullopt},
      {"WM_BRIDGE_DEVICE_TOKEN", std::nullopt},
  };
  for (const auto& v : table) {
    if (v.value) {
      EXPECT_EQ(env.value(v.name, std::string("<absent>")), *v.value) << v.name;
    } else {
      EXPECT_FALSE(env.contains(v.name)) << v.name;
    }
  }

  // Freeing the session ends the CLI and drops its registry entry.
  s.reset();
  // The Result holds its own reference to the session, so both must be dropped before the session
  // is freed and its CLI ends.
  r = Result<std::shared_ptr<PtySession>>{};
  EXPECT_TRUE(nothing_left_running());
  // The config file outlives the CLI. Its name is rebuilt from the last 13 characters of the
  // --mcp-config path, e.g. "0f1e2d3c.json" in "/m/config-0f1e2d3c.json".
  EXPECT_TRUE(fs::exists(home / "mcp-state" / ("config-" + argv[2].substr(argv[2].size() - 13))));
}

// A working folder that does not exist makes the CLI start in the home folder instead.
TEST_F(FakeCliSpawn, MissingWorkingFolderStartsInHome) {
  settings->write([&](DaemonSettings& s) { s.working_dir = (home / "nope").string(); });
  auto r = spawn(options(""));
  ASSERT_TRUE(r) << r.error();
  auto rec = parse_json(wm::test::read_raw(home / "record.json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["cwd"], home.path().string());
}

// Each script shows one start-up dialog that the spawn must answer before the CLI is ready.
TEST_F(FakeCliSpawn, StartUpDialogsAnswered) {
  for (const char* script : {"trust-dialog.script", "bypass-warning.script"}) {
    SCOPED_TRACE(script);
    auto r = spawn(options(script));
    ASSERT_TRUE(r) << r.error();
  }
}

TEST_F(FakeCliSpawn, FailuresFastAndCleanedUp) {
  struct Case {
    const char* script;
    std::string error;
    // `limit` replaces the ready wait limit, which is why the never-ready error reads "within 1s".
    std::chrono::milliseconds limit;  // ready wait limit
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"unknown-dialog.script",
       "claude showed a start-up dialog: Detected a custom API key in your environment", 20s, 5s},
      {"exits-early.script",
       "claude exited before it was ready: Error: Invalid API key · Please run /login", 20s, 5s},
      {"never-ready.script", "claude did not reach IDLE within 1s", 1s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto o = options(c.script);
    o.limits.ready.ready = c.limit;
    auto t0 = Clock::now();
    auto r = spawn(o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    // Measured in real time: every failure must return well before the 20s ready limit the first
    // two cases allow.
    EXPECT_LT(Clock::now() - t0, c.at_most);
    // A failed spawn must still end its CLI and remove it from the registry.
    EXPECT_TRUE(nothing_left_running());
  }
}

// Failures before the CLI starts leave neither a record nor a registry entry.
TEST_F(FakeCliSpawn, EarlyFailuresStartNothing) {
  auto o = options("");
  o.find_bin = [](unsigned) -> Task<std::optional<fs::path>> { co_return std::nullopt; };
  auto r = spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "claude binary not found or discovery timed out");
  // The folder and the empty tools file are there; no configuration, no CLI.
  EXPECT_FALSE(fs::exists(home / "record.json"));
  EXPECT_TRUE(registry->read().empty());

  o = options("");
  o.find_bin = [](unsigned) -> Task<std::optional<fs::path>> {
    co_return fs::path("/nonexistent/claude");
  };
  r = spawn(o);
  ASSERT_FALSE(r);
  // A path that does not exist fails in spawn_command itself, and its error keeps that prefix.
  EXPECT_EQ(r.error().rfind("spawn_command failed: ", 0), 0u) << r.error();
  EXPECT_TRUE(registry->read().empty());

  // The sender is destroyed at the end of the block without ever opening, so this receiver stays
  // closed and the spawn refuses with a retry message.
  LatchReceiver never_opens;
  {
    auto [tx, rx] = make_latch();
    never_opens = rx;
  }
  auto closed = rt.block_on(spawn_pty_session(settings, never_opens, options("")));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "daemon initializing (seeding latch closed); retry shortly");
}

}  // namespace
}  // namespace wm::pty
