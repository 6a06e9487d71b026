// The fake claude program in a real pseudo-terminal, read through the
// session's screen and typed into through pty_write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/pty/terminal/session_io.hpp"
#include "support/pty_harness.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using test::wait_for_screen;
using test::wait_for_text;

// Each FakeCli owns a fresh temporary home and a new test session; start spawns the fake program
// in that session's pseudo-terminal, and type writes bytes to the same session through pty_write.
struct FakeCli {
  wm::test::TempDir home;
  std::shared_ptr<PtySession> session = test::new_test_session();

  // Runs the program with the temporary home as its working directory, and with an environment
  // that test_env builds from that home plus the given entries. It blocks on the runtime until
  // start_in_pty reports success or an error.
  Result<void> start(Runtime& rt, std::vector<std::string> env,
                     std::vector<std::string> args = {}) {
    process::SpawnOptions o;
    o.program = WM_FAKE_CLAUDE_EXE;
    o.args = std::move(args);
    o.cwd = home.path();
    o.env = test::test_env(home, std::move(env));
    return rt.block_on(test::start_in_pty(*session, std::move(o)));
  }
  Result<void> type(Runtime& rt, std::string bytes) {
    return rt.block_on(pty_write(*session, bytes));
  }
};

// A screen counts as idle when the prompt mark shows and "esc to interrupt" does not; a screen
// that shows both is still busy.
bool idle(const std::string& t) {
  return t.find("❯") != std::string::npos && t.find("esc to interrupt") == std::string::npos;
}

TEST(FakeClaude, AnswersPromptsSwitchesModelsAndRecordsItsStart) {
  Runtime rt(2);
  FakeCli cli;
  auto record = cli.home / "start.json";
  // MARK's value holds a space, so the recorded environment proves that a value with a blank
  // arrives whole; the record file is where the fake writes its argv, cwd and env for the checks
  // below.
  ASSERT_TRUE(cli.start(rt, {"FAKE_CLAUDE_RECORD=" + record.string(), "MARK=x y"},
                        {"--mcp-config", "/tmp/c.json", "--permission-mode", "bypassPermissions"}));
  auto text = rt.block_on(wait_for_screen(*cli.session, idle));
  EXPECT_NE(text.find("Opus 5.5 · Claude Max"), std::string::npos) << text;

  auto start = nlohmann::json::parse(wm::test::read_raw(record));
  EXPECT_EQ(start["argv"], (nlohmann::json{WM_FAKE_CLAUDE_EXE, "--mcp-config", "/tmp/c.json",
                                           "--permission-mode", "bypassPermissions"}));
  EXPECT_EQ(start["cwd"], cli.home.path().string());
  EXPECT_EQ(start["env"]["MARK"], "x y");
  EXPECT_EQ(start["env"]["HOME"], cli.home.path().string());

  ASSERT_TRUE(cli.type(rt, "/model sonnet\r"));
  text = rt.block_on(wait_for_text(*cli.session, "Set model to Sonnet 5.5"));
  EXPECT_NE(text.find("Sonnet 5.5 · Claude Max"), std::string::npos) << text;

  // ESC and Ctrl-U clear the box; a bracketed paste shows in it; Enter submits.
  ASSERT_TRUE(cli.type(rt, "junk"));
  ASSERT_TRUE(cli.type(rt, "\x1b"));
  ASSERT_TRUE(cli.type(rt, "\x15"));
  // The paste is wrapped in the bracketed-paste markers ESC[200~ and ESC[201~.
  ASSERT_TRUE(cli.type(rt, "\x1b[200~What is the answer?\x1b[201~"));
  // The screen reads the blank after the prompt mark as a no-break space, U+00A0.
  text = rt.block_on(wait_for_text(*cli.session, "❯\u00a0What is the answer?"));
  EXPECT_EQ(text.find("junk"), std::string::npos) << text;
  ASSERT_TRUE(cli.type(rt, "\r"));
  text = rt.block_on(wait_for_text(*cli.session, "● The answer is 42."));
  EXPECT_NE(text.find("✻ Churned for 1s · done 1:50 PM"), std::string::npos) << text;
  EXPECT_TRUE(idle(text)) << text;
}

TEST(FakeClaude, ReplaysARecordedSessionToTheSameScreen) {
  Runtime rt(2);
  FakeCli cli;
  const auto raw = std::string(WM_FIXTURES_DIR) + "/cli-screens/session-apierror.raw";
  ASSERT_TRUE(cli.start(rt, {"FAKE_CLAUDE_REPLAY=" + raw}));
  // A screen fed the same file directly gives the expected text, so the session's screen must end
  // exactly as the recording renders.
  Screen direct;
  direct.feed(wm::test::read_raw(raw));
  auto expected = direct.text();
  auto text = rt.block_on(
      wait_for_screen(*cli.session, [&](const std::string& t) { return t == expected; }));
  EXPECT_EQ(text, expected);
  EXPECT_NE(text.find("◌ API Error: 400 mock: FAIL400 requested"), std::string::npos);
}

TEST(FakeClaude, ScriptedTrustDialogExitOrNeverReady) {
  Runtime rt(2);
  const std::string scripts = WM_FAKE_CLAUDE_SCRIPTS;
  {
    FakeCli cli;
    ASSERT_TRUE(cli.start(rt, {"FAKE_CLAUDE_SCRIPT=" + scripts + "/trust-dialog.script"}));
    auto text = rt.block_on(wait_for_text(*cli.session, "❯ No, exit"));
    EXPECT_NE(text.find("Enter to confirm · Esc to cancel"), std::string::npos);
    ASSERT_TRUE(cli.type(rt, "\x1b[B"));
    rt.block_on(wait_for_text(*cli.session, "❯ Yes, I trust this folder"));
    ASSERT_TRUE(cli.type(rt, "\r"));
    text = rt.block_on(wait_for_text(*cli.session, "bypass permissions on"));
    EXPECT_TRUE(idle(text)) << text;
  }
  {
    FakeCli cli;
    PtySessionIo io(cli.session);
    ASSERT_TRUE(cli.start(rt, {"FAKE_CLAUDE_SCRIPT=" + scripts + "/exits-early.script"}));
    auto text = rt.block_on(wait_for_text(*cli.session, "Invalid API key"));
    EXPECT_EQ(text, "Error: Invalid API key · Please run /login");
    // The program has already exited after its error line, so the write made after the exit fails,
    // and the expected error is the pty's Input/output error.
    auto w = rt.block_on(test::wait_exit_then_write(io, "\r"));
    EXPECT_FALSE(rt.block_on(io.alive()));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "pty write failed: Input/output error");
  }
  {
    FakeCli cli;
    // The script is passed as a command-line argument here rather than through the environment.
    ASSERT_TRUE(cli.start(rt, {}, {"--fake-script=" + scripts + "/never-ready.script"}));
    auto text = rt.block_on(wait_for_text(*cli.session, "Loading…"));
    // The program never reaches its prompt, yet it stays alive.
    EXPECT_EQ(text.find("❯"), std::string::npos);
    PtySessionIo io(cli.session);
    EXPECT_TRUE(rt.block_on(io.alive()));
  }
}

}  // namespace
}  // namespace wm::pty
