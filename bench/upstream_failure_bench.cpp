// How soon an upstream failure reaches the client through the built daemon
// on the pseudo-terminal runner: the tests' mock Messages API answers a
// prompt with HTTP 401 or 500 and `x-should-retry: false`, or with a spent
// five-hour usage limit (429, its reset two hours off, so the CLI never
// retries here), the real claude CLI (pinned, offline, temporary HOME) draws
// its failure line, and the daemon answers the whole call with the CLI
// provider's error. Timed from the mock's last byte of the failing answer (of
// a 401 the second: the CLI sends it twice) to the daemon's reply being read,
// with the whole call beside it.
// Each call is a fresh key's first call; before it the pool is let refill its
// two warm CLIs, so it starts on a warm, unused CLI. A call that ends any
// other way (a time limit) stops that failure's rounds. The same through the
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
using bench::ms_between;
using bench::spread;
using bench::wait_warm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Figures {
  std::vector<double> to_reply, whole;
  std::size_t upstream_requests = 0;
};

// A failure the mock answers a prompt holding `marker` with, and the CLI's
// words for it in the daemon's reply.
struct Failure {
  std::string name;
  std::string marker;
  MockAnswer answer;
  std::string words;
};

// One failing call; false when it did not end as the CLI's upstream failure
// (on the stream-json runner a 401 reads as a missing login).
bool failing_call(unsigned short port, const MockMessagesApi& api, const Failure& failure,
                  const std::string& prompt, const std::string& key, bool pty, Figures& f) {
  RawRequest req = cli_messages_request(prompt, key, false);
  // Far beyond the figure: only so that an unmended daemon does not hang here.
  req.headers.emplace_back("x-wm-timeout-ms", "30000");
  const auto start = Clock::now();
  auto res = raw_http(port, std::move(req), 120s);
  const auto replied = Clock::now();
  const bool failed = res && res->status != 200 &&
                      res->body.find(failure.words) != std::string::npos &&
                      (!pty || res->body.find("daemon_api_error") != std::string::npos);
  if (!failed) {
    std::fprintf(stderr, "%s: not an upstream failure after %.0f ms: %s\n", key.c_str(),
                 ms_between(start, replied), res ? res->body.c_str() : "no reply");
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
  const std::vector<Failure> failures = {
      {"401", "FAILX401", MockAnswer::fail(401, "mock: FAILX401 requested"), "API Error: 401"},
      {"500", "FAILX500", MockAnswer::fail(500, "mock: FAILX500 requested"), "API Error: 500"},
      {"5-hour limit", "LIMITFIVE", MockAnswer::usage_limit("five_hour", std::chrono::hours(2)),
       "You've hit your 5-hour limit"},
  };
  for (const std::string runner : {"pty", "stream-json"}) {
    const bool pty = runner == "pty";
    MockMessagesApi api;
    for (const auto& failure : failures) api.when_prompt_has(failure.marker, failure.answer);
    CliEnv env({.base_url = api.base_url()});
    if (!env.ready()) return 1;
    env.write_work_settings();
    DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=" + runner}, 60s);
    if (!daemon.started()) return 1;
    const auto port = daemon.port();

    std::printf("%s runner, %d rounds per failure (ms: median, range)\n", runner.c_str(), rounds);
    for (const auto& failure : failures) {
      Figures f;
      for (int i = 0; i < rounds; ++i) {
        const std::string key = "fail-" + failure.marker + "-" + std::to_string(i);
        if (pty) wait_warm(port, 2);
        const std::string prompt = "Please " + failure.marker + " for " + key;
        if (!failing_call(port, api, failure, prompt, key, pty, f)) break;
      }
      const double per_call =
          f.whole.empty() ? 0 : static_cast<double>(f.upstream_requests) / f.whole.size();
      const char* name = failure.name.c_str();
      std::printf("  %-12s upstream's answer -> daemon's error reply  %6.0f  %s\n", name,
                  median(f.to_reply), spread(f.to_reply).c_str());
      std::printf(
          "  %-12s whole failing call                         %6.0f  %s  (%zu calls, %.1f "
          "upstream requests each)\n",
          name, median(f.whole), spread(f.whole).c_str(), f.whole.size(), per_call);
    }
  }
  return 0;
}
