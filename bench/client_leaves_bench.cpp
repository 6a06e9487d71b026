// The key's next call after its client left mid-turn, beside a first call on
// a fresh key, through the built daemon and the real claude CLI (pinned,
// offline, temporary HOME) against the tests' mock Messages API, for both
// runners. The abandoned prompt's answer would start only after 120 s, so a
// next call that waited for the abandoned turn would show it. Before each
// timed call the pseudo-terminal pool is let refill its two warm CLIs, so
// both kinds of call start on a warm, unused CLI.
//
//   ./build-bench/bench/bench_client_leaves [rounds]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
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

// Milliseconds of one whole call; nullopt when it did not answer 42.
std::optional<double> timed_call(unsigned short port, const std::string& key) {
  auto start = Clock::now();
  auto res = raw_http(port, cli_messages_request("What is the answer?", key, false), 180s);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!res || res->status != 200 || reply_text(*res) != "The answer is 42.") {
    std::fprintf(stderr, "call on %s failed: %s\n", key.c_str(), res ? res->body.c_str() : "-");
    return std::nullopt;
  }
  return ms;
}

// Sends a call holding `marker` and leaves once the CLI's request for it
// reached the upstream (a stream after its first event).
bool leave_mid_turn(unsigned short port, MockMessagesApi& api, const std::string& key,
                    const std::string& marker, bool stream) {
  RawConnection client(port, 120s);
  auto req = cli_messages_request("Please " + marker + " now", key, stream);
  if (!client.connected() || !client.send(req.to_text(port))) return false;
  if (stream && !client.read_until("message_start")) return false;
  return api.server().wait_until(
      [&](const std::vector<MockRequest>& rs) {
        for (const auto& r : rs)
          if (r.complete && r.body.find(marker) != std::string::npos) return true;
        return false;
      },
      120s);
}

struct Figures {
  std::vector<double> fresh, after_stream, after_whole;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (const std::string runner : {"pty", "stream-json"}) {
    const bool pty = runner == "pty";
    MockMessagesApi api;
    MockAnswer late = MockAnswer::say("Too late.");
    late.start_delay = 120s;
    api.when_prompt_has("LEAVE-", late);
    CliEnv env({.base_url = api.base_url()});
    if (!env.ready()) return 1;
    env.write_work_settings();
    DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=" + runner}, 60s);
    if (!daemon.started()) return 1;
    const auto port = daemon.port();

    Figures f;
    for (int i = 0; i < rounds; ++i) {
      const std::string n = std::to_string(i);
      if (pty) wait_warm(port, 2);
      if (auto ms = timed_call(port, "fresh-" + n)) f.fresh.push_back(*ms);
      for (bool stream : {true, false}) {
        const std::string key = (stream ? "left-s-" : "left-w-") + n;
        if (pty) wait_warm(port, 2);
        if (!leave_mid_turn(port, api, key, "LEAVE-" + key, stream)) {
          std::fprintf(stderr, "%s: the call to leave never reached the upstream\n", key.c_str());
          continue;
        }
        auto ms = timed_call(port, key);
        if (ms) (stream ? f.after_stream : f.after_whole).push_back(*ms);
      }
    }
    std::printf("%s runner, %d rounds (ms: median, range)\n", runner.c_str(), rounds);
    std::printf("  first call on a fresh key          %6.0f  %s\n", median(f.fresh),
                spread(f.fresh).c_str());
    std::printf("  next call after a stream was left  %6.0f  %s\n", median(f.after_stream),
                spread(f.after_stream).c_str());
    std::printf("  next call after a whole call left  %6.0f  %s\n", median(f.after_whole),
                spread(f.after_whole).c_str());
  }
  return 0;
}
