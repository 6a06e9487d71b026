// Many mixed turns on one session key through the daemon and the real CLI in
// a pseudo-terminal: every answer must come back exactly. WM_SOAK_TURNS sets
// the number of turns (40 by default); the figures per kind of turn are
// printed at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kSession = "soak-key";
constexpr const char* kSonnet = "claude-sonnet-4-5";
constexpr const char* kOpus = "claude-opus-4-1";

unsigned soak_turns() {
  const char* v = std::getenv("WM_SOAK_TURNS");
  if (!v || !*v) return 40;
  return static_cast<unsigned>(std::max(1L, std::strtol(v, nullptr, 10)));
}

struct Reply {
  unsigned status = 0;
  Json body;         // whole calls
  std::string text;  // streamed calls: the text deltas joined
  std::string raw;
};

Reply call(unsigned short port, Json body) {
  const bool stream = body.contains("stream");
  RawRequest req{"POST",
                 "/v1/messages",
                 {{"content-type", "application/json"},
                  {"x-wm-provider", "claude-cli"},
                  {"x-wm-session-id", kSession},
                  {"Connection", "close"}},
                 dump_json(body)};
  Reply r;
  RawConnection c(port, 180s);
  if (!c.connected() || !c.send(req.to_text(port))) return r;
  if (stream) {
    r.raw = c.read_to_close();
    r.status = r.raw.starts_with("HTTP/1.1 200") ? 200 : 0;
    for (std::size_t at = r.raw.find("data: "); at != std::string::npos;
         at = r.raw.find("data: ", at + 6)) {
      auto end = r.raw.find('\n', at);
      auto ev = parse_json(r.raw.substr(at + 6, end - at - 6));
      if (ev && (*ev)["type"] == "content_block_delta" && (*ev)["delta"]["type"] == "text_delta")
        r.text += (*ev)["delta"]["text"].get<std::string>();
      if (ev && (*ev)["type"] == "error") r.status = 500;
    }
    return r;
  }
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

Json request(const std::string& model, Json messages) {
  return {{"model", model}, {"max_tokens", 400}, {"messages", std::move(messages)}};
}

// Space-separated words, long enough for the CLI to wrap the answer.
std::string long_answer(unsigned n) {
  std::string out;
  for (int i = 0; i < 70; ++i) {
    if (i > 0) out += ' ';
    out += "word" + std::to_string(n) + "x" + std::to_string(i);
  }
  return out + ".";
}

// What the mock saw for the turn whose prompt holds `marker`.
std::optional<MessagesCall> call_with(const MockMessagesApi& api, const std::string& marker) {
  std::optional<MessagesCall> found;
  for (auto& c : api.calls())
    if (c.user_text.find(marker) != std::string::npos) found = c;
  return found;
}

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST(PtySoakThroughRealCli, MixedTurnsOnOneKeyAreAnsweredExactly) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api({.event_delay = 10ms, .answer_delay = 200ms});
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_settings(dump_json(Json{{"workingDir", env.work().string()}}));
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const unsigned short port = daemon.port();
  const Json tools = Json::parse(kWeatherToolsJson);

  // One kind of turn: runs turn `n` and checks its answer.
  using Turn = std::function<void(unsigned n)>;
  std::string last_tool_id;
  const std::vector<std::pair<std::string, Turn>> kinds = {
      {"short, streamed",
       [&](unsigned n) {
         const std::string marker = "SHORT" + std::to_string(n) + "Q";
         api.when_prompt_has(marker, MockAnswer::say("Short answer " + std::to_string(n) + "."));
         Json body = request(kSonnet, Json::array({user_turn("Say " + marker)}));
         body["stream"] = true;
         auto r = call(port, body);
         EXPECT_EQ(r.status, 200u) << r.raw;
         EXPECT_EQ(r.text, "Short answer " + std::to_string(n) + ".") << r.raw;
       }},
      {"long, wrapped",
       [&](unsigned n) {
         const std::string marker = "LONG" + std::to_string(n) + "Q";
         api.when_prompt_has(marker, MockAnswer::say(long_answer(n)));
         auto r = call(port, request(kSonnet, Json::array({user_turn("Tell " + marker)})));
         EXPECT_EQ(r.status, 200u) << r.raw;
         EXPECT_EQ(reply_text(r.body), long_answer(n)) << r.raw;
       }},
      {"unicode and emoji",
       [&](unsigned n) {
         const std::string marker = "UNI" + std::to_string(n) + "Q";
         const std::string answer = "Grüße, naïve café — ✓ 😀 ж 你好 " + std::to_string(n) + ".";
         api.when_prompt_has(marker, MockAnswer::say(answer));
         auto r = call(port, request(kSonnet, Json::array({user_turn("Greet " + marker)})));
         EXPECT_EQ(r.status, 200u) << r.raw;
         EXPECT_EQ(reply_text(r.body), answer) << r.raw;
       }},
      {"tool call",
       [&](unsigned n) {
         const std::string marker = "WEATHER" + std::to_string(n) + "Q";
         const std::string city = "Paris" + std::to_string(n);
         api.when_prompt_has(marker, MockAnswer::call_tool("get_weather", {{"city", city}},
                                                           "Checking " + city + "."));
         Json body = request(kSonnet, Json::array({user_turn("Weather? " + marker)}));
         body["tools"] = tools;
         auto r = call(port, body);
         EXPECT_EQ(r.status, 200u) << r.raw;
         EXPECT_EQ(r.body["stop_reason"], "tool_use") << r.raw;
         last_tool_id.clear();
         for (const auto& block : r.body["content"]) {
           if (block["type"] != "tool_use") continue;
           EXPECT_EQ(block["name"], "get_weather") << r.raw;
           EXPECT_EQ(block["input"], Json({{"city", city}})) << r.raw;
           last_tool_id = block["id"].get<std::string>();
         }
         EXPECT_FALSE(last_tool_id.empty()) << r.raw;
       }},
      {"tool result",
       [&](unsigned n) {
         const std::string marker = "SUNNY" + std::to_string(n) + "Q";
         const std::string answer = "It is sunny, noted " + std::to_string(n) + ".";
         api.when_prompt_has(marker, MockAnswer::say(answer));
         const std::string id = last_tool_id.empty() ? "toolu_none" : last_tool_id;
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
         auto r = call(port, body);
         EXPECT_EQ(r.status, 200u) << r.raw;
         EXPECT_EQ(reply_text(r.body), answer) << r.raw;
       }},
      {"model switch",
       [&](unsigned n) {
         const std::string marker = "OPUS" + std::to_string(n) + "Q";
         api.when_prompt_has(marker, MockAnswer::say("Opus here " + std::to_string(n) + "."));
         auto r = call(port, request(kOpus, Json::array({user_turn("Switch " + marker)})));
         EXPECT_EQ(r.status, 200u) << r.raw;
         EXPECT_EQ(reply_text(r.body), "Opus here " + std::to_string(n) + ".") << r.raw;
         auto seen = call_with(api, marker);
         ASSERT_TRUE(seen.has_value());
         EXPECT_NE(seen->model.find("opus"), std::string::npos) << seen->model;
       }},
      {"upstream 400",
       [&](unsigned n) {
         const std::string marker = "FAIL" + std::to_string(n) + "Q";
         api.when_prompt_has(marker, MockAnswer::fail(400, "mock: " + marker));
         auto r = call(port, request(kSonnet, Json::array({user_turn("Fail " + marker)})));
         EXPECT_NE(r.status, 200u) << r.raw;
         EXPECT_NE(r.raw.find("mock: " + marker), std::string::npos) << r.raw;
       }},
      {"good turn after the failure",
       [&](unsigned n) {
         const std::string marker = "AGAIN" + std::to_string(n) + "Q";
         api.when_prompt_has(marker, MockAnswer::say("Back again " + std::to_string(n) + "."));
         auto r = call(port, request(kSonnet, Json::array({user_turn("Again " + marker)})));
         EXPECT_EQ(r.status, 200u) << r.raw;
         EXPECT_EQ(reply_text(r.body), "Back again " + std::to_string(n) + ".") << r.raw;
         auto seen = call_with(api, marker);
         ASSERT_TRUE(seen.has_value());
         EXPECT_NE(seen->model.find("sonnet"), std::string::npos) << seen->model;
       }},
  };

  const unsigned turns = soak_turns();
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, unsigned> failures;
  unsigned failed_turns = 0;
  auto failed_parts = [] {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    unsigned k = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
      if (result->GetTestPartResult(i).failed()) ++k;
    return k;
  };
  const auto soak_start = SteadyClock::now();
  for (unsigned n = 1; n <= turns; ++n) {
    const auto& [name, turn] = kinds[(n - 1) % kinds.size()];
    const unsigned before = failed_parts();
    const auto start = SteadyClock::now();
    turn(n);
    times[name].push_back(
        std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    if (failed_parts() > before) {
      ++failures[name];
      ++failed_turns;
      std::string seen;
      const auto calls = api.calls();
      for (std::size_t i = calls.size() > 3 ? calls.size() - 3 : 0; i < calls.size(); ++i)
        seen += "  [" + calls[i].model + "] " + calls[i].user_text + " -> " + calls[i].answered +
                " " + calls[i].answer_text + "\n";
      ADD_FAILURE() << "turn " << n << " (" << name << ") failed; the mock's last calls:\n"
                    << seen << daemon.output();
    }
  }
  const double total_s = std::chrono::duration<double>(SteadyClock::now() - soak_start).count();
  std::cout << "soak: " << turns << " turns, " << failed_turns << " failed, " << total_s << " s\n";
  for (const auto& [name, _] : kinds) {
    std::cout << "  " << name << ": " << times[name].size() << " turns, median "
              << median_ms(times[name]) << " ms, failed " << failures[name] << "\n";
  }
}

}  // namespace
}  // namespace wm::test
