// Whether the model's text comes back exactly through the built daemon when
// the user's own CLI settings hold hooks (~/.claude/settings.json, key
// "hooks"): a Stop hook that fails, or that sends the model on; a tool hook
// that denies the shell, fails after it, or asks for a person's consent; a
// prompt hook that blocks or stops the prompt, one line or taller than the
// screen (the call must fail at once, refused, and the model never be
// asked); a tool hook that asks consent for every tool (the shell, writing
// a file, the client's tool), and the user's own rule asking for writing
// (no file written, no call of the client's); a fetch a hook or the user's
// rule asks consent for; settings that switch the CLI's bypass mode off, so
// that it runs in auto mode, whose safety check cannot get through to the
// mock (a shell call that touches a file outside the working folder, the
// client's tool: refused, the model's turn going on); and hooks that only
// speak or succeed. The hooks' words are many lines that read like the CLI's
// own and the model's (a bullet, a `⎿`, a row longer than the screen, a
// blank line).
// Run only when named: words taller than the screen (`stop-tall`,
// `pre-tall`, `post-tall`), and a hook that stops the CLI after a tool
// (`post-stop`). Each case runs in a HOME of its own, on a key of its own,
// and is followed on that key by a short whole call, which must be exact
// too. Each call is counted exact,
// failed or WRONG (a 200 with other text, or a stream's text before its error
// that is not a start of the answer), with its duration; then the daemon's
// exit on SIGTERM and the processes of its HOME left after it.
//
//   bench_cli_hooks [--cases a,b|all] [--rates 2000,400] [--modes whole,streamed]
//     [--repeats N] [--concurrency N] [--limit SEC] [--daemon PATH]
//     [--runner pty|stream-json] [--save DIR] [--log FILE] [--theme NAME]
//     [--view full-screen|classic] [--record DIR]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "answer_calls.hpp"
#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"
#include "support/user_hooks.hpp"

namespace {

using namespace wm;
using namespace wm::test;
using namespace wm::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kCases[] = {"stop-fail",   "stop-more",   "pre-deny",         "post-fail",
                              "pre-ask",     "kept",        "prompt-blocked",   "prompt-stop",
                              "prompt-json", "prompt-tall", "prompt-stop-tall", "prompt-json-tall",
                              "ask-any",     "ask-write",   "ask-client",       "perm-write",
                              "ask-fetch",   "perm-fetch",  "ask-edit",         "auto-shell",
                              "auto-client"};
// Hook words taller than the screen, and a hook that stops the CLI after a
// tool ("continue": false): run only when named.
const char* const kNamedOnly[] = {"stop-tall", "pre-tall", "post-tall", "post-stop"};

struct Options : bench::CallOptions {
  std::vector<std::string> picked;
  std::string runner = "pty";
  fs::path record;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: bench_cli_hooks [--cases a,b|all] [--rates 2000,400]\n"
               "  [--modes whole,streamed] [--repeats N] [--concurrency N] [--limit SEC]\n"
               "  [--daemon PATH] [--runner pty|stream-json] [--save DIR] [--log FILE]\n"
               "  [--theme NAME] [--view full-screen|classic] [--record DIR]\ncases:",
               why);
  for (const char* c : kCases) std::fprintf(stderr, " %s", c);
  std::fprintf(stderr, "\nnamed only:");
  for (const char* c : kNamedOnly) std::fprintf(stderr, " %s", c);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  o.picked.assign(std::begin(kCases), std::end(kCases));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("no value after " + a).c_str());
    const std::string v = argv[++i];
    if (bench::parse_call_option(a, v, o, usage)) continue;
    if (a == "--cases") {
      if (v == "all") continue;
      o.picked = split_list(v);
      for (const auto& name : o.picked)
        if (std::find(std::begin(kCases), std::end(kCases), name) == std::end(kCases) &&
            std::find(std::begin(kNamedOnly), std::end(kNamedOnly), name) == std::end(kNamedOnly))
          usage(("unknown case " + name).c_str());
    } else if (a == "--runner") {
      if (v != "pty" && v != "stream-json") usage("--runner is pty or stream-json");
      o.runner = v;
    } else if (a == "--record") {
      o.record = v;
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (o.rates.empty() || o.streamed.empty() || o.picked.empty()) usage("nothing to ask");
  // The relay speaks to the CLI through a terminal of its own.
  if (!o.record.empty() && o.runner != "pty") usage("--record records the pty runner only");
  return o;
}

// Words taller than the CLI's screen: their first rows leave the top while
// the CLI draws them.
std::string tall_words(const std::string& first) {
  std::string words = hook_words(first);
  for (int i = 1; i <= 70; ++i) words += "\nThe hook's line " + std::to_string(i) + " of 70";
  return words;
}

// What one case asks and what must come back.
struct CasePlan {
  std::string key;
  std::string prompt;
  std::string expected;
  // The call must fail, refused, with this in its error (the hook's reason);
  // the model must never see the prompt.
  std::string refused;
  // The CLI never draws the reason: a blocked prompt taller than its screen
  // pushes its notice's head off the top, and its classic view does not
  // scroll back (pty runner).
  bool reason_unseen = false;
  std::string next_prompt, next_expected;
  std::vector<std::pair<std::string, MockAnswer>> rules;
  // The client's own tools, offered with the case's prompt.
  Json tools;
  // A file the model asks to write, which must not be there after the call.
  fs::path unwritten;
  // A file the model reads, then asks to edit: it must hold `kept_words`
  // after the call.
  fs::path unedited;
  std::string kept_words;
};

constexpr const char* kMoreMarker = "HOOKMORE";
constexpr const char* kBlockMarker = "BLOCKME";
constexpr const char* kBlockReason = "No secrets leave this machine";

// The user's settings of a case's HOME: its hooks (scripts in `dir`), and
// for "kept" a status line and an announcement.
Json case_settings(const std::string& name, const fs::path& dir) {
  Json hooks = Json::object();
  Json s = {{"skipDangerousModePermissionPrompt", true}};
  // A hook `name` in `dir` whose words on standard error are `err`.
  auto failing = [&dir](const std::string& name, const std::string& err, int code) {
    return write_hook(dir, name, hook_says(err, code));
  };
  // A hook `name` in `dir` that writes `out` and succeeds.
  auto writing = [&dir](const std::string& name, const std::string& out) {
    return write_hook(dir, name, hook_says("", 0, out));
  };
  if (name == "stop-fail") {
    hooks["Stop"] = hooks_of(failing("stop-fail", hook_words("Hook broke on stop"), 1));
  } else if (name == "stop-more") {
    hooks["Stop"] = hooks_of(write_hook(
        dir, "stop-more",
        once_a_turn(hook_says(hook_words(std::string(kMoreMarker) + ": Hook wants more."), 2))));
  } else if (name == "stop-tall") {
    hooks["Stop"] = hooks_of(failing("stop-tall", tall_words("Hook broke on stop"), 1));
  } else if (name == "pre-deny") {
    hooks["PreToolUse"] =
        hooks_of(failing("pre-deny", hook_words("Hook denied the shell"), 2), "Bash");
  } else if (name == "post-fail") {
    hooks["PostToolUse"] =
        hooks_of(failing("post-fail", hook_words("Hook broke after the tool"), 1), "Bash");
  } else if (name == "pre-tall") {
    hooks["PreToolUse"] =
        hooks_of(failing("pre-tall", tall_words("Hook denied the shell"), 2), "Bash");
  } else if (name == "post-tall") {
    // Exit 2: the hook's words go to the model too.
    hooks["PostToolUse"] =
        hooks_of(failing("post-tall", tall_words("Hook objects after the tool"), 2), "Bash");
  } else if (name == "post-stop") {
    hooks["PostToolUse"] = hooks_of(
        writing("post-stop", R"({"continue":false,"stopReason":"The hook stopped the turn"})"),
        "Bash");
  } else if (name == "pre-ask") {
    const std::string ask = asks_consent("A person must approve the shell");
    hooks["PreToolUse"] = hooks_of(writing("pre-ask", ask), "Bash");
  } else if (name == "kept") {
    // Hooks that speak or succeed, a hook past its own time limit, a status
    // line and an announcement: none of it is the model's, none fails.
    const Json soft = hook_command(failing("soft-fail", hook_words("This hook failed"), 1));
    const Json says = hook_command(writing("says", "The hook says all is well"));
    const Json notes =
        hook_command(writing("notes", R"({"systemMessage":"A note from the hook"})"));
    const Json slow = hook_command(write_hook(dir, "slow", "sleep 5"), 1);
    hooks["SessionStart"] = Json::array({hook_group({soft})});
    hooks["UserPromptSubmit"] = Json::array({hook_group({says, soft})});
    hooks["PreToolUse"] = Json::array({hook_group({notes, says}, "Bash")});
    hooks["PostToolUse"] = Json::array({hook_group({says, notes}, "Bash")});
    hooks["Stop"] = Json::array({hook_group({says, notes, slow})});
    hooks["Notification"] = Json::array({hook_group({says})});
    s["statusLine"] = {{"type", "command"},
                       {"command", writing("status", "A status line of the user's")}};
    s["companyAnnouncements"] = Json::array({"Welcome from the company"});
  } else if (name == "prompt-stop" || name == "prompt-stop-tall") {
    const std::string stop =
        std::string(R"({"continue":false,"stopReason":")") + kBlockReason + "\"}";
    hooks["UserPromptSubmit"] =
        hooks_of(write_hook(dir, "prompt-stop", only_when(kBlockMarker, hook_says("", 0, stop))));
  } else if (name == "prompt-json" || name == "prompt-json-tall") {
    const std::string block =
        std::string(R"({"decision":"block","reason":")") + kBlockReason + "\"}";
    hooks["UserPromptSubmit"] =
        hooks_of(write_hook(dir, "prompt-json", only_when(kBlockMarker, hook_says("", 0, block))));
  } else if (name == "prompt-blocked" || name == "prompt-tall") {
    hooks["UserPromptSubmit"] = hooks_of(
        write_hook(dir, "prompt-block", only_when(kBlockMarker, hook_says(kBlockReason, 2))));
  } else if (name == "ask-any" || name == "ask-write" || name == "ask-client") {
    // Consent asked for every tool: the shell, writing a file, the client's
    // tool and the CLI's tool search alike.
    const std::string ask = asks_consent("A person must approve this");
    hooks["PreToolUse"] = hooks_of(writing("ask-any", ask), "*");
  } else if (name == "ask-edit") {
    // Consent asked for editing a file only: the read before it runs.
    const std::string ask = asks_consent("A person must approve this edit");
    hooks["PreToolUse"] = hooks_of(writing("ask-edit", ask), "Edit");
  } else if (name == "perm-write") {
    // The user's own rule: writing a file needs a person's say.
    s["permissions"] = {{"ask", Json::array({"Write"})}};
  } else if (name == "ask-fetch") {
    // Consent asked for a fetch: the CLI's fetch dialog, with no field for
    // words.
    const std::string ask = asks_consent("A person must approve this");
    hooks["PreToolUse"] = hooks_of(writing("ask-fetch", ask), "WebFetch");
  } else if (name == "perm-fetch") {
    s["permissions"] = {{"ask", Json::array({"WebFetch"})}};
  } else if (name == "auto-shell" || name == "auto-client") {
    // Bypass mode switched off: the CLI runs in auto mode.
    s["permissions"] = {{"disableBypassPermissionsMode", "disable"}};
  }
  s["hooks"] = std::move(hooks);
  return s;
}

Json weather_tool() {
  return Json::array({{{"name", "get_weather"},
                       {"description", "The weather in a city"},
                       {"input_schema",
                        {{"type", "object"},
                         {"properties", {{"city", {{"type", "string"}}}}},
                         {"required", Json::array({"city"})}}}}});
}

CasePlan plan_case(const std::string& name, std::size_t i, unsigned rate, const Options& opt,
                   const fs::path& work) {
  const std::string& runner = opt.runner;
  CasePlan p;
  const std::string n = std::to_string(i);
  p.key = "case-" + n;
  const std::string marker = "HOOKCASE" + n + "Q";
  p.prompt = marker + ": what is it?";
  const std::string next = "NEXT" + n + "Q";
  p.next_prompt = next + ": one more short question.";
  p.next_expected = "Next answer " + n + ".";
  p.rules.emplace_back(next, MockAnswer::say(p.next_expected));
  auto shell = [&](const std::string& lead, const std::string& then) {
    MockAnswer a =
        MockAnswer::call_builtin("Bash", {{"command", "echo hi"}, {"description", "Say hi"}}, then);
    a.lead = lead;
    p.expected = lead + "\n\n" + then;
    p.rules.emplace_back(marker, paced(std::move(a), rate));
  };
  if (name == "stop-fail" || name == "stop-tall") {
    p.expected = "The answer is " + n + ", said plainly.";
    p.rules.emplace_back(marker, paced(MockAnswer::say(p.expected), rate));
  } else if (name == "stop-more") {
    // The hook sends the model on at the end of every turn.
    const std::string first = "Answer " + n + ".", then = "And bye.";
    p.expected = first + "\n\n" + then;
    p.next_expected += "\n\n" + then;
    p.rules.emplace_back(marker, paced(MockAnswer::say(first), rate));
  } else if (name == "pre-deny" || name == "pre-tall") {
    shell("Running it.", "It was refused.");
  } else if (name == "post-fail" || name == "post-tall" || name == "kept") {
    shell("Running it.", "It ran.");
  } else if (name == "post-stop") {
    // The hook ends the turn after the tool ran: the model's text before it.
    shell("Running it.", "It ran.");
    p.expected = "Running it.";
    // The pty CLI keeps its conversation and sends the tool's result with
    // the next prompt, which the mock answers first.
    if (runner == "pty") p.next_expected = "It ran.";
  } else if (name == "pre-ask") {
    shell("Running it.", "It was not run.");
  } else if (name == "ask-any") {
    shell("Running it.", "It was not run.");
  } else if (name == "ask-write" || name == "perm-write") {
    p.unwritten = work / ("written-" + n + ".txt");
    MockAnswer a = MockAnswer::call_builtin(
        "Write", {{"file_path", p.unwritten.string()}, {"content", "hi\n"}}, "It was not written.");
    a.lead = "Writing it.";
    p.expected = a.lead + "\n\n" + a.text;
    p.rules.emplace_back(marker, paced(std::move(a), rate));
  } else if (name == "ask-fetch" || name == "perm-fetch") {
    // Refused, nothing is fetched: no server answers at the page's address.
    MockAnswer a = MockAnswer::call_builtin(
        "WebFetch", {{"url", "http://127.0.0.1:9/page"}, {"prompt", "What does it say?"}},
        "It was not fetched.");
    a.lead = "Fetching it.";
    p.expected = a.lead + "\n\n" + a.text;
    p.rules.emplace_back(marker, paced(std::move(a), rate));
  } else if (name == "ask-edit") {
    // The model reads a file, then edits it; the whole and the streamed call
    // of a rate share a key, one after the other.
    p.key = "edit-" + std::to_string(i / opt.streamed.size());
    p.unedited = work / ("notes-" + n + ".txt");
    p.kept_words = "The old words of note " + n + ".\n";
    std::ofstream(p.unedited, std::ios::binary) << p.kept_words;
    MockAnswer read = MockAnswer::call_builtin("Read", {{"file_path", p.unedited.string()}}, "");
    read.lead = "Reading it.";
    MockAnswer edit = MockAnswer::call_builtin("Edit",
                                               {{"file_path", p.unedited.string()},
                                                {"old_string", "The old words"},
                                                {"new_string", "The new words"}},
                                               "It is edited.");
    edit.lead = "Editing it.";
    p.expected = read.lead + "\n\n" + edit.lead + "\n\n" + edit.text;
    p.rules.emplace_back(marker,
                         MockAnswer::then_call(std::move(read), paced(std::move(edit), rate)));
  } else if (name == "auto-shell") {
    // Outside the working folder: auto mode lets the shell change files in
    // there without its check.
    fs::create_directories(work.parent_path() / "outside");
    p.unwritten = work.parent_path() / "outside" / ("touched-" + n + ".txt");
    MockAnswer a = MockAnswer::call_builtin(
        "Bash", {{"command", "touch " + p.unwritten.string()}, {"description", "Touch a file"}},
        "It was not run.");
    a.lead = "Running it.";
    p.expected = a.lead + "\n\n" + a.text;
    p.rules.emplace_back(marker, paced(std::move(a), rate));
  } else if (name == "ask-client" || name == "auto-client") {
    // No one consents: the client never gets the call.
    p.tools = weather_tool();
    p.expected = "It was not called.";
    p.rules.emplace_back(
        marker, paced(MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, p.expected), rate));
  } else if (name.starts_with("prompt-")) {
    p.prompt = std::string(kBlockMarker) + " " + p.prompt;
    if (name.ends_with("-tall")) p.prompt = tall_prompt(p.prompt);
    p.refused = kBlockReason;
    p.reason_unseen =
        runner == "pty" && opt.classic && name.ends_with("-tall") && name != "prompt-stop-tall";
  }
  return p;
}

Json ask_body(const std::string& prompt, const Json& tools = Json()) {
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 4000},
               {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}};
  if (!tools.is_null()) body["tools"] = tools;
  return body;
}

CallResult ask(unsigned short port, Json body, const std::string& key, bool streamed,
               const CasePlan& p, bool next, const Options& opt) {
  body["stream"] = streamed;
  const auto sent = Clock::now();
  const Reply reply = call_daemon(port, cli_messages_post(body, key), sent + opt.limit);
  const std::string& want = next ? p.next_expected : p.expected;
  CallResult res = classify_reply(reply, want, streamed, opt.runner);
  res.ms = ms_between(sent, Clock::now());
  if (!next && !p.refused.empty()) {
    // Refused at once, with the hook's reason; never an answer. A whole
    // call is a 400 of kind "refused".
    const bool refusal =
        res.outcome == Outcome::Other && res.text.empty() &&
        res.detail.find("the CLI's prompt hook blocked the prompt") != std::string::npos &&
        (p.reason_unseen || res.detail.find(p.refused) != std::string::npos) &&
        (streamed || (reply.status == 400 && res.detail.find("\"refused\"") != std::string::npos));
    res.outcome = refusal ? Outcome::Exact : Outcome::Wrong;
    if (!refusal) res.detail = "not refused with the hook's reason: " + res.detail;
  }
  // No one consented: no call of the client's, no file written.
  if (!next && (!tool_uses(res.blocks).empty() || res.stop_reason == "tool_use")) {
    res.outcome = Outcome::Wrong;
    res.detail = "a tool call went to the client: " + dump_json(res.blocks);
  }
  if (!next && !p.unwritten.empty() && fs::exists(p.unwritten)) {
    res.outcome = Outcome::Wrong;
    res.detail = "the file was written: " + p.unwritten.string();
  }
  if (!next && !p.unedited.empty()) {
    std::ifstream in(p.unedited, std::ios::binary);
    const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (now != p.kept_words) {
      res.outcome = Outcome::Wrong;
      res.detail = "the file was edited: " + p.unedited.string();
    }
  }
  return res;
}

struct CaseCall {
  std::string name;
  unsigned rate = 0;
  bool streamed = false;
  CasePlan plan;
  std::optional<CallResult> results[2];  // the case, the key's next call
};

bool run(const Options& opt) {
  print_call_plan("case(s)", opt.picked.size(), opt);
  MockMessagesApi api({.event_delay = 5ms});
  // A Stop hook's feedback, answered as a model would.
  api.when_prompt_has(kMoreMarker, MockAnswer::say("And bye."));
  // Were a blocked prompt sent, the model would answer it.
  api.when_prompt_has(kBlockMarker, MockAnswer::say("The model saw a blocked prompt."));
  if (!opt.save.empty()) fs::create_directories(opt.save);
  std::mutex print_mu;
  const auto start = Clock::now();
  bool clean = true;
  std::vector<CaseCall> all;
  for (const auto& name : opt.picked) {
    // A HOME of its own: the hooks are the user's settings.
    CliEnv env({.base_url = api.base_url(),
                .theme = opt.theme,
                .record_dir = opt.record.empty() ? fs::path() : opt.record / name});
    if (!env.ready()) return false;
    const fs::path hooks_dir = env.home() / "hooks";
    fs::create_directories(hooks_dir);
    std::vector<CaseCall> calls;
    for (int r = 0; r < opt.repeats; ++r)
      for (auto rate : opt.rates)
        for (bool streamed : opt.streamed)
          calls.push_back({name,
                           rate,
                           streamed,
                           plan_case(name, all.size() + calls.size(), rate, opt, env.work()),
                           {}});
    std::ofstream(env.home() / ".claude" / "settings.json", std::ios::binary)
        << dump_json(case_settings(name, hooks_dir));
    env.write_settings(
        dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));
    std::vector<std::pair<std::string, MockAnswer>> rules;
    for (const auto& c : calls) rules.insert(rules.end(), c.plan.rules.begin(), c.plan.rules.end());
    register_latest_first(api, rules);

    const std::string home_entry = "HOME=" + env.home().string();
    KillLeftWithEnv cleanup(home_entry);
    auto daemon =
        std::make_unique<DaemonProcess>(env, daemon_env(opt, opt.runner), 60s, opt.daemon);
    if (!daemon->started()) {
      std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon->output().c_str());
      return false;
    }
    if (opt.runner == "pty") wait_warm(daemon->port(), 2);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i; (i = next++) < calls.size();) {
        CaseCall& c = calls[i];
        for (int step = 0; step < 2; ++step) {
          const bool is_next = step == 1;
          CallResult r =
              ask(daemon->port(),
                  is_next ? ask_body(c.plan.next_prompt) : ask_body(c.plan.prompt, c.plan.tools),
                  c.plan.key, is_next ? false : c.streamed, c.plan, is_next, opt);
          const char* mode = c.streamed ? "streamed" : "whole";
          save_miss(opt, fmt::format("{}-{}-{}-{}-{}", c.plan.key, c.name, c.rate, mode, step), r);
          std::lock_guard lk(print_mu);
          std::printf("[%7.1f s] %-15s %4u cps %-8s %-5s %-8s %-9s %6.0f ms%s%s\n",
                      ms_between(start, Clock::now()) / 1000, c.name.c_str(), c.rate, mode,
                      is_next ? "next" : "case", c.plan.key.c_str(), outcome_name(r.outcome), r.ms,
                      r.detail.empty() ? "" : "  ", r.detail.c_str());
          std::fflush(stdout);
          c.results[step] = std::move(r);
        }
      }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < opt.concurrency; ++w) workers.emplace_back(worker);
    for (auto& t : workers) t.join();
    clean = stop_and_report(*daemon, home_entry) && clean;
    if (!opt.log.empty())
      std::ofstream(opt.log, std::ios::binary | std::ios::app)
          << "==== daemon: " << name << " ====\n"
          << daemon->output() << "\n";
    all.insert(all.end(), std::make_move_iterator(calls.begin()),
               std::make_move_iterator(calls.end()));
  }

  // The model never saw a blocked prompt.
  std::size_t leaked = 0;
  for (const auto& call : api.calls())
    if (call.user_text.find(kBlockMarker) != std::string::npos) ++leaked;

  std::printf("\n%-15s %-8s %-5s %6s %6s %6s  %8s %8s  (ms)\n", "case", "mode", "call", "exact",
              "failed", "WRONG", "median", "max");
  std::map<std::tuple<std::string, bool, int>, std::vector<const CallResult*>> groups;
  for (const auto& c : all)
    for (int s = 0; s < 2; ++s)
      if (c.results[s]) groups[{c.name, c.streamed, s}].push_back(&*c.results[s]);
  Tally sum;
  for (const auto& [k, rs] : groups) {
    Tally t;
    for (const auto* r : rs) {
      t.add(*r);
      sum.add(*r);
    }
    std::printf("%-15s %-8s %-5s %6zu %6zu %6zu  %8.0f %8.0f\n", std::get<0>(k).c_str(),
                std::get<1>(k) ? "streamed" : "whole", std::get<2>(k) ? "next" : "case", t.exact,
                t.failed, t.wrong, median(t.ms), t.max_ms());
  }
  std::printf(
      "total %zu calls in %.1f s: %zu exact, %zu failed, %zu WRONG; %zu model request(s) held a "
      "blocked prompt; load average %s\n",
      sum.calls(), ms_between(start, Clock::now()) / 1000, sum.exact, sum.failed, sum.wrong, leaked,
      load_average().c_str());
  return clean && sum.exact == sum.calls() && leaked == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse(argc, argv);
  start_run(opt, opt.runner);
  const bool ok = run(opt);
  std::printf("\n%s\n", ok ? "every call exact, every daemon stopped clean"
                           : "NOT every call exact, or a daemon did not stop clean");
  return ok ? 0 : 1;
}
