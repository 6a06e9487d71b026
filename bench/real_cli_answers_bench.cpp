// Whether each answer of the recorded CLI sessions comes back through the
// built daemon's pseudo-terminal runner exactly as the real claude CLI draws
// it, whole and streamed: the tests' mock Messages API streams the model's
// text (tests/fixtures/cli-screens/model-text-<name>.md) in pieces of a few
// characters at a given pace after a wait, and the call's text must be
// drawn-text-<name>.md where it exists, else the model's text. Each call is
// counted exact, failed as not read whole, WRONG (a 200 with other text) or
// another error, with its duration; then the daemon's resident memory over
// the run, its exit on SIGTERM and the processes of its HOME left after it.
// Several calls at once and `taskset` load the machine.
//
//   bench_real_cli_answers [--answers a,b|all] [--rates 2000,400]
//     [--modes whole,streamed] [--repeats N] [--keys new|one] [--concurrency N]
//     [--limit SEC] [--wait MS] [--piece CHARS] [--daemon PATH]
//     [--rss-every MS] [--save DIR] [--log FILE] [--theme NAME]
//     [--view full-screen|classic]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "answer_calls.hpp"
#include "base/json.hpp"
#include "support/cli_answers.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace wm;
using namespace wm::test;
using namespace wm::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kAllAnswers = {
    "own-rows",       "busy-words", "new-emoji",      "row-end-emoji",  "list-then-block",
    "typed-letters",  "emoji-list", "emoji-zwj",      "block-chars",    "code-marks",
    "nested-letters", "chat-list",  "list-wrapped",   "deep-rows",      "quoted-box",
    "call-shaped",    "code-grey",  "code-grey-ends", "code-grey-opens"};

struct Options : bench::CallOptions {
  std::vector<std::string> answers = kAllAnswers;
  bool one_key = false;  // each worker asks on one key of its own
  std::chrono::milliseconds wait = 1000ms;
  std::size_t piece = 20;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: bench_real_cli_answers [--answers a,b|all] [--rates 2000,400]\n"
               "  [--modes whole,streamed] [--repeats N] [--keys new|one] [--concurrency N]\n"
               "  [--limit SEC] [--wait MS] [--piece CHARS] [--daemon PATH]\n"
               "  [--rss-every MS] [--save DIR] [--log FILE] [--theme NAME]\n"
               "  [--view full-screen|classic]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("no value after " + a).c_str());
    const std::string v = argv[++i];
    if (bench::parse_call_option(a, v, o, usage)) continue;
    if (a == "--answers") {
      if (v != "all") o.answers = split_list(v);
    } else if (a == "--keys") {
      if (v != "new" && v != "one") usage("--keys is new or one");
      o.one_key = v == "one";
    } else if (a == "--wait") {
      o.wait = std::chrono::milliseconds(std::stoi(v));
    } else if (a == "--piece") {
      o.piece = std::max(1, std::stoi(v));
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (o.rates.empty() || o.streamed.empty() || o.answers.empty()) usage("nothing to ask");
  return o;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Answer {
  std::string name, model, expected;
  bool drawn = false;  // expected is the CLI's drawing, not the model's text
};

// The prompt's marker, which picks the answer and its pace at the mock.
std::string marker(const std::string& name, unsigned rate) {
  return "answer:" + name + "@" + std::to_string(rate) + "cps";
}

struct Call {
  std::size_t answer = 0;
  unsigned rate = 0;
  bool streamed = false;
  std::size_t index = 0;
};

RawRequest request(const std::string& prompt, const std::string& key, bool streamed) {
  return cli_messages_post({{"model", "claude-sonnet-4-5"},
                            {"max_tokens", 8000},
                            {"stream", streamed},
                            {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}},
                           key);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse(argc, argv);
  const fs::path fixtures = fs::path(WM_FIXTURES_DIR) / "cli-screens";

  std::vector<Answer> answers;
  for (const auto& name : opt.answers) {
    Answer a{name, {}, {}};
    auto model = read_file(fixtures / ("model-text-" + name + ".md"));
    if (!model) usage(("no model-text-" + name + ".md in " + fixtures.string()).c_str());
    a.model = *model;
    auto drawn = read_file(fixtures / ("drawn-text-" + name + ".md"));
    a.drawn = drawn.has_value();
    // Blanks at a line's end that the CLI does not write never show.
    a.expected = test::without_line_end_blanks(drawn ? *drawn : *model);
    answers.push_back(std::move(a));
  }

  const int ncpu = allowed_cpus();
  std::printf("answers: %zu; rates:", answers.size());
  for (auto r : opt.rates) std::printf(" %u", r);
  std::printf(
      " characters a second (pieces of %zu, after %lld ms); %s; %d repeat(s); %s; "
      "%d at once; %lld s limit a call; %d CPU(s) allowed; %s; load average %s\n",
      opt.piece, static_cast<long long>(opt.wait.count()),
      opt.streamed.size() == 2 ? "whole and streamed"
      : opt.streamed[0]        ? "streamed"
                               : "whole",
      opt.repeats, opt.one_key ? "one key per worker" : "a new key per call", opt.concurrency,
      static_cast<long long>(opt.limit.count()), ncpu, cli_look(opt).c_str(),
      load_average().c_str());

  MockMessagesApi api;
  for (const auto& a : answers)
    for (auto rate : opt.rates) {
      const auto every = std::chrono::milliseconds(opt.piece * 1000 / rate);
      api.when_prompt_has(marker(a.name, rate),
                          MockAnswer::say_in_pieces(a.model, opt.piece, every, opt.wait));
    }
  CliEnv env({.base_url = api.base_url(), .theme = opt.theme});
  if (!env.ready()) return 2;
  env.write_work_settings();
  const std::string home_entry = "HOME=" + env.home().string();
  // Whatever of its HOME outlives the run is killed on the way out.
  KillLeftWithEnv cleanup(home_entry);
  DaemonProcess daemon(env, daemon_env(opt, "pty"), 60s, opt.daemon);
  if (!daemon.started()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
    return 2;
  }
  std::printf("daemon %s (pid %d) on port %u\n",
              opt.daemon.empty() ? WM_DAEMON_EXE : opt.daemon.c_str(), daemon.pid(), daemon.port());
  bench::wait_warm(daemon.port(), 2);
  if (!opt.save.empty()) fs::create_directories(opt.save);

  const auto start = Clock::now();
  MemorySampler sampler(daemon.pid(), env, opt.rss_every, start);

  std::vector<Call> calls;
  for (int r = 0; r < opt.repeats; ++r)
    for (auto rate : opt.rates)
      for (std::size_t a = 0; a < answers.size(); ++a)
        for (bool streamed : opt.streamed) calls.push_back({a, rate, streamed, calls.size()});
  std::vector<CallResult> results(calls.size());
  std::atomic<std::size_t> next{0};
  std::mutex print_mu;
  auto worker = [&](int w) {
    for (std::size_t i; (i = next++) < calls.size();) {
      const Call& c = calls[i];
      const Answer& a = answers[c.answer];
      const std::string key =
          opt.one_key ? "worker-" + std::to_string(w) : "call-" + std::to_string(i);
      const std::string prompt = "Please give " + marker(a.name, c.rate) + " now";
      const auto sent = Clock::now();
      const Reply reply =
          call_daemon(daemon.port(), request(prompt, key, c.streamed), sent + opt.limit);
      CallResult res =
          c.streamed ? classify_streamed(reply, a.expected) : classify_whole(reply, a.expected);
      res.ms = bench::ms_between(sent, Clock::now());
      const char* mode = c.streamed ? "streamed" : "whole";
      save_miss(opt, fmt::format("{:03}-{}-{}-{}", i, a.name, c.rate, mode), res);
      std::lock_guard lk(print_mu);
      std::printf("[%7.1f s] #%-3zu %-15s %4u cps %-8s %-9s %-14s %6.0f ms%s%s\n",
                  bench::ms_between(start, Clock::now()) / 1000, i, a.name.c_str(), c.rate, mode,
                  key.c_str(), outcome_name(res.outcome), res.ms, res.detail.empty() ? "" : "  ",
                  res.detail.c_str());
      std::fflush(stdout);
      results[i] = std::move(res);
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < opt.concurrency; ++w) workers.emplace_back(worker, w);
  for (auto& t : workers) t.join();
  const double run_s = bench::ms_between(start, Clock::now()) / 1000;
  sampler.stop();

  // answer, pace (in the order asked), mode -> outcomes and durations
  std::map<std::tuple<std::size_t, std::size_t, bool>, std::vector<const CallResult*>> groups;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto pace = std::find(opt.rates.begin(), opt.rates.end(), calls[i].rate);
    groups[{calls[i].answer, pace - opt.rates.begin(), calls[i].streamed}].push_back(&results[i]);
  }
  std::printf("\n%-15s %5s %-8s %6s %6s %6s %6s  %9s %9s  (ms)\n", "answer", "cps", "mode", "exact",
              "unread", "WRONG", "other", "median", "max");
  std::size_t totals[4] = {0, 0, 0, 0};
  for (const auto& [k, rs] : groups) {
    std::size_t n[4] = {0, 0, 0, 0};
    std::vector<double> ms;
    for (const auto* r : rs) {
      ++n[static_cast<int>(r->outcome)];
      ++totals[static_cast<int>(r->outcome)];
      ms.push_back(r->ms);
    }
    const Answer& a = answers[std::get<0>(k)];
    std::printf("%-15s %5u %-8s %6zu %6zu %6zu %6zu  %9.0f %9.0f   expected: %s\n", a.name.c_str(),
                opt.rates[std::get<1>(k)], std::get<2>(k) ? "streamed" : "whole", n[0], n[1], n[2],
                n[3], bench::median(ms), *std::max_element(ms.begin(), ms.end()),
                a.drawn ? "drawn text" : "model text");
  }
  std::printf(
      "total %zu calls in %.1f s: %zu exact, %zu not read whole, %zu WRONG, %zu other; load "
      "average %s\n",
      calls.size(), run_s, totals[0], totals[1], totals[2], totals[3], load_average().c_str());

  sampler.print();
  const bool stopped_clean = stop_and_report(daemon, home_entry);
  if (!opt.log.empty()) std::ofstream(opt.log, std::ios::binary) << daemon.output();

  const bool all_exact = totals[0] == calls.size();
  return all_exact && stopped_clean ? 0 : 1;
}
