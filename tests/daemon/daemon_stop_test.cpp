// Stopping the built daemon while a stand-in CLI that ignores the hang-up
// (and SIGTERM, SIGINT) is starting or answering: whatever stops the daemon,
// the CLI and its child do not outlive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "base/process.hpp"
#include "support/cli_env.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Execs into a process that ignores the three polite signals; its child
// keeps the default actions. A stream-json CLI has no terminal, so after a
// SIGKILL of the daemon nothing signals its children but the CLI's own end
// (the real CLI's MCP server ends with its input): the stand-in starts none
// there.
constexpr const char* kStubbornCli = R"(#!/bin/sh
case "$*" in *stream-json*) ;; *) sleep 300 & ;; esac
trap '' HUP TERM INT
exec sleep 301
)";

struct Case {
  const char* runner;
  int signal;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.runner << " " << sigabbrev_np(c.signal);
}

// Each case is a test of its own, with its own time limit: four of them wait
// out the whole stop grace, too long together for one limit on busy cores.
class DaemonStop : public ::testing::TestWithParam<Case> {
 protected:
  DaemonStop() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(DaemonStop, NoStubbornCliOrChildOutlivesTheDaemon) {
  const Case c = GetParam();
  const bool pty = std::string(c.runner) == "pty";
  test::TempDir tmp;
  for (const char* d : {"home", "settings", "tmp", "bin"})
    std::filesystem::create_directories(tmp / d);
  test::write_raw(tmp / "bin" / "claude", kStubbornCli);
  ::chmod((tmp / "bin" / "claude").c_str(), 0755);
  const std::string marker = "HOME=" + (tmp / "home").string();
  test::KillLeftWithEnv kill_left(marker);
  std::jthread client;  // a call in flight; ends with the daemon

  process::SpawnOptions o;
  o.program = WM_DAEMON_EXE;
  o.env = std::vector<std::string>{marker,
                                   "BW_SETTINGS_DIR=" + (tmp / "settings").string(),
                                   "TMPDIR=" + (tmp / "tmp").string(),
                                   "PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin",
                                   "NO_COLOR=1",
                                   "BW_DAEMON_PORT=0",
                                   std::string("BW_DAEMON_RUNNER=") + c.runner};
  o.stdin_mode = process::Stdio::Null;
  o.stdout_mode = process::Stdio::Pipe;
  auto daemon = process::spawn(o);
  ASSERT_TRUE(daemon) << daemon.error();
  process::UniqueFd out = daemon->take_stdout();
  std::string log;
  auto m = test::read_until_match(out.get(), log,
                                  std::regex("daemon listening on 127\\.0\\.0\\.1:(\\d+)"), 20s);
  ASSERT_TRUE(m) << log;
  const auto port = static_cast<uint16_t>(std::stoi((*m)[1]));

  if (!pty) {
    client = std::jthread([port] {
      test::RawRequest req{"POST",
                           "/v1/messages",
                           {{"content-type", "application/json"}, {"x-wm-provider", "claude-cli"}},
                           R"({"model":"claude-sonnet-4-5","max_tokens":10,)"
                           R"("messages":[{"role":"user","content":"hi"}]})"};
      test::raw_http(port, req);
    });
  }
  // The stand-in runs (and its child, where it starts one): a spawn or a
  // turn is under way.
  auto running = [&] {
    bool cli = false, child = false;
    for (const auto& p : test::processes_with_env(marker)) {
      cli = cli || p.cmdline.starts_with("sleep 301");
      child = child || p.cmdline.starts_with("sleep 300");
    }
    return cli && (child || !pty);
  };
  const auto deadline = SteadyClock::now() + 30s;
  while (!running()) {
    ASSERT_LT(SteadyClock::now(), deadline) << "the stand-in CLI never ran\n" << log;
    std::this_thread::sleep_for(20ms);
  }

  // The stand-in outlasts the whole grace: the daemon may take its whole
  // bound.
  ASSERT_TRUE(daemon->kill(c.signal));
  const bool killed = c.signal == SIGKILL;
  auto status = daemon->wait_for(killed ? 10s : test::kDaemonStopBound);
  ASSERT_TRUE(status) << "still running " << test::kDaemonStopBound.count()
                      << " ms after the signal";
  if (!killed) {
    EXPECT_EQ(*status, (process::ExitStatus{0, 0}));
  }
  const auto left = test::wait_until_none_with_env(marker, killed ? 5s : 1s);
  std::string listing;
  for (const auto& p : left) listing += std::to_string(p.pid) + " " + p.cmdline + "\n";
  EXPECT_TRUE(left.empty()) << listing;
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStop,
                         ::testing::Values(Case{"pty", SIGTERM}, Case{"pty", SIGINT},
                                           Case{"pty", SIGHUP}, Case{"pty", SIGKILL},
                                           Case{"stream-json", SIGTERM},
                                           Case{"stream-json", SIGKILL}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = std::string(info.param.runner) + "_" +
                                              sigabbrev_np(info.param.signal);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace wm
