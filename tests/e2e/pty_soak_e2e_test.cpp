// Many mixed turns through the daemon and the real CLI in a pseudo-terminal:
// every answer must come back exactly. WM_SOAK_TURNS sets the number of turns
// per key (40 by default), WM_SOAK_KEYS the number of keys served at once (1
// by default); the figures per kind of turn are printed at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Model names sent upstream; turns that check the model match only a family substring such as
// "opus" against what the mock received, not these full names.
constexpr const char* kSonnet = "claude-sonnet-4-5";
constexpr const char* kOpus = "claude-opus-4-1";

// Unset or empty gives the fallback; otherwise strtol is clamped to at least 1, so "0", "-5" and
// "abc" (which strtol reads as 0) all give 1.
unsigned soak_setting(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<unsigned>(std::max(1L, std::strtol(v, nullptr, 10)));
}

// Status 0 means the connection or send failed, or a streamed reply did not begin with a 200
// status line; body stays null for streamed calls and for bodies that are not JSON.
struct Reply {
  unsigned status = 0;
  Json body;         // whole calls
  std::string text;  // streamed calls: the text deltas joined
  std::string raw;
};

// Streaming is chosen by whether the body has a "stream" key at all, not by its value; raw keeps
// the whole response (streamed) or the body text (whole) for failure reports.
Reply call(unsigned short port, const std::string& key, Json body) {
  const bool stream = body.contains("stream");
  const RawRequest req = cli_messages_post(body, key);
  Reply r;
  RawConnection c(port, 180s);
  if (!c.connected() || !c.send(req.to_text(port))) return r;
  if (stream) {
    r.raw = c.read_to_close();
    r.status = r.raw.starts_with("HTTP/1.1 200") ? 200 : 0;
    // Walks each "data: " payload up to its newline, skipping the 6-character prefix; if no
    // newline follows, npos makes substr take the rest.
    for (std::size_t at = r.raw.find("data: "); at != std::string::npos;
         at = r.raw.find("data: ", at + 6)) {
      auto end = r.raw.find('\n', at);
      auto ev = parse_json(r.raw.substr(at + 6, end - at - 6));
      if (ev && (*ev)["type"] == "content_block_delta" && (*ev)["delta"]["type"] == "text_delta")
        r.text += (*ev)["delta"]["text"].get<std::string>();
      // An error event inside a stream that began with 200 turns the status to 500, so the turn
      // still fails.
      if (ev && (*ev)["type"] == "error") r.status = 500;
    }
    return r;
  }
  // Whole calls: status and body come from the parsed response, and the body is kept as JSON only
  // if it parses.
  auto res = c.read_response();
  if (!res) return r;
  r.status = res->status;
  r.raw = res->body;
  if (auto j = parse_json(res->body)) r.body = std::move(*j);
  return r;
}

Json user_turn(const std::string& text) {
  return {{"role", "user"}, {"content", text}};
}

// There is no "stream" key, so call() reads the reply whole unless the caller adds one.
Json request(const std::string& model, Json messages) {
  return {{"model", model}, {"max_tokens", 400}, {"messages", std::move(messages)}};
}

// Space-separated words, long enough for the CLI to wrap the answer.
std::string long_answer(const std::string& n) {
  // 70 words joined by single spaces and ended with a period; n = "3" gives "word3x0 word3x1 …
  // word3x69.".
  std::string out;
  for (int i = 0; i < 70; ++i) {
    if (i > 0) out += ' ';
    out += "word" + n + "x" + std::to_string(i);
  }
  return out + ".";
}

// What the mock saw for the turn whose prompt holds `marker`.
std::optional<MessagesCall> call_with(const MockMessagesApi& api, const std::string& marker) {
  // The last matching call wins, so if several requests carry the marker, the latest one is
  // returned; nullopt if none does.
  std::optional<MessagesCall> found;
  for (auto& c : api.calls())
    if (c.user_text.find(marker) != std::string::npos) found = c;
  return found;
}

// Sorts a copy and takes the element at size/2, so for an even count it is the upper middle (4
// values give index 2), not an average; empty gives 0.
double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What went wrong in one turn; empty when nothing did. Turns of several keys
// run at once, so each collects its own.
struct Faults {
  // One line per failed check accumulates here, and any records that at least one check failed; eq
  // needs both values comparable with == and printable with <<.
  std::ostringstream out;
  bool any = false;
  template <class A, class B>
  void eq(const A& got, const B& want, const std::string& what) {
    if (got == want) return;
    any = true;
    out << what << ": got " << got << ", want " << want << "\n";
  }
  void check(bool ok, const std::string& what) {
    if (ok) return;
    any = true;
    out << what << "\n";
  }
};

// One key's turns, in the order of the kinds; `tag` keeps its markers apart
// from the other keys'.
struct KeyRun {
  // tag is empty for a single key; with several keys "K<i>T" prefixes each turn number so markers
  // stay unique in the shared mock; last_tool_id carries the id from a "tool call" turn to the
  // "tool result" turn after it.
  std::string key;
  std::string tag;
  std::string last_tool_id;
};

TEST(PtySoakThroughRealCli, MixedTurnsOnOneKeyAreAnsweredExactly) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api({.event_delay = 10ms, .answer_delay = 200ms});
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  // The daemon runs with the pty runner and must report started before any turn; its output is
  // appended to the failures when any turn fails.
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const unsigned short port = daemon.port();
  const Json tools = Json::parse(kWeatherToolsJson);

  // A text turn whose request must reach the mock under `family`.
  auto answered_by_family = [&](KeyRun& k, const std::string& prompt, const std::string& answer,
                                const std::string& model, const std::string& family, Faults& f) {
    // The marker is the prompt after its first space: "Switch OPUS3Q" gives "OPUS3Q"; it is
    // registered before the call so the mock already knows the answer.
    const std::string marker = prompt.substr(prompt.find(' ') + 1);
    api.when_prompt_has(marker, MockAnswer::say(answer));
    auto r = call(port, k.key, request(model, Json::array({user_turn(prompt)})));
    f.eq(r.status, 200u, "status");
    f.eq(reply_text(r.body), answer, "text");
    auto seen = call_with(api, marker);
    f.check(seen.has_value(), "the mock saw no call");
    if (seen) f.check(seen->model.find(family) != std::string::npos, "model " + seen->model);
    // Dumps the raw reply if any check in this Faults failed, including earlier ones.
    if (f.any) f.out << r.raw << "\n";
  };

  // One kind of turn: runs turn `n` of a key and says what went wrong.
  using Turn = std::function<void(KeyRun&, const std::string& n, Faults&)>;
  // Turn n runs kinds[(n - 1) % 8], so 40 turns run each kind 5 times in this order; "tool result"
  // relies on the "tool call" before it, and the good turn follows the upstream 400.
  const std::vector<std::pair<std::string, Turn>> kinds = {
      {"short, streamed",
       [&](KeyRun& k, const std::string& n, Faults& f) {
         // The trailing Q ends the marker so "SHORT1Q" is not found inside "SHORT12Q", as "SHORT1"
         // would be inside "SHORT12".
         const std::string marker = "SHORT" + n + "Q";
         api.when_prompt_has(marker, MockAnswer::say("Short answer " + n + "."));
         Json body = request(kSonnet, Json::array({user_turn("Say " + marker)}));
         // With the key present, call() reads the event stream and joins its text deltas.
         body["stream"] = true;
         auto r = call(port, k.key, body);
         f.eq(r.status, 200u, "status");
         f.eq(r.text, "Short answer " + n + ".", "streamed text");
         if (f.any) f.out << r.raw << "\n";
       }},
      {"long, wrapped",
       [&](KeyRun& k, const std::string& n, Faults& f) {
         const std::string marker = "LONG" + n + "Q";
         const std::string answer = long_answer(n);
         api.when_prompt_has(marker, MockAnswer::say(answer));
         auto r = call(port, k.key, request(kSonnet, Json::array({user_turn("Tell " + marker)})));
         f.eq(r.status, 200u, "status");
         f.eq(reply_text(r.body), answer, "text");
         if (f.any) f.out << r.raw << "\n";
       }},
      {"unicode and emoji",
       [&](KeyRun& k, const std::string& n, Faults& f) {
         const std::string marker = "UNI" + n + "Q";
         const std::string answer = "Grüße, naïve café — ✓ 😀 ж 你好 " + n + ".";
         api.when_prompt_has(marker, MockAnswer::say(answer));
         auto r = call(port, k.key, request(kSonnet, Json::array({user_turn("Greet " + marker)})));
         f.eq(r.status, 200u, "status");
         f.eq(reply_text(r.body), answer, "text");
         if (f.any) f.out << r.raw << "\n";
       }},
      {"tool call",
       [&](KeyRun& k, const std::string& n, Faults& f) {
         const std::string marker = "WEATHER" + n + "Q";
         const std::string city = "Paris" + n;
         api.when_prompt_has(marker, MockAnswer::call_tool("get_weather", {{"city", city}},
                                                           "Checking " + city + "."));
         Json body = request(kSonnet, Json::array({user_turn("Weather? " + marker)}));
         body["tools"] = tools;
         auto r = call(port, k.key, body);
         f.eq(r.status, 200u, "status");
         f.eq(r.body["stop_reason"], Json("tool_use"), "stop_reason");
         // Cleared first, so a reply with no tool_use block leaves it empty and the next "tool
         // result" turn falls back to "toolu_none".
         k.last_tool_id.clear();
         for (const auto& block : r.body["content"]) {
           if (block["type"] != "tool_use") continue;
           f.eq(block["name"], Json("get_weather"), "tool name");
           f.eq(block["input"], Json({{"city", city}}), "tool input");
           k.last_tool_id = block["id"].get<std::string>();
         }
         f.check(!k.last_tool_id.empty(), "no tool_use block");
         if (f.any) f.out << r.raw << "\n";
       }},
      {"tool result",
       [&](KeyRun& k, const std::string& n, Faults& f) {
         const std::string marker = "SUNNY" + n + "Q";
         const std::string answer = "It is sunny, noted " + n + ".";
         api.when_prompt_has(marker, MockAnswer::say(answer));
         const std::string id = k.last_tool_id.empty() ? "toolu_none" : k.last_tool_id;
         // Replays a tool_use and its tool_result under one id; the turn's marker appears only in
         // the tool result's content.
         Json messages = Json::array(
             {user_turn("Weather?"),
              {{"role", "assistant"},
               {"content", Json::array({{{"type", "tool_use"},
                                         {"id", id},
                                         {"name", "get_weather"},
                                         {"input", {{"city", "Paris"}}}}})}},
              {{"role", "user"},
               {"content", Json::array({{{"type", "tool_result"},
                                         {"tool_use_id", id},
                                         {"content", "Sunny, 24 degrees. " + marker}}})}}});
         Json body = request(kSonnet, messages);
         body["tools"] = tools;
         auto r = call(port, k.key, body);
         f.eq(r.status, 200u, "status");
         f.eq(reply_text(r.body), answer, "text");
         if (f.any) f.out << r.raw << "\n";
       }},
      {"model switch",
       [&](KeyRun& k, const std::string& n, Faults& f) {
         answered_by_family(k, "Switch OPUS" + n + "Q", "Opus here " + n + ".", kOpus, "opus", f);
       }},
      {"upstream 400",
       [&](KeyRun& k, const std::string& n, Faults& f) {
         const std::string marker = "FAIL" + n + "Q";
         api.when_prompt_has(marker, MockAnswer::fail(400, "mock: " + marker));
         auto r = call(port, k.key, request(kSonnet, Json::array({user_turn("Fail " + marker)})));
         // Only checks for a non-200 status and the upstream message in the raw text; the exact
         // status is not fixed.
         f.check(r.status != 200u, "status 200 for a failed upstream");
         f.check(r.raw.find("mock: " + marker) != std::string::npos, "the upstream's message");
         if (f.any) f.out << r.raw << "\n";
       }},
      {"good turn after the failure",
       [&](KeyRun& k, const std::string& n, Faults& f) {
         answered_by_family(k, "Again AGAIN" + n + "Q", "Back again " + n + ".", kSonnet, "sonnet",
                            f);
       }},
  };

  const unsigned turns = soak_setting("WM_SOAK_TURNS", 40);
  const unsigned keys = soak_setting("WM_SOAK_KEYS", 1);
  std::mutex results_mutex;
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, unsigned> failures;
  unsigned failed_turns = 0;
  std::vector<std::string> reports;
  // Each key runs its turns in order on its own thread; key names are "soak-key-<i>".
  auto run_key = [&](unsigned key_index) {
    KeyRun k{"soak-key-" + std::to_string(key_index),
             keys > 1 ? "K" + std::to_string(key_index) + "T" : std::string(),
             {}};
    for (unsigned n = 1; n <= turns; ++n) {
      const auto& [name, turn] = kinds[(n - 1) % kinds.size()];
      Faults f;
      const auto start = SteadyClock::now();
      // With several keys, key 2's turn 5 passes "K2T5", so the markers become, for example,
      // "SHORTK2T5Q".
      turn(k, k.tag + std::to_string(n), f);
      // The time covers the whole turn, including the mock's event and answer delays.
      const double ms =
          std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      std::string seen;
      if (f.any) {
        // Takes the mock's last three calls for the report; with several keys, these may belong to
        // other keys' turns.
        const auto calls = api.calls();
        for (std::size_t i = calls.size() > 3 ? calls.size() - 3 : 0; i < calls.size(); ++i)
          seen += "  [" + calls[i].model + "] " + calls[i].user_text + " -> " + calls[i].answered +
                  " " + calls[i].answer_text + "\n";
      }
      // Guards the shared maps, counters and reports; it is taken only after the turn, so turns of
      // different keys overlap.
      std::lock_guard lock(results_mutex);
      times[name].push_back(ms);
      if (f.any) {
        ++failures[name];
        ++failed_turns;
        reports.push_back(k.key + " turn " + std::to_string(n) + " (" + name + ") failed:\n" +
                          f.out.str() + "the mock's last calls:\n" + seen);
      }
    }
  };
  const auto soak_start = SteadyClock::now();
  std::vector<std::thread> runs;
  // All threads share one daemon and one mock.
  for (unsigned i = 1; i <= keys; ++i) runs.emplace_back(run_key, i);
  for (auto& t : runs) t.join();
  const double total_s = std::chrono::duration<double>(SteadyClock::now() - soak_start).count();
  // Failures are reported from the main thread, after every key's thread has joined.
  for (const auto& report : reports) ADD_FAILURE() << report;
  if (!reports.empty()) ADD_FAILURE() << daemon.output();
  std::cout << "soak: " << keys << " key(s) x " << turns << " turns, " << failed_turns
            << " failed, " << total_s << " s\n";
  // Prints in the order of the kinds; times[name] and failures[name] create empty entries for
  // kinds never run (fewer than 8 turns), which print 0 turns and median 0.
  for (const auto& [name, _] : kinds) {
    std::cout << "  " << name << ": " << times[name].size() << " turns, median "
              << median_ms(times[name]) << " ms, failed " << failures[name] << "\n";
  }
}

}  // namespace
}  // namespace wm::test
