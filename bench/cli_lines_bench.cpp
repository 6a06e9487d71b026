// Whether the model's text comes back exactly through the built daemon's
// pseudo-terminal runner when the real claude CLI draws lines of its own
// beside it: calls of its own tools that fail, find no file, name a tool it
// lacks or are refused (builtins off), prompts that quote such lines, a
// round trip of the client's tool with `⎿` rows in the model's text, and
// code whose rows open with what a theme's highlighter may draw in the CLI's
// own grey after such calls and in such a round trip (`--theme`). Each
// case is asked on a key of its own and followed on that key by a short
// whole call, which must be exact too. The load part runs several keys at
// once through long answers, lines and calls of the client's tool, and
// counts the streamed texts that held a line the CLI draws for a call.
// The tests' mock Messages API answers; each call is counted exact, failed
// or WRONG (a 200 with other text, or a stream's text before its error that
// is not a start of the answer), with its duration; then the daemon's exit on
// SIGTERM and the processes of its HOME left after it.
//
//   bench_cli_lines [--part cases|load|all] [--cases a,b|all] [--rates 2000,400]
//     [--modes whole,streamed] [--repeats N] [--concurrency N] [--keys N]
//     [--rounds N] [--limit SEC] [--daemon PATH] [--runner pty|stream-json]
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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

struct CaseInfo {
  const char* name;
  bool builtins;  // asked of the daemon whose CLIs may run their own tools
};

const std::vector<CaseInfo> kCases = {
    {"shell-fail", true},        {"read-missing", true},    {"no-such-tool", true},
    {"shell-ok", true},          {"bash-refused", false},   {"read-refused", false},
    {"webfetch-refused", false}, {"quoted-lines", false},   {"quoted-short", false},
    {"round-trip", false},       {"shell-fail-code", true}, {"read-missing-tall", true},
    {"round-trip-code", false},  {"agent-one", true},       {"agent-two", true},
    {"agent-words", true},       {"agent-slow", true},      {"agent-refused", false}};

struct Options : bench::CallOptions {
  bool cases = true, load = true;
  std::vector<std::size_t> picked;  // indexes into kCases
  int keys = 6;
  int rounds = 3;
  std::string runner = "pty";
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: bench_cli_lines [--part cases|load|all] [--cases a,b|all]\n"
               "  [--rates 2000,400] [--modes whole,streamed] [--repeats N] [--concurrency N]\n"
               "  [--keys N] [--rounds N] [--limit SEC] [--daemon PATH]\n"
               "  [--runner pty|stream-json] [--rss-every MS] [--save DIR] [--log FILE]\n"
               "  [--theme NAME] [--view full-screen|classic]\n"
               "cases:",
               why);
  for (const auto& c : kCases) std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (std::size_t c = 0; c < kCases.size(); ++c) o.picked.push_back(c);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("no value after " + a).c_str());
    const std::string v = argv[++i];
    if (bench::parse_call_option(a, v, o, usage)) continue;
    if (a == "--part") {
      if (v != "cases" && v != "load" && v != "all") usage("--part is cases, load or all");
      o.cases = v != "load";
      o.load = v != "cases";
    } else if (a == "--cases") {
      if (v == "all") continue;
      o.picked.clear();
      for (const auto& name : split_list(v)) {
        auto it = std::find_if(kCases.begin(), kCases.end(),
                               [&](const CaseInfo& c) { return name == c.name; });
        if (it == kCases.end()) usage(("unknown case " + name).c_str());
        o.picked.push_back(static_cast<std::size_t>(it - kCases.begin()));
      }
    } else if (a == "--keys") {
      o.keys = std::max(1, std::stoi(v));
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::stoi(v));
    } else if (a == "--runner") {
      if (v != "pty" && v != "stream-json") usage("--runner is pty or stream-json");
      o.runner = v;
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (o.cases && (o.rates.empty() || o.streamed.empty() || o.picked.empty()))
    usage("nothing to ask");
  return o;
}

// A call of the client's tool must come back as one get_weather for Paris
// and stop for it; a text answer holds no tool call. A failed call stays
// failed.
void check_tools(CallResult& r, bool tool_call) {
  if (r.outcome != Outcome::Exact && r.outcome != Outcome::Wrong) return;
  const auto uses = tool_uses(r.blocks);
  std::string fault;
  if (tool_call) {
    if (uses.size() != 1 || uses[0].value("name", std::string()) != "get_weather")
      fault = fmt::format("{} tool_use block(s): {}", uses.size(), dump_json(Json(uses)));
    else if (uses[0].value("input", Json()) != Json{{"city", "Paris"}})
      fault = "tool input " + dump_json(uses[0].value("input", Json()));
    else if (r.stop_reason != "tool_use")
      fault = "stop_reason " + r.stop_reason;
  } else if (!uses.empty()) {
    fault = "a tool_use in a text answer: " + dump_json(Json(uses));
  }
  if (fault.empty()) return;
  r.outcome = Outcome::Wrong;
  r.detail = r.detail.empty() ? fault : r.detail + "; " + fault;
}

// A line the CLI draws for a call, not the model's, or the start of one (a
// stream may send a line's first words): its lines for calls of the
// daemon's tools, its summaries, what a call returned, its agents' rows.
bool has_cli_row(const std::string& text) {
  constexpr std::string_view kCliLines[] = {
      "Calling bw…", "Called bw",    "Ran ",   "Listed ",    "Read 1 file",
      "⎿",           "(MCP)",        "Agent(", "Running 2 ", "agents finished",
      "Waiting for", "Backgrounded", "├",      "│",          "└"};
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) continue;
    for (std::string_view cli : kCliLines)
      if (line.starts_with(cli) || cli.starts_with(line)) return true;
    if (line == "bw" || line.starts_with("bw - ") || line.starts_with("● bw")) return true;
  }
  return false;
}

Json user_turn(Json content) {
  return {{"role", "user"}, {"content", std::move(content)}};
}

Json ask_body(const std::string& prompt, bool client_tool) {
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 4000},
               {"messages", Json::array({user_turn(prompt)})}};
  if (client_tool) body["tools"] = Json::parse(kWeatherToolsJson);
  return body;
}

// The conversation sent back after a call of the client's tool: the first
// reply whole (its text and its tool_use, as the reply gave them), then the
// tool's result.
std::optional<Json> result_body(Json body, const CallResult& first, const std::string& result) {
  const auto uses = tool_uses(first.blocks);
  if (uses.empty() || !uses[0].contains("id")) return std::nullopt;
  body["messages"].push_back({{"role", "assistant"}, {"content", first.blocks}});
  body["messages"].push_back(user_turn(Json::array(
      {{{"type", "tool_result"}, {"tool_use_id", uses[0]["id"]}, {"content", result}}})));
  return body;
}

// One call read to its close and held against `want`.
CallResult ask(unsigned short port, Json body, const std::string& key, bool streamed,
               const std::string& want, bool tool_call, const Options& opt) {
  body["stream"] = streamed;
  const auto sent = Clock::now();
  const Reply reply = call_daemon(port, cli_messages_post(body, key), sent + opt.limit);
  CallResult res = classify_reply(reply, want, streamed, opt.runner);
  res.ms = ms_between(sent, Clock::now());
  check_tools(res, tool_call);
  return res;
}

MockAnswer builtin_call(const char* tool, Json input, std::string then, std::string lead,
                        unsigned rate) {
  MockAnswer a = MockAnswer::call_builtin(tool, std::move(input), std::move(then));
  a.lead = std::move(lead);
  return paced(std::move(a), rate);
}

// What one case call asks on its key and what must come back.
struct CasePlan {
  std::string key;
  std::string prompt;
  bool client_tool = false;
  std::string expected;
  // A call of the client's tool: the tool's result sent back, and the answer
  // to it.
  std::string result, result_expected;
  std::string next_prompt, next_expected;
  // The mock's rules in the order their prompts are asked.
  std::vector<std::pair<std::string, MockAnswer>> rules;
};

CasePlan plan_case(const std::string& name, std::size_t i, unsigned rate, const fs::path& work) {
  CasePlan p;
  const std::string n = std::to_string(i);
  p.key = "case-" + n;
  auto builtin = [&](const std::string& tag, const std::string& question, const char* tool,
                     Json input, const std::string& lead, const std::string& then) {
    const std::string marker = tag + n + "Q";
    p.prompt = marker + ": " + question;
    p.expected = lead + "\n\n" + then;
    p.rules.emplace_back(marker, builtin_call(tool, std::move(input), then, lead, rate));
  };
  if (name == "shell-fail") {
    builtin("SHELLFAIL", "run a command that fails.", "Bash",
            {{"command", "exit 3"}, {"description", "Fail on purpose"}}, "Let me check.",
            "It failed with 3.");
  } else if (name == "read-missing") {
    builtin("READMISSING", "read missing.txt.", "Read",
            {{"file_path", (work / "missing.txt").string()}}, "Let me look.",
            "There is no such file.");
  } else if (name == "no-such-tool") {
    const Json todos = Json::array({{{"content", "Check the logs"},
                                     {"status", "pending"},
                                     {"activeForm", "Checking the logs"}},
                                    {{"content", "Write the report"},
                                     {"status", "pending"},
                                     {"activeForm", "Writing the report"}}});
    builtin("TODOLIST", "note the plan.", "TodoWrite", {{"todos", todos}}, "Let me note it.",
            "Noted.");
  } else if (name == "shell-ok") {
    builtin("SHELLOK", "say hi in the shell.", "Bash",
            {{"command", "echo hi"}, {"description", "Say hi"}}, "Let me check.", "It said hi.");
  } else if (name == "bash-refused") {
    builtin("BASHREFUSED", "list the files.", "Bash",
            {{"command", "ls"}, {"description", "List files"}}, "Let me list.", "I cannot run it.");
  } else if (name == "read-refused") {
    builtin("READREFUSED", "read notes.txt.", "Read",
            {{"file_path", (work / "notes.txt").string()}}, "Let me read.", "I cannot read it.");
  } else if (name == "webfetch-refused") {
    builtin("WEBFETCH", "fetch example.com.", "WebFetch",
            {{"url", "https://example.com"}, {"prompt", "Summarise"}}, "Let me fetch.",
            "I cannot fetch it.");
  } else if (name == "quoted-lines") {
    const std::string marker = "QUOTEDLINES" + n + "Q";
    p.prompt = marker +
               ": It drew:\n\n● Read(config.json)\n  ⎿  Read 12 lines (ctrl+o to expand)\n\n"
               "Explain.";
    p.expected = "It read the config file: 12 lines.";
    p.rules.emplace_back(marker, paced(MockAnswer::say(p.expected), rate));
  } else if (name == "quoted-short") {
    const std::string marker = "QUOTEDSHORT" + n + "Q";
    p.prompt = marker + " first line\n⎿ second line\nthird line";
    p.expected = "Three lines.";
    p.rules.emplace_back(marker, paced(MockAnswer::say(p.expected), rate));
  } else if (name == "shell-fail-code" || name == "read-missing-tall") {
    const bool tall = name == "read-missing-tall";
    const std::string then = grey_led_code(tall ? 40 : 0);
    if (tall) {
      builtin("READTALL", "read missing.txt.", "Read",
              {{"file_path", (work / "missing.txt").string()}}, "Let me look.", then);
    } else {
      builtin("SHELLCODE", "run a command that fails.", "Bash",
              {{"command", "exit 3"}, {"description", "Fail on purpose"}}, "Let me check.", then);
    }
    p.expected = without_fences(p.expected);
  } else if (name == "agent-refused") {
    builtin("AGENTREFUSED", "ask a helper.", "Agent",
            agent_input("Look", "AGENTJOB" + n + "A: look"), "Let me ask a helper.",
            "I cannot ask one.");
  } else if (name.starts_with("agent-")) {
    // The model starts the CLI's agents, each answering in words of its
    // own, and writes again once their results are back.
    auto agent = [&](const std::string& job, const std::string& words,
                     std::chrono::milliseconds wait) {
      const std::string marker = "AGENTJOB" + n + job;
      MockAnswer a = paced(MockAnswer::say(words), rate);
      a.start_delay = wait + 200ms;
      p.rules.emplace_back(marker, std::move(a));
      return agent_input("Look " + job, marker + ": look into it");
    };
    std::vector<Json> agents;
    if (name == "agent-one") {
      agents = {agent("A", "Agent A found 42.", 0ms)};
    } else if (name == "agent-two") {
      agents = {agent("A", "Agent A found 42.", 0ms), agent("B", "Agent B found 42.", 0ms)};
    } else if (name == "agent-words") {
      std::string words;
      for (int k = 1; k <= 12; ++k)
        words += "Agent paragraph " + std::to_string(k) + " weighs the question at length.\n\n";
      agents = {agent("A", words + "So the agent says 42.", 0ms)};
    } else {
      agents = {agent("A", "Agent A found 42 after a while.", 5s)};
    }
    const std::string marker = "AGENTS" + n + "Q";
    const std::string lead = "Let me ask a helper.", then = "The helpers say 42.";
    p.prompt = marker + ": ask your helpers.";
    p.expected = lead + "\n\n" + then;
    // The model's rule after its agents': their prompts do not name it.
    p.rules.emplace_back(marker, paced(MockAnswer::start_agents(agents, lead, then), rate));
  } else if (name == "round-trip" || name == "round-trip-code") {
    const bool code = name == "round-trip-code";
    const std::string marker = "WEATHER" + n + "Q";
    const std::string then =
        code ? "Here:\n\n```python\n@lru_cache\n```" : "Here:\n⎿ the result\nSunny.";
    MockAnswer weather = MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, then);
    weather.lead = "Let me check.";
    p.prompt = marker + ": what is the weather in Paris?";
    p.client_tool = true;
    p.expected = without_fences(weather.lead + "\n\n" + then);
    p.result = "RESULT18C for " + marker;
    p.result_expected = code ? "It is 18 degrees.\n\n```c\n#define DEGREES 18\n```"
                             : "It is 18 degrees.\n⎿ from the tool\nDone.";
    p.rules.emplace_back(marker, paced(std::move(weather), rate));
    p.rules.emplace_back(p.result, paced(MockAnswer::say(p.result_expected), rate));
    p.result_expected = without_fences(p.result_expected);
  }
  const std::string next = "NEXT" + n + "Q";
  p.next_prompt = next + ": one more short question.";
  p.next_expected = "Next answer " + n + ".";
  p.rules.emplace_back(next, MockAnswer::say(p.next_expected));
  return p;
}

// The daemon run in `env`, its start reported; nullptr when it did not start.
std::unique_ptr<DaemonProcess> start_daemon(const CliEnv& env, const Options& opt,
                                            const char* what) {
  auto d = std::make_unique<DaemonProcess>(env, daemon_env(opt, opt.runner), 60s, opt.daemon);
  if (!d->started()) {
    std::fprintf(stderr, "the daemon (%s) did not start:\n%s\n", what, d->output().c_str());
    return nullptr;
  }
  std::printf("\ndaemon %s (pid %d) on port %u, %s, runner %s\n",
              opt.daemon.empty() ? WM_DAEMON_EXE : opt.daemon.c_str(), d->pid(), d->port(), what,
              opt.runner.c_str());
  std::fflush(stdout);
  // The stream-json runner keeps no warm CLIs.
  if (opt.runner == "pty") wait_warm(d->port(), 2);
  return d;
}

// Stops the daemon, reports how, keeps its output in the log; true when it
// exited with 0 and left nothing of its HOME.
bool finish_daemon(DaemonProcess& d, const std::string& home_entry, const char* what,
                   const Options& opt) {
  const bool clean = stop_and_report(d, home_entry);
  if (!opt.log.empty())
    std::ofstream(opt.log, std::ios::binary | std::ios::app) << "==== daemon: " << what << " ====\n"
                                                             << d.output() << "\n";
  return clean;
}

const char* const kSteps[] = {"case", "result", "next"};

struct CaseCall {
  std::size_t which = 0;  // index into kCases
  unsigned rate = 0;
  bool streamed = false;
  CasePlan plan;
  // case, result (a round trip's second call), next; nullopt: not asked
  std::optional<CallResult> results[3];
};

bool run_cases(const Options& opt) {
  std::printf("cases part: ");
  print_call_plan("case(s)", opt.picked.size(), opt);

  MockMessagesApi api({.event_delay = 5ms});
  CliEnv on_env({.base_url = api.base_url(), .theme = opt.theme});
  CliEnv off_env({.base_url = api.base_url(), .theme = opt.theme});
  if (!on_env.ready() || !off_env.ready()) return false;
  on_env.write_settings(
      dump_json(Json{{"workingDir", on_env.work().string()}, {"builtinToolsEnabled", true}}));
  off_env.write_work_settings();
  // A file that is there, so only the refusal keeps it from the model.
  std::ofstream(off_env.work() / "notes.txt") << "Buy milk.\n";

  std::vector<CaseCall> calls;
  for (int r = 0; r < opt.repeats; ++r)
    for (auto rate : opt.rates)
      for (auto which : opt.picked)
        for (bool streamed : opt.streamed) {
          CaseCall c{which, rate, streamed, {}, {}};
          const CliEnv& env = kCases[which].builtins ? on_env : off_env;
          c.plan = plan_case(kCases[which].name, calls.size(), rate, env.work());
          calls.push_back(std::move(c));
        }
  std::vector<std::pair<std::string, MockAnswer>> rules;
  for (const auto& c : calls) rules.insert(rules.end(), c.plan.rules.begin(), c.plan.rules.end());
  // The CLI's notice of background agents that have finished, answered as a
  // model would: were the agents left in the background, the answer would
  // show in a call.
  api.when_prompt_has("<task-notification>", MockAnswer::say("The agents are done."));
  register_latest_first(api, rules);
  if (!opt.save.empty()) fs::create_directories(opt.save);

  const auto start = Clock::now();
  std::mutex print_mu;
  auto report = [&](std::size_t i, const CaseCall& c, int step, const CallResult& r) {
    const char* mode = c.streamed ? "streamed" : "whole";
    save_miss(
        opt,
        fmt::format("case-{:03}-{}-{}-{}-{}", i, kCases[c.which].name, c.rate, mode, kSteps[step]),
        r);
    std::lock_guard lk(print_mu);
    std::printf("[%7.1f s] #%-3zu %-16s %4u cps %-8s %-6s %-9s %-14s %6.0f ms%s%s\n",
                ms_between(start, Clock::now()) / 1000, i, kCases[c.which].name, c.rate, mode,
                kSteps[step], c.plan.key.c_str(), outcome_name(r.outcome), r.ms,
                r.detail.empty() ? "" : "  ", r.detail.c_str());
    std::fflush(stdout);
  };

  bool clean = true;
  for (const bool builtins : {true, false}) {
    std::vector<std::size_t> group;
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (kCases[calls[i].which].builtins == builtins) group.push_back(i);
    if (group.empty()) continue;
    const CliEnv& env = builtins ? on_env : off_env;
    const char* what = builtins ? "builtinToolsEnabled on" : "default settings";
    const std::string home_entry = "HOME=" + env.home().string();
    KillLeftWithEnv cleanup(home_entry);
    auto daemon = start_daemon(env, opt, what);
    if (!daemon) return false;
    MemorySampler sampler(daemon->pid(), env, opt.rss_every, Clock::now());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t g; (g = next++) < group.size();) {
        const std::size_t i = group[g];
        CaseCall& c = calls[i];
        const CasePlan& p = c.plan;
        const Json body = ask_body(p.prompt, p.client_tool);
        CallResult first =
            ask(daemon->port(), body, p.key, c.streamed, p.expected, p.client_tool, opt);
        report(i, c, 0, first);
        if (p.client_tool) {
          if (auto again = result_body(body, first, p.result)) {
            CallResult second =
                ask(daemon->port(), *again, p.key, c.streamed, p.result_expected, false, opt);
            report(i, c, 1, second);
            c.results[1] = std::move(second);
          } else {
            std::lock_guard lk(print_mu);
            std::printf(
                "[%7.1f s] #%-3zu %-16s result not asked: the first reply has no tool_use\n",
                ms_between(start, Clock::now()) / 1000, i, kCases[c.which].name);
          }
        }
        c.results[0] = std::move(first);
        CallResult after = ask(daemon->port(), ask_body(p.next_prompt, false), p.key, false,
                               p.next_expected, false, opt);
        report(i, c, 2, after);
        c.results[2] = std::move(after);
      }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < opt.concurrency; ++w) workers.emplace_back(worker);
    for (auto& t : workers) t.join();
    sampler.stop();
    sampler.print(5);
    clean = finish_daemon(*daemon, home_entry, what, opt) && clean;
  }

  // case (in the order of kCases), pace (in the order asked), mode, step
  std::map<std::tuple<std::size_t, std::size_t, bool, int>, std::vector<const CallResult*>> groups;
  std::size_t not_asked = 0;
  for (const auto& c : calls) {
    const auto pace = std::find(opt.rates.begin(), opt.rates.end(), c.rate) - opt.rates.begin();
    for (int s = 0; s < 3; ++s) {
      if (c.results[s])
        groups[{c.which, pace, c.streamed, s}].push_back(&*c.results[s]);
      else if (s == 1 && c.plan.client_tool)
        ++not_asked;
    }
  }
  std::printf("\n%-16s %5s %-8s %-6s %6s %6s %6s  %8s %8s  (ms)\n", "case", "cps", "mode", "call",
              "exact", "failed", "WRONG", "median", "max");
  Tally sum;
  for (const auto& [k, rs] : groups) {
    Tally t;
    for (const auto* r : rs) {
      t.add(*r);
      sum.add(*r);
    }
    std::printf("%-16s %5u %-8s %-6s %6zu %6zu %6zu  %8.0f %8.0f\n", kCases[std::get<0>(k)].name,
                opt.rates[std::get<1>(k)], std::get<2>(k) ? "streamed" : "whole",
                kSteps[std::get<3>(k)], t.exact, t.failed, t.wrong, median(t.ms), t.max_ms());
  }
  std::printf(
      "cases total %zu calls in %.1f s: %zu exact, %zu failed, %zu WRONG, %zu not asked; "
      "load average %s\n",
      sum.calls(), ms_between(start, Clock::now()) / 1000, sum.exact, sum.failed, sum.wrong,
      not_asked, load_average().c_str());
  return clean && sum.exact == sum.calls() && not_asked == 0;
}

// Five paragraphs of about 400 characters, which the CLI wraps; every word
// carries the key, the round and which of the round's long answers it is.
std::string long_answer(int k, int r, char which) {
  static const char* const kWords[] = {
      "amber",  "birch",   "cedar",  "delta",   "ember",  "fjord",  "grove",   "harbor",
      "island", "juniper", "kettle", "lantern", "meadow", "nectar", "orchard", "pebble"};
  std::string out;
  for (int p = 1; p <= 5; ++p) {
    if (p > 1) out += "\n\n";
    std::string para;
    for (int w = 0; para.size() < 400; ++w) {
      if (w > 0) para += ' ';
      para += fmt::format("{}{}{}{}p{}w{}", kWords[(w + p) % 16], k, which, r, p, w);
    }
    para[0] = static_cast<char>(para[0] - 'a' + 'A');
    out += para + ".";
  }
  return out;
}

// One kind of turn of the load part.
struct LoadKind {
  const char* name;
  bool streamed;
};
const LoadKind kLoadKinds[] = {{"long answer", true},  {"line", false},        {"tool call", true},
                               {"tool result", false}, {"long answer", false}, {"tool call", false},
                               {"tool result", true}};

struct LoadResult {
  std::size_t kind = 0;  // index into kLoadKinds
  CallResult result;
  bool cli_row = false;  // its text held a line the CLI draws for a call
  bool asked = true;
};

bool run_load(const Options& opt) {
  std::printf("\nload part: %d key(s) at once, %d round(s) of %zu turns; load average before %s\n",
              opt.keys, opt.rounds, std::size(kLoadKinds), load_average().c_str());
  MockMessagesApi api({.event_delay = 10ms, .answer_delay = 200ms});
  CliEnv env({.base_url = api.base_url(), .theme = opt.theme});
  if (!env.ready()) return false;
  env.write_work_settings();

  // Each key's turns: prompt marker and expected texts, in the order asked.
  struct Turn {
    std::size_t kind;
    std::string marker, prompt, expected;
    std::string result_marker;  // a tool call's: its result's marker
  };
  std::vector<std::vector<Turn>> turns(opt.keys);
  std::vector<std::pair<std::string, MockAnswer>> rules;
  for (int k = 1; k <= opt.keys; ++k)
    for (int r = 1; r <= opt.rounds; ++r) {
      const std::string tag = fmt::format("K{}R{}Q", k, r);
      const std::string done = fmt::format("Tool done {} {}.", k, r);
      for (std::size_t kind = 0; kind < std::size(kLoadKinds); ++kind) {
        Turn t{kind, {}, {}, {}, {}};
        const std::string name = kLoadKinds[kind].name;
        const char which = kLoadKinds[kind].streamed ? 'a' : 'b';
        if (name == "long answer") {
          t.marker = fmt::format("LONG{}{}", which, tag);
          t.prompt = t.marker + ": tell the long story.";
          t.expected = long_answer(k, r, which);
          rules.emplace_back(t.marker, MockAnswer::say_in_pieces(t.expected, 20, 10ms, 200ms));
        } else if (name == "line") {
          t.marker = "LINE" + tag;
          t.prompt = t.marker + ": say a line.";
          t.expected = fmt::format("A line {} {}.", k, r);
          rules.emplace_back(t.marker, MockAnswer::say(t.expected));
        } else if (name == "tool call") {
          t.marker = fmt::format("TOOL{}{}", which, tag);
          t.prompt = t.marker + ": what is the weather in Paris?";
          MockAnswer call = MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, done);
          call.lead = "Calling the tool.";
          t.expected = call.lead + "\n\n" + done;
          rules.emplace_back(t.marker, std::move(call));
        } else {
          // The result of the tool call asked just before.
          const Turn& called = turns[k - 1].back();
          t.marker = "RESULTOF-" + called.marker;
          t.expected = fmt::format("Result noted {} {}.", k, r);
          rules.emplace_back(t.marker, MockAnswer::say(t.expected));
        }
        turns[k - 1].push_back(std::move(t));
      }
    }
  register_latest_first(api, rules);
  if (!opt.save.empty()) fs::create_directories(opt.save);

  const std::string home_entry = "HOME=" + env.home().string();
  KillLeftWithEnv cleanup(home_entry);
  auto daemon = start_daemon(env, opt, "default settings, the client's tool");
  if (!daemon) return false;
  const auto start = Clock::now();
  MemorySampler sampler(daemon->pid(), env, opt.rss_every, start);
  std::mutex print_mu;
  std::vector<LoadResult> results;
  auto run_key = [&](int k) {
    const std::string key = "load-" + std::to_string(k);
    std::optional<Json> tool_body;  // the last tool call's request
    std::optional<CallResult> tool_reply;
    for (std::size_t t = 0; t < turns[k - 1].size(); ++t) {
      const Turn& turn = turns[k - 1][t];
      const LoadKind& kind = kLoadKinds[turn.kind];
      const int round = static_cast<int>(t / std::size(kLoadKinds)) + 1;
      LoadResult lr{turn.kind, {}, false, true};
      const std::string name = kind.name;
      if (name == "tool result") {
        std::optional<Json> body;
        if (tool_body && tool_reply) body = result_body(*tool_body, *tool_reply, turn.marker);
        if (body) {
          lr.result = ask(daemon->port(), *body, key, kind.streamed, turn.expected, false, opt);
        } else {
          lr.asked = false;
          lr.result.detail = "not asked: the tool call had no tool_use";
        }
      } else {
        const bool tool = name == "tool call";
        const Json body = ask_body(turn.prompt, tool);
        lr.result = ask(daemon->port(), body, key, kind.streamed, turn.expected, tool, opt);
        if (tool) {
          tool_body = body;
          tool_reply = lr.result;
        }
      }
      lr.cli_row = has_cli_row(lr.result.text);
      const char* mode = kind.streamed ? "streamed" : "whole";
      save_miss(opt, fmt::format("load-{}-{}-{}-{}", k, round, kind.name, mode), lr.result);
      std::lock_guard lk(print_mu);
      std::printf("[%7.1f s] %-7s r%-2d %-12s %-8s %-14s %6.0f ms%s%s%s\n",
                  ms_between(start, Clock::now()) / 1000, key.c_str(), round, kind.name, mode,
                  lr.asked ? outcome_name(lr.result.outcome) : "not asked", lr.result.ms,
                  lr.cli_row ? "  CLI ROW SENT" : "", lr.result.detail.empty() ? "" : "  ",
                  lr.result.detail.c_str());
      std::fflush(stdout);
      results.push_back(std::move(lr));
    }
  };
  std::vector<std::thread> workers;
  for (int k = 1; k <= opt.keys; ++k) workers.emplace_back(run_key, k);
  for (auto& w : workers) w.join();
  const double run_s = ms_between(start, Clock::now()) / 1000;
  sampler.stop();

  std::printf("\n%-12s %-8s %6s %6s %6s %6s %6s %8s  %8s %8s  (ms)\n", "turn", "mode", "calls",
              "exact", "failed", "WRONG", "unasked", "CLI rows", "median", "max");
  Tally sum;
  std::size_t total = 0, unasked = 0, rows = 0;
  // "long answer" and the other kinds asked twice a round show once per mode.
  std::map<std::pair<std::string, bool>, std::vector<const LoadResult*>> groups;
  std::vector<std::pair<std::string, bool>> order;
  for (const auto& kind : kLoadKinds)
    if (std::find(order.begin(), order.end(),
                  std::pair<std::string, bool>{kind.name, kind.streamed}) == order.end())
      order.emplace_back(kind.name, kind.streamed);
  for (const auto& r : results)
    groups[{kLoadKinds[r.kind].name, kLoadKinds[r.kind].streamed}].push_back(&r);
  for (const auto& k : order) {
    const auto& rs = groups[k];
    Tally t;
    std::size_t not_asked = 0, cli_rows = 0;
    for (const auto* r : rs) {
      if (r->asked) {
        t.add(r->result);
        sum.add(r->result);
      } else {
        ++not_asked;
      }
      if (r->cli_row) ++cli_rows;
    }
    total += rs.size();
    unasked += not_asked;
    rows += cli_rows;
    std::printf("%-12s %-8s %6zu %6zu %6zu %6zu %6zu %8zu  %8.0f %8.0f\n", k.first.c_str(),
                k.second ? "streamed" : "whole", rs.size(), t.exact, t.failed, t.wrong, not_asked,
                cli_rows, median(t.ms), t.max_ms());
  }
  std::printf(
      "load total %zu calls in %.1f s: %zu exact, %zu failed, %zu WRONG, %zu not asked; "
      "%zu with a line the CLI draws for a call; load average after %s\n",
      total, run_s, sum.exact, sum.failed, sum.wrong, unasked, rows, load_average().c_str());
  sampler.print(5);
  const bool clean = finish_daemon(*daemon, home_entry, "load", opt);
  return clean && sum.exact == total;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse(argc, argv);
  start_run(opt, opt.runner);
  bool ok = true;
  if (opt.cases) ok = run_cases(opt) && ok;
  if (opt.load) ok = run_load(opt) && ok;
  std::printf("\n%s\n", ok ? "every call exact, every daemon stopped clean"
                           : "NOT every call exact, or a daemon did not stop clean");
  return ok ? 0 : 1;
}
