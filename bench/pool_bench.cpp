// The session pool: how long a call waits for its session. A cold acquire
// spawns the fake CLI in a pseudo-terminal and waits until it is ready; a
// warm hit finds the session already bound to its key.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "base/runtime.hpp"
#include "daemon/pty/sessions/pool.hpp"
#include "daemon/state/bound_port.hpp"
#include "daemon/state/pid_registry.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace wm;
using namespace wm::pty;

struct Bench {
  fs::path home;
  std::shared_ptr<PidRegistry> registry;
  Runtime rt{2};
  std::optional<PtyPool> pool;

  Bench() : home(make_home()), registry(std::make_shared<PidRegistry>(home, "bench")) {
    store_bound_port(7421);
    PoolOptions o;
    o.limits.warm_target = 0;  // no warm-ups: every miss is the caller's spawn
    o.spawn.find_bin = [](unsigned) -> Task<std::optional<fs::path>> {
      co_return fs::path(WM_FAKE_CLAUDE_EXE);
    };
    o.spawn.environment =
        std::vector<std::string>{"HOME=" + home.string(), "BW_SETTINGS_DIR=" + home.string(),
                                 "TMPDIR=" + home.string(), "PATH=/usr/bin:/bin"};
    o.spawn.settings_dir = home;
    o.spawn.mcp_dir = home / "mcp-state";
    o.spawn.registry = registry;
    // The ready poll of the daemon (100 ms) would hide the CLI's own start.
    o.spawn.limits.ready.poll = 5ms;
    auto [tx, rx] = make_latch();
    tx.open();
    pool.emplace(rt.executor(), std::make_shared<SettingsLock>(DaemonSettings{}), rx,
                 std::make_shared<SeedingLatchSender>(tx), o);
  }
  ~Bench() {
    pool.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static fs::path make_home() {
    std::string t = (fs::temp_directory_path() / "wm-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    return t;
  }
};

void BM_AcquireColdSpawnToReady(benchmark::State& state) {
  Bench b;
  int n = 0;
  for (auto _ : state) {
    auto r = b.rt.block_on(acquire_session(*b.pool, "key-" + std::to_string(n++)));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.PauseTiming();
    b.rt.block_on(evict_session(*b.pool, "key-" + std::to_string(n - 1)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AcquireColdSpawnToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AcquireWarmHit(benchmark::State& state) {
  Bench b;
  auto first = b.rt.block_on(acquire_session(*b.pool, "key"));
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  // Timed inside one task, so the figure is the acquire itself, not the
  // hand-off between the benchmark thread and the runtime.
  b.rt.block_on([&]() -> Task<void> {
    for (auto _ : state) {
      auto r = co_await acquire_session(*b.pool, "key");
      benchmark::DoNotOptimize(r);
    }
  }());
}
BENCHMARK(BM_AcquireWarmHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
