// A bridge job's event upload under load: one job streams 10,000 text deltas
// (each written as its envelope line, as the job task does) through the
// upload to the tests' mock job service. Per line it measures how long the
// job waited to hand the line over; per job, the process's resident memory
// afterwards, to see that it stays flat from job to job.
//
// The mock service runs in a child process (forked before any thread), so
// that what it records does not count as the daemon side's memory.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "daemon/bridge/event_upload.hpp"
#include "daemon/bridge/job_events.hpp"
#include "daemon/bridge/stream_events.hpp"
#include "support/mock_job_service.hpp"

namespace {

using namespace wm;
using namespace std::chrono_literals;

constexpr int kDeltas = 10'000;

std::string g_events_base;  // the child's events URL

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

struct JobFigures {
  std::vector<double> waits_us;  // one per delta line
  EventUploadOutcome outcome;
};

Task<JobFigures> stream_job(std::string url) {
  JobFigures f;
  f.waits_us.reserve(kDeltas);
  HttpClientConfig per_job;
  per_job.read_timeout = 720s;
  // Named first: temporaries beside a co_await may be destroyed twice (g++ 12).
  auto ex = co_await asio::this_coro::executor;
  EventUploadTarget target{HttpClient(per_job), "bench-token", std::move(url),
                           std::string("conn-1")};
  auto up = start_event_upload(ex, std::move(target));
  std::optional<std::string> conn("conn-1");
  uint64_t offset = 0;
  for (int i = 0; i < kDeltas; ++i) {
    StreamEvent item = ev::TextDelta{fmt::format("word {} ", i), 0};
    auto line = dump_json(stream_envelope(conn, static_cast<uint64_t>(i) + 1, offset,
                                          stream_event_to_bridge_json(item))) +
                "\n";
    auto started = Clock::now();
    co_await push_replay_buffer(up, offset, std::move(line));
    f.waits_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    ++offset;
  }
  f.outcome = co_await finish_event_upload(up);
  co_return f;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_UploadJob10kTextDeltas(benchmark::State& state) {
  Runtime rt(2);
  std::vector<double> medians, p99s, maxes, rss;
  uint64_t failures = 0;
  int job = 0;
  for (auto _ : state) {
    auto url = fmt::format("{}?jobId=bench-{}", g_events_base, job++);
    auto f = rt.block_on(stream_job(std::move(url)));
    medians.push_back(percentile(f.waits_us, 0.5));
    p99s.push_back(percentile(f.waits_us, 0.99));
    maxes.push_back(percentile(f.waits_us, 1.0));
    failures += f.outcome.failures;
    state.PauseTiming();
    rss.push_back(rss_mib());
    state.ResumeTiming();
  }
  state.counters["wait_median_us"] = percentile(medians, 0.5);
  state.counters["wait_p99_us"] = percentile(p99s, 0.5);
  state.counters["wait_max_us"] = percentile(maxes, 1.0);
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(kDeltas) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["replays"] = static_cast<double>(failures);
  state.counters["rss_mib_job1"] = rss.front();
  state.counters["rss_mib_job5"] = rss[std::min<std::size_t>(4, rss.size() - 1)];
  state.counters["rss_mib_last"] = rss.back();
}
BENCHMARK(BM_UploadJob10kTextDeltas)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The mock service in a child of its own, started before any thread.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
    wm::test::MockJobService svc;
    auto url = svc.url(wm::test::kEventsPath);
    if (write(fds[1], url.data(), url.size()) < 0) _exit(1);
    close(fds[1]);
    pause();  // until the parent ends it
    _exit(0);
  }
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  if (n <= 0) return 1;
  g_events_base.assign(buf, static_cast<std::size_t>(n));
  wm::http_global_init();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
