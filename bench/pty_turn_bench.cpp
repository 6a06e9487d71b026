// What the pseudo-terminal runner adds to the real claude CLI's own latency:
// one CLI session is spawned in a terminal, then every iteration streams one
// turn through it against the tests' mock Messages API and times the mock
// writing its first text delta to the turn's first TextDelta, and the mock
// writing its last event to the turn's MessageStop. The CLI (pinned,
// installed with scripts/install-claude-cli.sh into the bench build's
// claude-cli folder) runs offline in a temporary HOME.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "daemon/pty/sessions/pool_sessions.hpp"
#include "daemon/pty/sessions/spawn.hpp"
#include "daemon/pty/terminal/screen.hpp"
#include "daemon/pty/terminal/session_io.hpp"
#include "daemon/pty/turn/pty_turn.hpp"
#include "daemon/state/bound_port.hpp"
#include "daemon/state/pid_registry.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"

namespace {

using namespace wm;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PtyTurnAddedLatency(benchmark::State& state) {
  test::MockMessagesApi api({.event_delay = std::chrono::milliseconds(20)});
  test::CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) {
    state.SkipWithError("the claude CLI is not installed (scripts/install-claude-cli.sh)");
    return;
  }
  // The MCP configuration names this port; the turns offer no tools, so
  // nothing listens there.
  store_bound_port(7421);
  Runtime rt(2);
  DaemonSettings settings;
  settings.working_dir = env.work().string();
  auto [open, ready] = make_latch();
  open.open();
  pty::SpawnOptions o;
  o.find_bin = [](unsigned) -> Task<std::optional<std::filesystem::path>> {
    co_return *test::claude_cli_bin_dir() / "claude";
  };
  o.environment = env.env();
  o.settings_dir = env.settings_dir();
  o.mcp_dir = env.settings_dir() / "mcp-state";
  o.registry = std::make_shared<PidRegistry>(env.settings_dir(), "bench");
  auto spawned = rt.block_on(
      pty::spawn_pty_session(std::make_shared<SettingsLock>(settings), ready, std::move(o)));
  if (!spawned) {
    state.SkipWithError(("spawn failed: " + spawned.error()).c_str());
    return;
  }
  std::shared_ptr<pty::PtySession> session = *spawned;
  pty::PtySessionIo io(session);
  pty::PtySessionModel model(session);
  pty::PtyTurnContext context;
  context.wait.no_output = std::chrono::milliseconds(8000);
  pty::PtyTurnSession turn{{session->id, session->working_dir, session->tools_path,
                            session->config_path, session->builtin_tools_enabled},
                           &io,
                           &model};

  // The screen read straight from its parser by a thread of the bench, every
  // 2 ms: when the CLI drew this turn's answer and its end-of-turn line.
  std::shared_ptr<pty::ScreenParser> parser =
      rt.block_on([&]() -> Task<std::shared_ptr<pty::ScreenParser>> {
        auto g = co_await session->pty.lock();
        co_return (*g)->screen;
      }());

  std::vector<double> first_ms, end_ms, drawn_first_ms, drawn_end_ms;
  unsigned n = 0;
  for (auto _ : state) {
    const std::string marker = "Question " + std::to_string(++n) + ":";
    const std::string answer = "Answer " + std::to_string(n) + " is 42.";
    api.when_prompt_has(marker, test::MockAnswer::say(answer));
    std::atomic<bool> watching{true};
    std::optional<Clock::time_point> drawn, drawn_end;
    std::thread watcher([&] {
      while (watching.load() && !drawn_end) {
        const std::string text = parser->text();
        const auto at = text.find(answer);
        if (at != std::string::npos && !drawn) drawn = Clock::now();
        if (at != std::string::npos && text.find("· done", at) != std::string::npos) {
          drawn_end = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    ProviderRequest request;
    request.call_id = "bench-" + std::to_string(n);
    request.params.model = "claude-sonnet-4-5";
    request.params.messages = {{"user", marker + ": what is the answer?"}};
    std::optional<Clock::time_point> first, stop;
    std::optional<std::string> error;
    rt.block_on([&]() -> Task<void> {
      auto stream = make_event_stream(rt.executor(), [&](StreamSink sink) {
        return pty::pty_stream_turn(turn, request, std::move(sink), context);
      });
      while (auto e = co_await stream.next()) {
        if (std::holds_alternative<ev::TextDelta>(*e) && !first) first = Clock::now();
        if (auto* err = std::get_if<ev::Error>(&*e)) error = err->code + ": " + err->message;
        if (std::holds_alternative<ev::MessageStop>(*e)) stop = Clock::now();
      }
    }());
    watching = false;
    watcher.join();
    if (error || !first || !stop) {
      auto screen = rt.block_on(io.snapshot());
      state.SkipWithError(
          ("the turn failed: " + error.value_or("no text") + "\nscreen:\n" + screen).c_str());
      return;
    }
    std::optional<test::MessagesCall> call;
    for (auto& c : api.calls())
      if (c.user_text.find(marker) != std::string::npos) call = c;
    if (!call) {
      state.SkipWithError("the mock saw no call for the turn");
      return;
    }
    first_ms.push_back(ms_between(call->first_delta, *first));
    end_ms.push_back(ms_between(call->finished, *stop));
    if (drawn && drawn_end) {
      drawn_first_ms.push_back(ms_between(call->first_delta, *drawn));
      drawn_end_ms.push_back(ms_between(call->finished, *drawn_end));
    }
  }
  state.counters["first_delta_ms"] = median(first_ms);
  state.counters["end_of_turn_ms"] = median(end_ms);
  // Of those, what the CLI takes to draw the text and its end-of-turn line.
  state.counters["cli_drew_text_ms"] = median(drawn_first_ms);
  state.counters["cli_drew_end_ms"] = median(drawn_end_ms);
}
BENCHMARK(BM_PtyTurnAddedLatency)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
