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
//     [--rss-every MS] [--save DIR] [--log FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

#include "base/json.hpp"
#include "base/sse.hpp"
#include "daemon_calls.hpp"
#include "support/cli_answers.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace wm;
using namespace wm::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::vector<std::string> kAllAnswers = {
    "own-rows",        "busy-words",    "new-emoji",      "row-end-emoji",
    "list-then-block", "typed-letters", "emoji-list",     "emoji-zwj",
    "block-chars",     "code-marks",    "nested-letters", "chat-list",
    "list-wrapped",    "deep-rows",     "quoted-box",     "call-shaped"};

constexpr std::string_view kNotReadWhole = "daemon_answer_not_read_whole";

struct Options {
  std::vector<std::string> answers = kAllAnswers;
  std::vector<unsigned> rates = {2000, 400};
  std::vector<bool> streamed = {false, true};
  int repeats = 1;
  bool one_key = false;  // each worker asks on one key of its own
  int concurrency = 1;
  std::chrono::seconds limit = 60s;
  std::chrono::milliseconds wait = 1000ms;
  std::size_t piece = 20;
  fs::path daemon;
  std::chrono::milliseconds rss_every = 1000ms;
  fs::path save, log;
};

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: bench_real_cli_answers [--answers a,b|all] [--rates 2000,400]\n"
               "  [--modes whole,streamed] [--repeats N] [--keys new|one] [--concurrency N]\n"
               "  [--limit SEC] [--wait MS] [--piece CHARS] [--daemon PATH]\n"
               "  [--rss-every MS] [--save DIR] [--log FILE]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("no value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--answers") {
      if (v != "all") o.answers = split_list(v);
    } else if (a == "--rates") {
      o.rates.clear();
      for (const auto& r : split_list(v)) o.rates.push_back(std::stoul(r));
    } else if (a == "--modes") {
      o.streamed.clear();
      for (const auto& m : split_list(v)) {
        if (m != "whole" && m != "streamed") usage(("unknown mode " + m).c_str());
        o.streamed.push_back(m == "streamed");
      }
    } else if (a == "--repeats") {
      o.repeats = std::max(1, std::stoi(v));
    } else if (a == "--keys") {
      if (v != "new" && v != "one") usage("--keys is new or one");
      o.one_key = v == "one";
    } else if (a == "--concurrency") {
      o.concurrency = std::max(1, std::stoi(v));
    } else if (a == "--limit") {
      o.limit = std::chrono::seconds(std::stoi(v));
    } else if (a == "--wait") {
      o.wait = std::chrono::milliseconds(std::stoi(v));
    } else if (a == "--piece") {
      o.piece = std::max(1, std::stoi(v));
    } else if (a == "--daemon") {
      o.daemon = v;
    } else if (a == "--rss-every") {
      o.rss_every = std::chrono::milliseconds(std::max(50, std::stoi(v)));
    } else if (a == "--save") {
      o.save = v;
    } else if (a == "--log") {
      o.log = v;
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (o.rates.empty() || o.streamed.empty() || o.answers.empty()) usage("nothing to ask");
  for (auto r : o.rates)
    if (r == 0) usage("a rate is characters a second, above 0");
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

enum class Outcome { Exact, NotReadWhole, Wrong, Other };

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Exact:
      return "exact";
    case Outcome::NotReadWhole:
      return "not read whole";
    case Outcome::Wrong:
      return "WRONG";
    case Outcome::Other:
      return "other error";
  }
  return "?";
}

struct Call {
  std::size_t answer = 0;
  unsigned rate = 0;
  bool streamed = false;
  std::size_t index = 0;
};

struct CallResult {
  Outcome outcome = Outcome::Other;
  double ms = 0;
  std::string detail;  // the error, or where a wrong text parts from the answer
  std::string text;    // the text the client got
};

// A reply read until the server closed the connection or the deadline passed.
struct Reply {
  bool complete = false;
  unsigned status = 0;
  std::string body;  // de-chunked
};

std::string dechunk(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    const auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::size_t size = std::strtoul(std::string(raw.substr(0, eol)).c_str(), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (size == 0 || raw.size() < size) break;
    out.append(raw.substr(0, size));
    raw.remove_prefix(std::min(raw.size(), size + 2));
  }
  return out;
}

// One request on a fresh connection, read to its close: the daemon's SSE
// keep-alives would reset a per-read time-out, so the whole call has one.
Reply call_daemon(unsigned short port, const RawRequest& req, Clock::time_point deadline) {
  Reply out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string text = req.to_text(port);
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[16384];
    while (sent == text.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.complete = n == 0;
        break;
      }
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return out;
  out.status = static_cast<unsigned>(std::atoi(raw.c_str() + 9));
  std::string head = raw.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = std::string_view(raw).substr(head_end + 4);
  out.body = head.find("\r\ntransfer-encoding: chunked") != std::string::npos ? dechunk(rest)
                                                                              : std::string(rest);
  return out;
}

// Control characters shown, so a difference in line feeds or spaces shows.
std::string shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20)
      out += "\\x" + fmt::format("{:02x}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// Where `got` parts from `want`, with some bytes of each around it.
std::string where_they_part(const std::string& want, const std::string& got) {
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const std::size_t from = at > 40 ? at - 40 : 0;
  // Whole UTF-8 characters only.
  auto back = [](const std::string& s, std::size_t i) {
    while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
  };
  auto cut = [&](const std::string& s) {
    const std::size_t b = back(s, std::min(from, s.size()));
    std::size_t e = std::min(s.size(), at + 60);
    while (e < s.size() && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ++e;
    return shown(std::string_view(s).substr(b, e - b));
  };
  return fmt::format("{} bytes, {} expected; parts at byte {}: expected …{}… got …{}…", got.size(),
                     want.size(), at, cut(want), cut(got));
}

CallResult classify_whole(const Reply& r, const std::string& want) {
  CallResult out;
  if (!r.complete) {
    out.detail = r.status ? "no end within the limit" : "no reply within the limit";
    return out;
  }
  if (r.status != 200) {
    out.outcome =
        r.body.find(kNotReadWhole) != std::string::npos ? Outcome::NotReadWhole : Outcome::Other;
    out.detail = std::to_string(r.status) + " " + r.body.substr(0, 300);
    return out;
  }
  auto reply = parse_json(r.body);
  if (!reply) {
    out.detail = "200 without JSON: " + r.body.substr(0, 300);
    return out;
  }
  out.text = reply_text(*reply);
  out.outcome = out.text == want ? Outcome::Exact : Outcome::Wrong;
  if (out.outcome == Outcome::Wrong) out.detail = where_they_part(want, out.text);
  return out;
}

CallResult classify_streamed(const Reply& r, const std::string& want) {
  CallResult out;
  if (r.status != 0 && r.status != 200) {
    out.outcome =
        r.body.find(kNotReadWhole) != std::string::npos ? Outcome::NotReadWhole : Outcome::Other;
    out.detail = std::to_string(r.status) + " " + r.body.substr(0, 300);
    return out;
  }
  SseParser parser;
  std::vector<SseEvent> events;
  (void)parser.feed(r.body, events);
  const SseEvent* error = nullptr;
  bool stop = false;
  for (const auto& e : events) {
    if (e.event == "error" && !error) error = &e;
    if (e.event == "message_stop") stop = true;
    if (e.event != "content_block_delta") continue;
    auto j = parse_json(e.data);
    if (!j) continue;
    const std::string* type = json_string((*j)["delta"], "type");
    const std::string* text = json_string((*j)["delta"], "text");
    if (type && *type == "text_delta" && text) out.text += *text;
  }
  if (error) {
    const bool lost = error->data.find(kNotReadWhole) != std::string::npos;
    // What went out before the failure must still be the answer's start.
    if (!want.starts_with(out.text)) {
      out.outcome = Outcome::Wrong;
      out.detail = "sent before its error: " + where_they_part(want, out.text);
    } else {
      out.outcome = lost ? Outcome::NotReadWhole : Outcome::Other;
      out.detail = fmt::format("error after {} of {} bytes: {}", out.text.size(), want.size(),
                               error->data.substr(0, 300));
    }
    return out;
  }
  if (!r.complete) {
    out.detail =
        fmt::format("no end within the limit ({} of {} bytes sent)", out.text.size(), want.size());
    return out;
  }
  if (!stop) {
    out.detail = "no message_stop: " + r.body.substr(0, 300);
    return out;
  }
  out.outcome = out.text == want ? Outcome::Exact : Outcome::Wrong;
  if (out.outcome == Outcome::Wrong) out.detail = where_they_part(want, out.text);
  return out;
}

RawRequest request(const std::string& prompt, const std::string& key, bool streamed) {
  return cli_messages_post({{"model", "claude-sonnet-4-5"},
                            {"max_tokens", 8000},
                            {"stream", streamed},
                            {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}},
                           key);
}

// The daemon's resident memory and the CLIs it keeps, sampled while calls run.
struct Sample {
  double s = 0;
  long rss_kb = 0;
  std::size_t clis = 0;
};

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The first three figures of /proc/loadavg.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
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

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int ncpu = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("answers: %zu; rates:", answers.size());
  for (auto r : opt.rates) std::printf(" %u", r);
  std::printf(
      " characters a second (pieces of %zu, after %lld ms); %s; %d repeat(s); %s; "
      "%d at once; %lld s limit a call; %d CPU(s) allowed; load average %s\n",
      opt.piece, static_cast<long long>(opt.wait.count()),
      opt.streamed.size() == 2 ? "whole and streamed"
      : opt.streamed[0]        ? "streamed"
                               : "whole",
      opt.repeats, opt.one_key ? "one key per worker" : "a new key per call", opt.concurrency,
      static_cast<long long>(opt.limit.count()), ncpu, load_average().c_str());

  MockMessagesApi api;
  for (const auto& a : answers)
    for (auto rate : opt.rates) {
      const auto every = std::chrono::milliseconds(opt.piece * 1000 / rate);
      api.when_prompt_has(marker(a.name, rate),
                          MockAnswer::say_in_pieces(a.model, opt.piece, every, opt.wait));
    }
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return 2;
  env.write_work_settings();
  const std::string home_entry = "HOME=" + env.home().string();
  // Whatever of its HOME outlives the run is killed on the way out.
  KillLeftWithEnv cleanup(home_entry);
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 60s, opt.daemon);
  if (!daemon.started()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
    return 2;
  }
  std::printf("daemon %s (pid %d) on port %u\n",
              opt.daemon.empty() ? WM_DAEMON_EXE : opt.daemon.c_str(), daemon.pid(), daemon.port());
  bench::wait_warm(daemon.port(), 2);
  if (!opt.save.empty()) fs::create_directories(opt.save);

  const auto start = Clock::now();
  std::vector<Sample> samples;
  std::mutex sample_mu;
  std::condition_variable sample_cv;
  bool sampling = true;
  std::thread sampler([&] {
    std::unique_lock lk(sample_mu);
    do {
      lk.unlock();
      Sample s{bench::ms_between(start, Clock::now()) / 1000, rss_kb(daemon.pid()),
               daemon_clis(env).size()};
      lk.lock();
      samples.push_back(s);
    } while (!sample_cv.wait_for(lk, opt.rss_every, [&] { return !sampling; }));
  });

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
      if (!opt.save.empty() && res.outcome != Outcome::Exact) {
        std::ofstream(opt.save / fmt::format("{:03}-{}-{}-{}.got", i, a.name, c.rate, mode),
                      std::ios::binary)
            << res.text << (res.detail.empty() ? "" : "\n----\n" + res.detail);
      }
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
  {
    std::lock_guard lk(sample_mu);
    sampling = false;
  }
  sample_cv.notify_all();
  sampler.join();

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

  long peak = 0;
  for (const auto& s : samples) peak = std::max(peak, s.rss_kb);
  std::printf("\ndaemon resident memory (%zu samples, every %lld ms; peak %.1f MB):\n",
              samples.size(), static_cast<long long>(opt.rss_every.count()), peak / 1024.0);
  // At most about 20 lines: evenly spaced samples, the last one always.
  const std::size_t step = std::max<std::size_t>(1, samples.size() / 20);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i % step != 0 && i + 1 != samples.size()) continue;
    std::printf("  %7.1f s  %8.1f MB  %zu CLI(s)\n", samples[i].s, samples[i].rss_kb / 1024.0,
                samples[i].clis);
  }

  const auto stopped = Clock::now();
  daemon.signal(SIGTERM);
  const auto exit = daemon.wait_for(kDaemonStopBound);
  const double stop_ms = bench::ms_between(stopped, Clock::now());
  if (!exit)
    std::printf("\nSIGTERM: the daemon had not exited after %.0f ms\n", stop_ms);
  else
    std::printf("\nSIGTERM: the daemon exited with code %d (signal %d) in %.0f ms\n", exit->code,
                exit->signal, stop_ms);
  const auto left = wait_until_none_with_env(home_entry, 10s);
  std::printf("processes of its HOME left 10 s after: %zu\n", left.size());
  for (const auto& p : left) std::printf("  %d %s\n", p.pid, p.cmdline.substr(0, 160).c_str());
  if (!opt.log.empty()) std::ofstream(opt.log, std::ios::binary) << daemon.output();

  const bool all_exact = totals[0] == calls.size();
  return all_exact && exit && exit->success() && left.empty() ? 0 : 1;
}
