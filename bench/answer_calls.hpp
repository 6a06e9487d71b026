#pragma once
// What the benches that check answers through a built daemon share: one call
// read to the connection's close within a deadline, its reply (whole or
// streamed) held against the text expected, where a wrong text parts from
// it, the daemon's resident memory over a run, and its stop on SIGTERM with
// the processes of its HOME left after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/sse.hpp"
#include "daemon_calls.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kNotReadWhole = "daemon_answer_not_read_whole";

inline std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Registers the mock's rules latest first: a prompt that carries an earlier
// turn (a conversation sent again) is answered by its own turn's rule.
inline void register_latest_first(
    test::MockMessagesApi& api,
    const std::vector<std::pair<std::string, test::MockAnswer>>& in_order) {
  for (auto it = in_order.rbegin(); it != in_order.rend(); ++it)
    api.when_prompt_has(it->first, it->second);
}

// The CPUs this process may run on (0 when it cannot tell).
inline int allowed_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}

// The options the benches that ask answers share.
struct CallOptions {
  std::vector<unsigned> rates = {2000, 400};  // the model's pace, characters a second
  std::vector<bool> streamed = {false, true};
  int repeats = 1;
  int concurrency = 1;
  std::chrono::seconds limit = std::chrono::seconds(60);  // a call's
  std::filesystem::path daemon;                           // another build to run
  std::chrono::milliseconds rss_every = std::chrono::milliseconds(1000);
  std::filesystem::path save, log;
  std::string theme;     // the CLI's, as ~/.claude.json sets it; "": its default
  bool classic = false;  // the CLI kept off its alternate screen (its classic view)
};

// The CLI's look for a run, as printed: its theme and its view.
inline std::string cli_look(const CallOptions& o) {
  return "theme " + (o.theme.empty() ? std::string("(the CLI's default)") : o.theme) + ", " +
         (o.classic ? "classic view" : "full-screen view");
}

// The daemon's environment for a run: the runner, and what it hands the CLI.
inline std::vector<std::string> daemon_env(const CallOptions& o, const std::string& runner) {
  std::vector<std::string> env = {"BW_DAEMON_RUNNER=" + runner};
  if (o.classic) env.push_back(test::kClassicViewEnv);
  return env;
}

// Takes option `a` with its value `v` when it is one of CallOptions';
// false for any other. A bad value goes to `usage`.
inline bool parse_call_option(const std::string& a, const std::string& v, CallOptions& o,
                              void (*usage)(const char*)) {
  if (a == "--rates") {
    o.rates.clear();
    for (const auto& r : split_list(v)) o.rates.push_back(std::stoul(r));
    for (auto r : o.rates)
      if (r == 0) usage("a rate is characters a second, above 0");
  } else if (a == "--modes") {
    o.streamed.clear();
    for (const auto& m : split_list(v)) {
      if (m != "whole" && m != "streamed") usage(("unknown mode " + m).c_str());
      o.streamed.push_back(m == "streamed");
    }
  } else if (a == "--repeats") {
    o.repeats = std::max(1, std::stoi(v));
  } else if (a == "--concurrency") {
    o.concurrency = std::max(1, std::stoi(v));
  } else if (a == "--limit") {
    o.limit = std::chrono::seconds(std::stoi(v));
  } else if (a == "--daemon") {
    o.daemon = v;
  } else if (a == "--rss-every") {
    o.rss_every = std::chrono::milliseconds(std::max(50, std::stoi(v)));
  } else if (a == "--save") {
    o.save = v;
  } else if (a == "--log") {
    o.log = v;
  } else if (a == "--theme") {
    o.theme = v;
  } else if (a == "--view") {
    if (v != "full-screen" && v != "classic") usage("--view is full-screen or classic");
    o.classic = v == "classic";
  } else {
    return false;
  }
  return true;
}

// A reply read until the server closed the connection or the deadline passed.
struct Reply {
  bool complete = false;
  unsigned status = 0;
  std::string body;  // de-chunked
};

inline std::string dechunk(std::string_view raw) {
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
inline Reply call_daemon(unsigned short port, const test::RawRequest& req,
                         Clock::time_point deadline) {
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
inline std::string shown(std::string_view s) {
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
inline std::string where_they_part(const std::string& want, const std::string& got) {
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

enum class Outcome { Exact, NotReadWhole, Wrong, Other };

inline const char* outcome_name(Outcome o) {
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

struct CallResult {
  Outcome outcome = Outcome::Other;
  double ms = 0;
  std::string detail;  // the error, or where a wrong text parts from the answer
  std::string text;    // the text the client got
  // The reply's content blocks in order (a stream's text blocks with their
  // deltas joined, its tool_use blocks with the input their deltas gave),
  // as a client sends them back.
  Json blocks = Json::array();
  std::string stop_reason;
};

// Calls counted exact, failed (not read whole, or another error) or WRONG,
// with their durations.
struct Tally {
  std::size_t exact = 0, failed = 0, wrong = 0;
  std::vector<double> ms;

  void add(const CallResult& r) {
    ++(r.outcome == Outcome::Exact ? exact : r.outcome == Outcome::Wrong ? wrong : failed);
    ms.push_back(r.ms);
  }
  std::size_t calls() const { return exact + failed + wrong; }
  double max_ms() const { return ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()); }
};

// Keeps the text of a call that was not exact, and what went wrong, as
// `<opt.save>/<name>.got`; nothing without a folder to save in.
inline void save_miss(const CallOptions& opt, const std::string& name, const CallResult& r) {
  if (opt.save.empty() || r.outcome == Outcome::Exact) return;
  std::ofstream(opt.save / (name + ".got"), std::ios::binary)
      << r.text << (r.detail.empty() ? "" : "\n----\n" + r.detail);
}

// The text blocks of `blocks` joined by `between`.
inline std::string joined_text(const Json& blocks, std::string_view between) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    const std::string* type = json_string(b, "type");
    const std::string* text = json_string(b, "text");
    if (!type || *type != "text" || !text) continue;
    if (!first) out += between;
    out += *text;
    first = false;
  }
  return out;
}

// The tool_use blocks among `blocks`.
inline std::vector<Json> tool_uses(const Json& blocks) {
  std::vector<Json> out;
  for (const auto& b : blocks)
    if (const std::string* type = json_string(b, "type"); type && *type == "tool_use")
      out.push_back(b);
  return out;
}

// `between`: what stands between two text blocks in the text compared (the
// stream-json runner answers each block of the model's apart).
inline CallResult classify_whole(const Reply& r, const std::string& want,
                                 std::string_view between = "") {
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
  if (const Json* content = json_member(*reply, "content"); content && content->is_array())
    out.blocks = *content;
  if (const std::string* stop = json_string(*reply, "stop_reason")) out.stop_reason = *stop;
  out.text = joined_text(out.blocks, between);
  out.outcome = out.text == want ? Outcome::Exact : Outcome::Wrong;
  if (out.outcome == Outcome::Wrong) out.detail = where_they_part(want, out.text);
  return out;
}

inline CallResult classify_streamed(const Reply& r, const std::string& want,
                                    std::string_view between = "") {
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
  // Block index -> where it stands in out.blocks, and its input's deltas.
  std::map<long long, std::size_t> at;
  std::map<long long, std::string> input;
  auto block = [&](long long index, Json start) -> Json& {
    auto [it, fresh] = at.try_emplace(index, out.blocks.size());
    if (fresh) out.blocks.push_back(std::move(start));
    return out.blocks[it->second];
  };
  for (const auto& e : events) {
    if (e.event == "error" && !error) error = &e;
    if (e.event == "message_stop") stop = true;
    auto j = parse_json(e.data);
    if (!j) continue;
    const long long index = json_i64(*j, "index").value_or(-1);
    if (e.event == "content_block_start") {
      if (const Json* cb = json_member(*j, "content_block")) block(index, *cb);
    } else if (e.event == "content_block_delta") {
      const Json* delta = json_member(*j, "delta");
      if (!delta) continue;
      const std::string* type = json_string(*delta, "type");
      if (!type) continue;
      if (const std::string* text = json_string(*delta, "text"); *type == "text_delta" && text) {
        Json& b = block(index, {{"type", "text"}, {"text", ""}});
        if (!b["text"].is_string()) b["text"] = "";
        b["text"].get_ref<std::string&>() += *text;
      } else if (const std::string* part = json_string(*delta, "partial_json");
                 *type == "input_json_delta" && part) {
        input[index] += *part;
      }
    } else if (e.event == "message_delta") {
      if (const Json* delta = json_member(*j, "delta"))
        if (const std::string* s = json_string(*delta, "stop_reason")) out.stop_reason = *s;
    }
  }
  for (const auto& [index, json] : input) {
    if (json.empty() || !at.contains(index)) continue;
    if (auto parsed = parse_json(json)) out.blocks[at[index]]["input"] = std::move(*parsed);
  }
  out.text = joined_text(out.blocks, between);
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

// A reply of `runner` held against `want`: the stream-json runner answers
// each of the model's blocks apart, where the screen shows them one blank
// line apart.
inline CallResult classify_reply(const Reply& r, const std::string& want, bool streamed,
                                 const std::string& runner) {
  const std::string_view gap = runner == "stream-json" ? "\n\n" : "";
  return streamed ? classify_streamed(r, want, gap) : classify_whole(r, want, gap);
}

inline long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The first three figures of /proc/loadavg.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The first lines of a run through a daemon: its limit, the CPUs, the
// runner and the CLI's look; the log file started afresh.
inline void start_run(const CallOptions& o, const std::string& runner) {
  std::printf("%lld s limit a call; %d CPU(s) allowed; runner %s; %s\n",
              static_cast<long long>(o.limit.count()), allowed_cpus(), runner.c_str(),
              cli_look(o).c_str());
  if (!o.log.empty()) std::ofstream(o.log, std::ios::binary | std::ios::trunc);
}

// The line that opens a run: how many of `what` it asks, at which paces,
// in which modes, how often and how many at once.
inline void print_call_plan(const char* what, std::size_t n, const CallOptions& o) {
  std::printf("%zu %s; rates:", n, what);
  for (auto r : o.rates) std::printf(" %u", r);
  std::printf(" characters a second; %s; %d repeat(s); %d at once; load average %s\n",
              o.streamed.size() == 2 ? "whole and streamed"
              : o.streamed[0]        ? "streamed"
                                     : "whole",
              o.repeats, o.concurrency, load_average().c_str());
}

// The daemon's resident memory and the CLIs it keeps, sampled while calls run.
class MemorySampler {
 public:
  MemorySampler(pid_t pid, const test::CliEnv& env, std::chrono::milliseconds every,
                Clock::time_point start)
      : every_(every) {
    thread_ = std::thread([this, pid, &env, start] {
      std::unique_lock lk(mu_);
      do {
        lk.unlock();
        Sample s{ms_between(start, Clock::now()) / 1000, rss_kb(pid),
                 test::daemon_clis(env).size()};
        lk.lock();
        samples_.push_back(s);
      } while (!cv_.wait_for(lk, every_, [&] { return !sampling_; }));
    });
  }
  ~MemorySampler() { stop(); }
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  void stop() {
    {
      std::lock_guard lk(mu_);
      sampling_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The peak and at most about `lines` evenly spaced samples, the last one
  // always. Call after stop().
  void print(std::size_t lines = 20) const {
    long peak = 0;
    for (const auto& s : samples_) peak = std::max(peak, s.rss_kb);
    std::printf("\ndaemon resident memory (%zu samples, every %lld ms; peak %.1f MB):\n",
                samples_.size(), static_cast<long long>(every_.count()), peak / 1024.0);
    const std::size_t step =
        std::max<std::size_t>(1, samples_.size() / std::max<std::size_t>(1, lines));
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      if (i % step != 0 && i + 1 != samples_.size()) continue;
      std::printf("  %7.1f s  %8.1f MB  %zu CLI(s)\n", samples_[i].s, samples_[i].rss_kb / 1024.0,
                  samples_[i].clis);
    }
  }

 private:
  struct Sample {
    double s = 0;
    long rss_kb = 0;
    std::size_t clis = 0;
  };
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool sampling_ = true;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// SIGTERM to the daemon, then how it exited and the processes of its HOME
// (`home_entry`, "HOME=...") left 10 s after. True when it exited with 0 and
// none was left.
inline bool stop_and_report(test::DaemonProcess& daemon, const std::string& home_entry) {
  using namespace std::chrono_literals;
  const auto stopped = Clock::now();
  daemon.signal(SIGTERM);
  const auto exit = daemon.wait_for(test::kDaemonStopBound);
  const double stop_ms = ms_between(stopped, Clock::now());
  if (!exit)
    std::printf("\nSIGTERM: the daemon had not exited after %.0f ms\n", stop_ms);
  else
    std::printf("\nSIGTERM: the daemon exited with code %d (signal %d) in %.0f ms\n", exit->code,
                exit->signal, stop_ms);
  const auto left = test::wait_until_none_with_env(home_entry, 10s);
  std::printf("processes of its HOME left 10 s after: %zu\n", left.size());
  for (const auto& p : left) std::printf("  %d %s\n", p.pid, p.cmdline.substr(0, 160).c_str());
  return exit && exit->success() && left.empty();
}

}  // namespace wm::bench
