// What the CLIs the daemon keeps cost, through the built daemon and the real
// claude CLI (pinned, offline, temporary HOME, pseudo-terminal runner)
// against the tests' mock Messages API: the resident memory of the CLI
// processes after calls without a session key and after many keys, and the
// latency of a call without a key. Another build of the daemon can be
// measured the same way by naming its executable.
//
//   ./build-bench/bench/bench_session_memory [keyless calls] [keys] [daemon exe]
//
// WM_BENCH_DAEMON_LOG=<BW_LOG filter> prints the daemon's log at the end.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace wm;
using namespace wm::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Milliseconds of one whole call; nullopt when it did not answer 42.
std::optional<double> timed_call(unsigned short port, const std::string& key, bool chat) {
  Json body = {{"messages", Json::array({{{"role", "user"}, {"content", "What is the answer?"}}})}};
  if (!chat) {
    body["model"] = "claude-sonnet-4-5";
    body["max_tokens"] = 200;
  }
  RawRequest req{"POST",
                 chat ? "/v1/chat/completions" : "/v1/messages",
                 {{"content-type", "application/json"}, {"x-wm-provider", "claude-cli"}},
                 dump_json(body)};
  if (!key.empty()) req.headers.emplace_back("x-wm-session-id", key);
  auto start = Clock::now();
  auto res = raw_http(port, std::move(req), 180s);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!res || res->status != 200 || res->body.find("The answer is 42.") == std::string::npos) {
    std::fprintf(stderr, "call on '%s' failed: %s\n", key.c_str(), res ? res->body.c_str() : "-");
    return std::nullopt;
  }
  return ms;
}

// Resident memory (KiB) of one process, 0 when it is gone.
uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct CliMemory {
  std::size_t clis = 0;
  uint64_t rss_kib = 0;
};

// The CLIs under the daemon of `env` and their resident memory.
CliMemory cli_memory(const CliEnv& env) {
  CliMemory m;
  for (const auto& p : daemon_clis(env)) {
    ++m.clis;
    m.rss_kib += rss_kib(p.pid);
  }
  return m;
}

// Once the count of CLIs has not changed for two seconds (closed ones torn
// down, warm-ups done), at most 60 s.
CliMemory settled(const CliEnv& env) {
  auto last = cli_memory(env);
  auto since = Clock::now();
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && Clock::now() - since < 2s) {
    std::this_thread::sleep_for(100ms);
    auto now = cli_memory(env);
    if (now.clis != last.clis) since = Clock::now();
    last = now;
  }
  return cli_memory(env);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char* what, const CliMemory& m) {
  std::printf("%-34s %3zu CLIs, %7.0f MiB resident\n", what, m.clis,
              static_cast<double>(m.rss_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int keyless = argc > 1 ? std::atoi(argv[1]) : 20;
  const int keys = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::string exe = argc > 3 ? argv[3] : "";

  MockMessagesApi api;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return 1;
  env.write_work_settings();
  std::vector<std::string> daemon_env = {"BW_DAEMON_RUNNER=pty"};
  if (const char* log = std::getenv("WM_BENCH_DAEMON_LOG"))
    daemon_env.push_back(std::string("BW_LOG=") + log);
  DaemonProcess daemon(env, daemon_env, 60s, exe);
  if (!daemon.started()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.output().c_str());
    return 1;
  }
  const unsigned short port = daemon.port();
  report("warm pool at start", settled(env));

  std::vector<double> latencies;
  int failed = 0;
  for (int i = 0; i < keyless; ++i) {
    auto ms = timed_call(port, "", i % 2 == 1);
    if (ms) {
      latencies.push_back(*ms);
    } else {
      ++failed;
    }
  }
  std::printf("calls without a key: %d, failed %d, median %.0f ms (", keyless, failed,
              median(latencies));
  for (double ms : latencies) std::printf(" %.0f", ms);
  std::printf(" )\n");
  report("after the calls without a key", settled(env));

  failed = 0;
  latencies.clear();
  for (int i = 0; i < keys; ++i) {
    auto ms = timed_call(port, "bench-key-" + std::to_string(i), false);
    if (ms) {
      latencies.push_back(*ms);
    } else {
      ++failed;
    }
  }
  std::printf("keys one after another: %d, failed %d, median of their first calls %.0f ms\n", keys,
              failed, median(latencies));
  report("after the keys", settled(env));
  if (std::getenv("WM_BENCH_DAEMON_LOG")) std::printf("%s\n", daemon.output().c_str());
  return 0;
}
