// How soon the first text of a one-paragraph answer reaches a client that
// streams it: the tests' mock Messages API sends `word1 … word500.` one word
// per event, 10 ms apart (about 5 s, a model's pace), the real claude CLI
// (pinned, offline, temporary HOME) draws it, and the client reads the
// daemon's events as their bytes arrive. Timed from the call to the client's
// first text delta, from the mock's first text delta to it, and the whole
// call. Through the built daemon's pseudo-terminal runner, through another
// build of it when one is named (the daemon of before a change), and beside
// the peer a user would otherwise call: `claude -p … --output-format
// stream-json --include-partial-messages --verbose` against the same mock,
// timed from its start to its first text delta line (its own start-up
// included, where the daemon's call starts on a warm CLI).
// Each daemon call is a fresh key's first call, started once the pool holds
// its two warm CLIs. A call whose text is not the answer is reported and
// not counted.
//
//   ./build-bench/bench/bench_paragraph_stream [rounds] [other daemon]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "daemon_calls.hpp"
#include "support/cli_answers.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/timed_stream.hpp"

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
  std::vector<double> call_to_first, model_to_first, whole;
};

// When the mock wrote the first text delta of the call whose prompt was
// `prompt`; nullopt when it answered none.
std::optional<Clock::time_point> model_first_delta(const MockMessagesApi& api,
                                                   const std::string& prompt) {
  for (const auto& c : api.calls())
    if (c.user_text.find(prompt) != std::string::npos && c.answered == "text" &&
        c.first_delta != Clock::time_point{})
      return c.first_delta;
  return std::nullopt;
}

void report(const char* name, const Figures& f) {
  std::printf(
      "  %-26s call -> first delta %6.0f %-11s  mock's first -> first delta %6.0f %-11s"
      "  whole call %6.0f %-11s (%zu calls)\n",
      name, median(f.call_to_first), spread(f.call_to_first).c_str(), median(f.model_to_first),
      spread(f.model_to_first).c_str(), median(f.whole), spread(f.whole).c_str(), f.whole.size());
}

// Streamed calls through a daemon (`exe`, or the built one when empty).
Figures through_daemon(const std::filesystem::path& exe, int rounds, const std::string& answer) {
  Figures f;
  MockMessagesApi api({.event_delay = 10ms});
  api.when_prompt_has("paragraph of words", MockAnswer::say(answer));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return f;
  env.write_work_settings();
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 60s, exe);
  if (!daemon.started()) return f;
  for (int i = 0; i < rounds; ++i) {
    const std::string key = "paragraph-" + std::to_string(i);
    const std::string prompt = "A paragraph of words please, " + key;
    wait_warm(daemon.port(), 2);
    const TimedStream s =
        timed_stream(daemon.port(), cli_messages_request(prompt, key, true), 120s);
    const auto model_first = model_first_delta(api, prompt);
    const auto first = s.first_text();
    if (s.status != 200 || !s.find("message_stop") || s.text() != answer || !model_first ||
        !first) {
      std::fprintf(stderr, "%s: not the answer (status %u, %zu bytes of text): %.300s\n",
                   key.c_str(), s.status, s.text().size(), s.body.c_str());
      continue;
    }
    f.call_to_first.push_back(ms_between(s.sent, *first));
    f.model_to_first.push_back(ms_between(*model_first, *first));
    f.whole.push_back(ms_between(s.sent, s.ended));
  }
  return f;
}

// The text of a stream-json line that is a text delta, or nullopt.
std::optional<std::string> stream_json_delta(const std::string& line) {
  auto j = parse_json(line);
  if (!j) return std::nullopt;
  const std::string* type = json_string(*j, "type");
  if (!type || *type != "stream_event") return std::nullopt;
  const Json& event = (*j)["event"];
  const std::string* event_type = json_string(event, "type");
  const std::string* delta_type = json_string(event["delta"], "type");
  const std::string* text = json_string(event["delta"], "text");
  if (!event_type || *event_type != "content_block_delta" || !delta_type ||
      *delta_type != "text_delta" || !text)
    return std::nullopt;
  return *text;
}

// `claude -p` in stream-json mode, its lines read as they come.
Figures through_print_mode(int rounds, const std::string& answer) {
  Figures f;
  MockMessagesApi api({.event_delay = 10ms});
  api.when_prompt_has("paragraph of words", MockAnswer::say(answer));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return f;
  for (int i = 0; i < rounds; ++i) {
    const std::string prompt = "A paragraph of words please, print-" + std::to_string(i);
    process::SpawnOptions o;
    o.program = (*claude_cli_bin_dir() / "claude").string();
    o.args = {"-p",          prompt,      "--output-format",
              "stream-json", "--verbose", "--include-partial-messages"};
    o.env = env.env();
    o.cwd = env.work();
    o.stdin_mode = process::Stdio::Null;
    o.stdout_mode = process::Stdio::Pipe;
    o.stderr_mode = process::Stdio::Null;
    o.new_process_group = true;  // so a CLI that hangs goes with what it started
    const auto start = Clock::now();
    auto child = process::spawn(o);
    if (!child) continue;
    const process::UniqueFd out = child->take_stdout();
    std::string pending, text;
    std::optional<Clock::time_point> first;
    const auto until = start + 120s;
    for (;;) {
      pollfd p{out.get(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      const auto now = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        if (auto t = stream_json_delta(pending.substr(0, eol))) {
          if (!first && !t->empty()) first = now;
          text += *t;
        }
        pending.erase(0, eol + 1);
      }
    }
    const auto status = child->wait_for(10s);
    const auto ended = Clock::now();
    if (!status) {
      child->kill_group(SIGKILL);
      child->wait_for(5s);
    }
    const auto model_first = model_first_delta(api, prompt);
    if (!status || !status->success() || text != answer || !first || !model_first) {
      std::fprintf(stderr, "%s: not the answer (%zu bytes of text)\n", prompt.c_str(), text.size());
      continue;
    }
    f.call_to_first.push_back(ms_between(start, *first));
    f.model_to_first.push_back(ms_between(*model_first, *first));
    f.whole.push_back(ms_between(start, ended));
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::filesystem::path other = argc > 2 ? argv[2] : "";
  const std::string answer = paced_paragraph_answer();
  std::printf("500 words, one per event 10 ms apart; %d rounds (ms: median, range)\n", rounds);
  if (!other.empty()) {
    std::printf("  other daemon: %s\n", other.c_str());
    report("other daemon", through_daemon(other, rounds, answer));
  }
  report("daemon (this build)", through_daemon({}, rounds, answer));
  report("claude -p stream-json", through_print_mode(rounds, answer));
  return 0;
}
