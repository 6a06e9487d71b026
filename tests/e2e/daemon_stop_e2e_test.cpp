// Stopping the built daemon while it starts the real claude CLI: whatever
// stops it, none of its CLIs, nor anything they started, is left running; and
// a stop lets its warm CLIs end gracefully.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// When the signal is sent: as soon as a new CLI process exists, or once that
// CLI has started its MCP tool server. A stream-json round always stops
// during its turn.
enum class Moment { CliStarted, McpStarted };

struct Round {
  const char* runner;
  int signal;
  Moment moment;
};

std::string describe(const Round& r) {
  std::string s = std::string(r.runner) + " " + sigabbrev_np(r.signal);
  if (std::string(r.runner) == "pty")
    s += r.moment == Moment::CliStarted ? " at CLI start" : " at MCP start";
  return s;
}

void PrintTo(const Round& r, std::ostream* os) {
  *os << describe(r);
}

// The MCP tool server a CLI starts: the daemon's executable with "--mcp".
bool is_mcp(const ProcessInfo& p) {
  return p.cmdline.find(" --mcp ") != std::string::npos;
}
// A CLI: the pinned executable on its command line (its children, such as
// git, name other programs).
bool is_cli(const ProcessInfo& p) {
  static const std::string path = (*claude_cli_bin_dir() / "claude").string() + " ";
  return !is_mcp(p) && p.cmdline.find(path) != std::string::npos;
}
bool is_pty_cli(const ProcessInfo& p) {
  return is_cli(p) && p.cmdline.find("stream-json") == std::string::npos;
}

std::string listing(const std::vector<ProcessInfo>& ps) {
  std::string s;
  for (const auto& p : ps)
    s += "  pid " + std::to_string(p.pid) + " ppid " + std::to_string(p.ppid) + " pgid " +
         std::to_string(p.pgid) + " " + p.state + " " + p.cmdline.substr(0, 160) + "\n";
  return s;
}

// One request on a connection of its own; the answer does not matter (the
// daemon is stopped while it works on it).
void request(unsigned short port, std::string method, std::string path, std::string body) {
  RawRequest req{std::move(method),
                 std::move(path),
                 {{"content-type", "application/json"},
                  {"x-wm-provider", "claude-cli"},
                  {"x-wm-session-id", "stop-round"},
                  {"Connection", "close"}},
                 std::move(body)};
  RawConnection c(port, 120s);
  if (c.connected() && c.send(req.to_text(port))) c.read_to_close();
}

std::optional<Json> health(unsigned short port) {
  auto res = raw_http(port, RawRequest{"GET", "/v1/health", {}, ""});
  if (!res || res->status != 200) return std::nullopt;
  auto j = parse_json(res->body);
  if (!j) return std::nullopt;
  return *j;
}

class DaemonStop : public ::testing::TestWithParam<Round> {
 protected:
  DaemonStop() { ::signal(SIGPIPE, SIG_IGN); }

  // The daemon's processes now, the daemon itself left out; every one seen is
  // remembered.
  std::vector<ProcessInfo> ours(pid_t daemon) {
    std::vector<ProcessInfo> out;
    for (auto& p : processes_with_env(marker_))
      if (p.pid != daemon) {
        if (is_pty_cli(p)) pty_clis_seen_.insert(p.pid);
        out.push_back(std::move(p));
      }
    return out;
  }

  // Polls until `pick` finds a process, at most `limit`.
  std::optional<ProcessInfo> wait_for_process(pid_t daemon,
                                              const std::function<bool(const ProcessInfo&)>& pick,
                                              std::chrono::milliseconds limit = 60s) {
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
      for (const auto& p : ours(daemon))
        if (pick(p)) return p;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string marker_;
  std::set<pid_t> pty_clis_seen_;
};

TEST_P(DaemonStop, NoCliOutlivesTheDaemon) {
  const Round round = GetParam();
  const bool pty = std::string(round.runner) == "pty";
  // Answers in visible steps, so a stream-json turn is still under way when
  // the daemon is stopped.
  MockMessagesApi api({.event_delay = 400ms});
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  marker_ = "HOME=" + env.home().string();
  // Whatever happens below, nothing started in this round outlives it.
  KillLeftWithEnv kill_left(marker_);
  std::jthread client;  // the request in flight; ends with the daemon
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + round.runner}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const pid_t dpid = daemon.pid();
  const unsigned short port = daemon.port();

  if (pty) {
    // One session ready beside the spawn the reset starts.
    const auto deadline = SteadyClock::now() + 60s;
    for (;;) {
      auto h = health(port);
      if (h && (*h)["idle"].is_number_unsigned() && (*h)["idle"].get<unsigned>() >= 1) break;
      ASSERT_LT(SteadyClock::now(), deadline) << "no warm session came\n" << daemon.output();
      ours(dpid);
      std::this_thread::sleep_for(50ms);
    }
    std::set<pid_t> before;
    for (const auto& p : ours(dpid)) before.insert(p.pid);
    client = std::jthread(request, port, "POST", "/v1/sessions/stop-round/reset", "");
    // The daemon's own child: a CLI's fork shows the CLI's command line until
    // it execs its program.
    auto cli = wait_for_process(dpid, [&](const ProcessInfo& p) {
      return is_cli(p) && p.ppid == dpid && !before.count(p.pid);
    });
    ASSERT_TRUE(cli) << "no new CLI was started\n" << daemon.output();
    if (round.moment == Moment::McpStarted) {
      auto mcp = wait_for_process(
          dpid, [&](const ProcessInfo& p) { return is_mcp(p) && p.ppid == cli->pid; });
      ASSERT_TRUE(mcp) << "the new CLI started no MCP server\n"
                       << "the new CLI: pid " << cli->pid << " ppid " << cli->ppid << " "
                       << cli->cmdline.substr(0, 300) << "\nnow:\n"
                       << listing(ours(dpid)) << daemon.output();
    }
  } else {
    Json body = {{"model", "claude-sonnet-4-5"},
                 {"max_tokens", 200},
                 {"messages", Json::array({{{"role", "user"}, {"content", "Take your time"}}})}};
    client = std::jthread(request, port, "POST", "/v1/messages", dump_json(body));
    // The turn is under way once the mock has the CLI's request and the CLI
    // runs its MCP server.
    auto mcp = wait_for_process(dpid, is_mcp);
    ASSERT_TRUE(mcp) << "the stream-json CLI started no MCP server\n" << daemon.output();
    const auto deadline = SteadyClock::now() + 60s;
    while (api.calls().empty()) {
      ASSERT_LT(SteadyClock::now(), deadline) << "the CLI never called the API\n"
                                              << daemon.output();
      ours(dpid);
      std::this_thread::sleep_for(20ms);
    }
    auto h = health(port);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["idle"], 0) << "a PTY session was warmed for the stream-json runner";
    EXPECT_EQ((*h)["in_flight_spawns"], 0) << "a PTY session was warmed for the stream-json runner";
  }

  const auto running = ours(dpid);
  const auto sent = SteadyClock::now();
  ASSERT_TRUE(daemon.signal(round.signal));
  const bool killed = round.signal == SIGKILL;
  // A stop it can handle: it ends its CLIs and leaves within its bound, code 0.
  auto status = daemon.wait_for(killed ? 10s : kDaemonStopBound);
  const auto exited = SteadyClock::now();
  if (killed) {
    ASSERT_TRUE(status);
  } else {
    ASSERT_TRUE(status) << "still running " << kDaemonStopBound.count() << " ms after the signal\n"
                        << daemon.output();
    EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon.output();
  }
  // What it started may take a moment to die; after a SIGKILL of the daemon
  // its CLIs must end by themselves within a few seconds.
  const auto left = wait_until_none_with_env(marker_, killed ? 5s : 1s);
  const auto gone = SteadyClock::now();
  EXPECT_TRUE(left.empty()) << "left running after " << describe(round) << ":\n"
                            << listing(left) << "running at the signal:\n"
                            << listing(running);
  if (!pty) {
    EXPECT_TRUE(pty_clis_seen_.empty()) << "the stream-json daemon started a PTY CLI";
  }
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << describe(round) << ": " << running.size()
            << " processes at the signal, daemon gone in " << ms(exited - sent)
            << " ms, all gone in " << ms(gone - sent) << " ms, " << left.size() << " left\n";
}

INSTANTIATE_TEST_SUITE_P(Rounds, DaemonStop,
                         ::testing::Values(Round{"pty", SIGTERM, Moment::CliStarted},
                                           Round{"pty", SIGINT, Moment::McpStarted},
                                           Round{"pty", SIGHUP, Moment::CliStarted},
                                           Round{"pty", SIGKILL, Moment::CliStarted},
                                           Round{"pty", SIGKILL, Moment::McpStarted},
                                           Round{"stream-json", SIGTERM, Moment::CliStarted},
                                           Round{"stream-json", SIGINT, Moment::CliStarted},
                                           Round{"stream-json", SIGKILL, Moment::CliStarted}),
                         [](const ::testing::TestParamInfo<Round>& info) {
                           std::string name = std::string(info.param.runner) + "_" +
                                              sigabbrev_np(info.param.signal);
                           if (std::string(info.param.runner) == "pty")
                             name += info.param.moment == Moment::CliStarted ? "_AtCliStart"
                                                                             : "_AtMcpStart";
                           for (auto& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// What the CLI (2.1.328) keeps in ~/.claude.json about its full-screen view:
// each CLI enters its pid in `fullscreenBootPending` as it starts and takes it
// out when it ends gracefully; an entry left by one that was killed counts as
// a strike, and after two `fullscreenAutoDisabled` turns the view off for
// every later CLI of that HOME.
struct FullscreenRecord {
  std::size_t pending = 0;
  std::string disabled;  // the member as text, "" while absent
  std::string error;
};

FullscreenRecord fullscreen_record(const CliEnv& env) {
  std::ifstream in(env.home() / ".claude.json");
  const std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_json(state);
  FullscreenRecord r;
  if (!parsed) {
    r.error = "unreadable ~/.claude.json: " + state;
    return r;
  }
  if (const Json* p = json_member(*parsed, "fullscreenBootPending"); p && p->is_object())
    r.pending = p->size();
  if (const Json* d = json_member(*parsed, "fullscreenAutoDisabled")) r.disabled = dump_json(*d);
  return r;
}

// A stop hangs up the warm CLIs and lets them end gracefully, stop after stop
// on one HOME: not one strike is left.
TEST(DaemonStopsOnOneHome, WarmClisEndGracefullyEveryTime) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kStops = 10;
  MockMessagesApi api;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  const std::string marker = "HOME=" + env.home().string();
  KillLeftWithEnv kill_left(marker);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

  for (int stop = 1; stop <= kStops; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
    ASSERT_TRUE(daemon.started()) << daemon.output();
    // Both warm CLIs have drawn their idle screen: the pool holds them ready.
    const auto deadline = SteadyClock::now() + 60s;
    for (;;) {
      auto h = health(daemon.port());
      if (h && (*h)["idle"] == 2 && (*h)["in_flight_spawns"] == 0) break;
      ASSERT_LT(SteadyClock::now(), deadline) << "the two warm CLIs never came\n"
                                              << daemon.output();
      std::this_thread::sleep_for(50ms);
    }

    const auto sent = SteadyClock::now();
    ASSERT_TRUE(daemon.signal(SIGTERM));
    auto status = daemon.wait_for(kDaemonStopBound);
    const auto exited = SteadyClock::now();
    ASSERT_TRUE(status) << "still running " << kDaemonStopBound.count() << " ms after SIGTERM\n"
                        << daemon.output();
    EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon.output();
    const auto left = wait_until_none_with_env(marker, 1s);
    EXPECT_TRUE(left.empty()) << "left running:\n" << listing(left);

    const FullscreenRecord record = fullscreen_record(env);
    ASSERT_EQ(record.error, "");
    std::cout << "stop " << stop << ": daemon gone in " << ms(exited - sent) << " ms, "
              << record.pending << " strike(s)"
              << (record.disabled.empty() ? "" : ", fullscreenAutoDisabled " + record.disabled)
              << "\n";
    EXPECT_EQ(record.pending, 0u) << "a CLI was killed in its full-screen view";
    ASSERT_EQ(record.disabled, "") << daemon.output();
  }
}

}  // namespace
}  // namespace wm::test
