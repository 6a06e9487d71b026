// What the pseudo-terminal runner adds to the real claude CLI's own latency:
// one CLI session is spawned in a terminal, then every iteration streams one
// warm turn through it against the tests' mock Messages API (its answer
// starts 200 ms after the request, a short text streamed in steps). Each turn
// is cut into segments by the moments the daemon writes the Enter, the mock
// receives the CLI's request, sends its first text and its last event, the
// CLI draws the text and its end-of-turn line, and the turn sends its first
// TextDelta and its MessageStop. The whole warm call is set beside
// `claude -p ... --output-format json` against the same mock, beside a
// warm call that offers the same tools as the one before it (the bench is
// the session's tool server, as the daemon would be), and beside a call
// without tools right after one with tools (it waits until the CLI has
// dropped them). The CLI
// (pinned, installed with scripts/install-claude-cli.sh into the bench
// build's claude-cli folder) runs offline in a temporary HOME.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "daemon/mcp/mcp_server.hpp"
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

// The streamed turn as a stream's producer; its result shows in the events.
Task<void> stream_turn(pty::PtyTurnSession turn, ProviderRequest request, StreamSink sink,
                       pty::PtyTurnContext context) {
  auto run = pty::pty_stream_turn(turn, std::move(request), std::move(sink), context);
  (void)co_await std::move(run);
}

// The real session, with the moment the Enter after the paste was written.
class TimedIo final : public pty::SessionIo {
 public:
  explicit TimedIo(pty::SessionIo& inner) : inner_(inner) {}
  Task<Result<void>> write(std::string_view bytes) override {
    std::string copy(bytes);
    auto r = co_await inner_.write(copy);
    if (copy == "\x1b[201~") pasted_ = true;
    if (copy == "\r" && pasted_ && !enter_) enter_ = Clock::now();
    co_return r;
  }
  Task<std::string> snapshot() override { return inner_.snapshot(); }
  Task<bool> alive() override { return inner_.alive(); }
  Task<bool> await_output(std::chrono::milliseconds limit) override {
    return inner_.await_output(limit);
  }
  void reset() {
    pasted_ = false;
    enter_.reset();
  }
  std::optional<Clock::time_point> enter() const { return enter_; }

 private:
  pty::SessionIo& inner_;
  bool pasted_ = false;
  std::optional<Clock::time_point> enter_;
};

// One `claude -p` call in the bench's environment: its wall time, or
// nullopt when it failed.
std::optional<double> claude_print_ms(const test::CliEnv& env, const std::string& prompt) {
  process::SpawnOptions o;
  o.program = (*test::claude_cli_bin_dir() / "claude").string();
  o.args = {"-p", prompt, "--output-format", "json"};
  o.env = env.env();
  o.cwd = env.work();
  o.stdin_mode = process::Stdio::Null;
  o.stdout_mode = process::Stdio::Null;
  o.stderr_mode = process::Stdio::Null;
  const auto start = Clock::now();
  auto child = process::spawn(o);
  if (!child) return std::nullopt;
  const auto status = child->wait();
  if (status.code != 0 || status.signal != 0) return std::nullopt;
  return ms_between(start, Clock::now());
}

struct Segments {
  std::vector<double> to_enter, enter_to_request, text_drawn, drawn_to_delta, end_drawn,
      drawn_to_stop, whole, daemon_share;
};

void BM_WarmPtyTurn(benchmark::State& state) {
  test::MockMessagesApi api({.event_delay = std::chrono::milliseconds(20),
                             .answer_delay = std::chrono::milliseconds(200)});
  test::CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) {
    state.SkipWithError("the claude CLI is not installed (scripts/install-claude-cli.sh)");
    return;
  }
  // The MCP configuration names this port; the turns call no tool, so
  // nothing needs to listen there.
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
  pty::PtySessionIo real_io(session);
  TimedIo io(real_io);
  pty::PtySessionModel model(session);
  pty::PtyTurnContext context;
  context.wait.no_output = std::chrono::milliseconds(8000);
  pty::PtyTurnSession turn{{session->id, session->working_dir, session->tools_path,
                            session->config_path, session->builtin_tools_enabled},
                           &io,
                           &model};
  // The screen read straight from its parser by a thread of the bench, every
  // millisecond: when the CLI drew this turn's answer and its end-of-turn line.
  std::shared_ptr<pty::ScreenParser> parser =
      rt.block_on([&]() -> Task<std::shared_ptr<pty::ScreenParser>> {
        auto g = co_await session->pty.lock();
        co_return (*g)->screen;
      }());

  const std::vector<Json> tools = *parse_json(test::kWeatherToolsJson);
  unsigned n = 0;
  // One streamed turn; false when it failed (the bench is then skipped).
  auto run_turn = [&](bool with_tools, Segments* into) {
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
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ProviderRequest request;
    request.call_id = "bench-" + std::to_string(n);
    request.params.model = "claude-sonnet-4-5";
    request.params.messages = {{"user", marker + " what is the answer?"}};
    if (with_tools) request.params.tools = tools;
    std::optional<Clock::time_point> first, stop;
    std::optional<std::string> error;
    io.reset();
    const auto arrival = Clock::now();
    rt.block_on([&]() -> Task<void> {
      auto stream = make_event_stream(rt.executor(), [&](StreamSink sink) {
        return stream_turn(turn, request, std::move(sink), context);
      });
      while (auto e = co_await stream.next()) {
        if (std::holds_alternative<ev::TextDelta>(*e) && !first) first = Clock::now();
        if (auto* err = std::get_if<ev::Error>(&*e)) error = err->code + ": " + err->message;
        if (std::holds_alternative<ev::MessageStop>(*e)) stop = Clock::now();
      }
    }());
    watching = false;
    watcher.join();
    if (error || !first || !stop || !io.enter()) {
      auto screen = rt.block_on(real_io.snapshot());
      state.SkipWithError(
          ("the turn failed: " + error.value_or("no text") + "\nscreen:\n" + screen).c_str());
      return false;
    }
    std::optional<test::MessagesCall> call;
    for (auto& c : api.calls())
      if (c.user_text.find(marker) != std::string::npos) call = c;
    if (!call || !drawn || !drawn_end) {
      state.SkipWithError("the mock saw no call for the turn, or the bench missed the screen");
      return false;
    }
    if (!into) return true;
    const auto enter = *io.enter();
    into->to_enter.push_back(ms_between(arrival, enter));
    into->enter_to_request.push_back(ms_between(enter, call->received));
    into->text_drawn.push_back(ms_between(call->first_delta, *drawn));
    into->drawn_to_delta.push_back(ms_between(*drawn, *first));
    into->end_drawn.push_back(ms_between(call->finished, *drawn_end));
    into->drawn_to_stop.push_back(ms_between(*drawn_end, *stop));
    into->whole.push_back(ms_between(arrival, *stop));
    into->daemon_share.push_back(ms_between(arrival, enter) + ms_between(*drawn_end, *stop));
    return true;
  };

  Segments plain, same_tools, new_tools, dropped_tools;
  std::vector<double> print_ms;
  for (auto _ : state) {
    // The CLI's first turns are slower: not counted.
    for (int i = 0; i < 2; ++i)
      if (!run_turn(false, nullptr)) return;
    for (int i = 0; i < 10; ++i)
      if (!run_turn(false, &plain)) return;
    // The first call with tools writes them (and waits until the CLI holds
    // them); the next ones offer the same.
    if (!run_turn(true, &new_tools)) return;
    for (int i = 0; i < 8; ++i)
      if (!run_turn(true, &same_tools)) return;
    // A call without tools after one with tools: the CLI drops them first.
    for (int i = 0; i < 5; ++i) {
      if (!run_turn(true, i == 0 ? nullptr : &new_tools)) return;
      if (!run_turn(false, &dropped_tools)) return;
    }
    for (int i = 0; i < 5; ++i) {
      auto ms = claude_print_ms(env, "Question p" + std::to_string(i) + ": what is the answer?");
      if (!ms) {
        state.SkipWithError("claude -p failed");
        return;
      }
      print_ms.push_back(*ms);
    }
  }
  const double print = median(print_ms);
  auto report = [&](const char* name, const Segments& s) {
    std::printf(
        "%s (medians of %zu warm calls, ms):\n"
        "  arrival -> Enter written                 %7.1f\n"
        "  Enter -> upstream request                %7.1f\n"
        "  upstream first text -> CLI draws it      %7.1f\n"
        "  CLI draws it -> TextDelta sent           %7.1f\n"
        "  upstream last event -> end line drawn    %7.1f\n"
        "  end line drawn -> MessageStop sent       %7.1f\n"
        "  daemon's own share                       %7.1f\n"
        "  whole warm call                          %7.1f  (%.2f x claude -p)\n",
        name, s.whole.size(), median(s.to_enter), median(s.enter_to_request), median(s.text_drawn),
        median(s.drawn_to_delta), median(s.end_drawn), median(s.drawn_to_stop),
        median(s.daemon_share), median(s.whole), print > 0 ? median(s.whole) / print : 0.0);
  };
  report("warm PTY call", plain);
  report("warm PTY call, the same tools as the call before", same_tools);
  std::printf(
      "warm PTY call offering new tools (median of %zu): arrival -> Enter written %7.1f ms, "
      "whole %7.1f ms\n",
      new_tools.whole.size(), median(new_tools.to_enter), median(new_tools.whole));
  report("warm PTY call without tools right after one with tools", dropped_tools);
  std::printf("claude -p --output-format json (median of %zu)  %7.1f ms\n", print_ms.size(), print);
  state.counters["daemon_share_ms"] = median(plain.daemon_share);
  state.counters["warm_call_ms"] = median(plain.whole);
  state.counters["warm_tools_call_ms"] = median(same_tools.whole);
  state.counters["dropped_tools_call_ms"] = median(dropped_tools.whole);
  state.counters["claude_p_ms"] = print;
}
BENCHMARK(BM_WarmPtyTurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// The session's MCP configuration names this executable: with "--mcp" it is
// the CLI's tool server, as the daemon's executable would be.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp") != 0) continue;
    auto text = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    auto served =
        wm::mcp::run_mcp_stdio(text("BW_SESSION_ID"), text("BW_DAEMON_URL"), text("BW_TOOLS_FILE"));
    return served ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
