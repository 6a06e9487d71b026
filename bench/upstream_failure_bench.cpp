// How soon an upstream failure reaches the client through the built daemon
// on the pseudo-terminal runner: the tests' mock Messages API answers a
// prompt with HTTP 401 or 500 and `x-should-retry: false`, the real claude
// CLI (pinned, offline, temporary HOME) draws its failure line, and the
// daemon answers the whole call with the CLI provider's error. Timed from the
// mock's last byte of the failing answer (of a 401 the second: the CLI sends
// it twice) to the daemon's reply being read, with the whole call beside it.
// Each call is a fresh key's first call; before it the pool is let refill its
// two warm CLIs, so it starts on a warm, unused CLI. A call that ends any
// other way (a time limit) stops that status's rounds. The same through the
// stream-json runner, which adds a pipe read to the CLI's own time, shows
// how much of the figure is the CLI's.
//
//   ./build-bench/bench/bench_upstream_failure [rounds]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_calls.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace wm;
using namespace wm::test;
using bench::median;
using bench::spread;
using bench::wait_warm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Figures {
  std::vector<double> to_reply, whole;
  std::size_t upstream_requests = 0;
};

// One failing call; false when it did not end as the CLI's upstream failure
// of `status` (on the stream-json runner a 401 reads as a missing login).
bool failing_call(unsigned short port, const MockMessagesApi& api, unsigned status,
                  const std::string& prompt, const std::string& key, bool pty, Figures& f) {
  RawRequest req = cli_messages_request(prompt, key, false);
  // Far beyond the figure: only so that an unmended daemon does not hang here.
  req.headers.emplace_back("x-wm-timeout-ms", "30000");
  const auto start = Clock::now();
  auto res = raw_http(port, std::move(req), 120s);
  const auto replied = Clock::now();
  const bool failed = res && res->status != 200 &&
                      res->body.find("API Error: " + std::to_string(status)) != std::string::npos &&
                      (!pty || res->body.find("daemon_api_error") != std::string::npos);
  if (!failed) {
    std::fprintf(stderr, "%s: not an upstream failure: %s\n", key.c_str(),
                 res ? res->body.c_str() : "no reply");
    return false;
  }
  Clock::time_point answered{};
  for (const auto& c : api.calls()) {
    if (c.user_text.find(prompt) == std::string::npos || c.answered != "error") continue;
    answered = std::max(answered, c.finished);
    ++f.upstream_requests;
  }
  if (answered == Clock::time_point{}) {
    std::fprintf(stderr, "%s: the mock saw no failing request\n", key.c_str());
    return false;
  }
  f.to_reply.push_back(ms_between(answered, replied));
  f.whole.push_back(ms_between(start, replied));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const unsigned statuses[] = {401, 500};
  for (const std::string runner : {"pty", "stream-json"}) {
    const bool pty = runner == "pty";
    MockMessagesApi api;
    for (unsigned status : statuses) {
      const std::string marker = "FAILX" + std::to_string(status);
      api.when_prompt_has(marker, MockAnswer::fail(status, "mock: " + marker + " requested"));
    }
    CliEnv env({.base_url = api.base_url()});
    if (!env.ready()) return 1;
    env.write_work_settings();
    DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=" + runner}, 60s);
    if (!daemon.started()) return 1;
    const auto port = daemon.port();

    std::printf("%s runner, %d rounds per status (ms: median, range)\n", runner.c_str(), rounds);
    for (unsigned status : statuses) {
      Figures f;
      for (int i = 0; i < rounds; ++i) {
        const std::string key = "fail-" + std::to_string(status) + "-" + std::to_string(i);
        if (pty) wait_warm(port, 2);
        const std::string prompt = "Please FAILX" + std::to_string(status) + " for " + key;
        if (!failing_call(port, api, status, prompt, key, pty, f)) break;
      }
      const double per_call =
          f.whole.empty() ? 0 : static_cast<double>(f.upstream_requests) / f.whole.size();
      std::printf("  %u: upstream's answer -> daemon's error reply  %6.0f  %s\n", status,
                  median(f.to_reply), spread(f.to_reply).c_str());
      std::printf(
          "  %u: whole failing call                         %6.0f  %s  (%zu calls, %.1f "
          "upstream requests each)\n",
          status, median(f.whole), spread(f.whole).c_str(), f.whole.size(), per_call);
    }
  }
  return 0;
}
