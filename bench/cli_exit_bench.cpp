// What the CLI's own end costs a stream-json call, through the built daemon
// and the real claude CLI (pinned, offline, temporary HOME) against the
// tests' mock Messages API: whole and streamed calls on one key, with no
// hooks and with a user's SessionEnd hook that takes 3 s (its time budget
// raised to 10 s in the CLI's settings), each timed from the request to the
// reply's end. With a second daemon build named, the same calls go through
// it as well.
//
//   ./build-bench/bench/bench_cli_exit [rounds] [other daemon build]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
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
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string settings_with_hook(bool hook) {
  Json settings = {{"skipDangerousModePermissionPrompt", true}};
  if (hook) {
    Json run = {{"type", "command"}, {"command", "sleep 3"}, {"timeout", 10}};
    settings["hooks"] = {{"SessionEnd", Json::array({{{"hooks", Json::array({run})}}})}};
  }
  return dump_json(settings);
}

// Milliseconds of one call; nullopt when it did not answer 42.
std::optional<double> timed_call(unsigned short port, bool stream) {
  const auto start = Clock::now();
  auto res =
      raw_http(port, cli_messages_request("What is the answer?", "exit-bench", stream), 180s);
  const double ms = bench::ms_between(start, Clock::now());
  const std::string text = res ? (stream ? streamed_text(res->body) : reply_text(*res)) : "";
  if (!res || res->status != 200 || text != "The answer is 42.") {
    std::fprintf(stderr, "call failed: %s\n", res ? res->body.c_str() : "-");
    return std::nullopt;
  }
  return ms;
}

void run_build(const std::filesystem::path& exe, const char* name, int rounds) {
  for (const bool hook : {false, true}) {
    MockMessagesApi api;
    CliEnv env({.base_url = api.base_url()});
    if (!env.ready()) std::exit(1);
    env.write_work_settings();
    write_raw(env.home() / ".claude" / "settings.json", settings_with_hook(hook));
    DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=stream-json"}, 60s, exe);
    if (!daemon.started()) std::exit(1);
    std::vector<double> whole, streamed;
    for (int i = 0; i < rounds; ++i) {
      if (auto ms = timed_call(daemon.port(), false)) whole.push_back(*ms);
      if (auto ms = timed_call(daemon.port(), true)) streamed.push_back(*ms);
    }
    std::printf("%s, %s (ms: median, range)\n", name, hook ? "SessionEnd hook of 3 s" : "no hooks");
    std::printf("  whole     %6.0f  %s\n", median(whole), spread(whole).c_str());
    std::printf("  streamed  %6.0f  %s\n", median(streamed), spread(streamed).c_str());
    // The hooks of CLIs ended at their exit wait run on in groups of their own.
    KillLeftWithEnv cleanup("HOME=" + env.home().string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  run_build({}, "this build", rounds);
  if (argc > 2) run_build(argv[2], argv[2], rounds);
  return 0;
}
