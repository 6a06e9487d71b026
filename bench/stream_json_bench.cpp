// What the stream-json runner adds to the real claude CLI's own latency: for
// one turn against the tests' mock Messages API, the time from the mock
// writing its first text delta to the runner handing out its first TextDelta,
// and from the mock writing its last event to the runner's MessageStop. The
// CLI (pinned, installed with scripts/install-claude-cli.sh into the bench
// build's claude-cli folder) runs offline in a temporary HOME.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "base/runtime.hpp"
#include "daemon/pty/stream_json/stream_json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"

namespace {

using namespace wm;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_StreamJsonAddedLatency(benchmark::State& state) {
  test::MockMessagesApi api({.event_delay = std::chrono::milliseconds(20)});
  test::CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) {
    state.SkipWithError("the claude CLI is not installed (scripts/install-claude-cli.sh)");
    return;
  }
  env.apply_to_process();
  auto bin = *test::claude_cli_bin_dir() / "claude";
  auto config = env.write_mcp_config();
  Runtime rt(2);
  double first_sum = 0, end_sum = 0, cli_sum = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    std::optional<Clock::time_point> first, stop;
    auto started = Clock::now();
    pty::StreamJsonInput in;
    in.call_id = "bench";
    in.prompt = "What is the answer?";
    in.working_dir = env.work();
    in.config_path = config;
    pty::StreamJsonDeps deps;
    deps.find_bin = [bin](unsigned) -> Task<std::optional<std::filesystem::path>> {
      co_return bin;
    };
    pty::StreamJsonEmit emit = [&](StreamEvent e) {
      if (std::holds_alternative<ev::TextDelta>(e) && !first) first = Clock::now();
      if (std::holds_alternative<ev::MessageStop>(e)) stop = Clock::now();
    };
    auto result = rt.block_on(pty::run_stream_json(in, emit, deps));
    if (!result || !first || !stop) {
      state.SkipWithError("the run failed");
      return;
    }
    auto call = api.calls().back();
    first_sum += ms_between(call.first_delta, *first);
    end_sum += ms_between(call.finished, *stop);
    cli_sum += ms_between(started, call.received);
    ++runs;
  }
  state.counters["first_delta_ms"] = first_sum / runs;
  state.counters["end_of_turn_ms"] = end_sum / runs;
  state.counters["start_to_request_ms"] = cli_sum / runs;
}
BENCHMARK(BM_StreamJsonAddedLatency)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
