// The lines the CLI draws for calls (its shell summary, its line for a call
// of the daemon's tools) beside the model's own rows that look like them,
// through the built daemon and the real claude CLI, both runners, whole and
// streamed: the model's blocks come back, the CLI's lines never; a `⎿` row
// in the model's text after a call of the client's tool takes nothing from
// either reply of the round trip.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "base/json.hpp"
#include "base/sse.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

// What a call answered: its text blocks, the names of its tool_use blocks,
// its stop reason; `ended` when a stream ended with message_stop.
struct Reply {
  unsigned status = 0;
  std::vector<std::string> texts;
  std::vector<std::string> tools;
  std::vector<Json> uses;  // the tool_use blocks, input aside
  std::string stop_reason;
  std::string body;
  bool ended = false;
  std::string text() const {
    std::string out;
    for (const auto& t : texts) out += t;
    return out;
  }
};

Reply whole_reply(const RawResponse& res) {
  Reply r{res.status, {}, {}, {}, "", res.body, true};
  auto reply = parse_json(res.body);
  if (!reply) return r;
  if (const std::string* stop = json_string(*reply, "stop_reason")) r.stop_reason = *stop;
  for (const auto& block : (*reply)["content"]) {
    if (block["type"] == "text") r.texts.push_back(block["text"]);
    if (block["type"] == "tool_use") {
      r.tools.push_back(block["name"]);
      r.uses.push_back(block);
    }
  }
  return r;
}

Reply streamed_reply(const RawResponse& res) {
  Reply r{res.status, {}, {}, {}, "", res.body, false};
  SseParser parser;
  std::vector<SseEvent> events;
  if (!parser.feed(res.body, events)) return r;
  std::map<int, std::size_t> text_at;
  for (const auto& e : events) {
    auto data = parse_json(e.data);
    if (!data) continue;
    const Json& d = *data;
    if (e.event == "content_block_start" && d["content_block"]["type"] == "text") {
      text_at[d["index"].get<int>()] = r.texts.size();
      r.texts.emplace_back();
    } else if (e.event == "content_block_start" && d["content_block"]["type"] == "tool_use") {
      r.tools.push_back(d["content_block"]["name"]);
      r.uses.push_back(d["content_block"]);
    } else if (e.event == "content_block_delta" && d["delta"]["type"] == "text_delta") {
      const int index = d["index"].get<int>();
      if (!text_at.contains(index)) {
        text_at[index] = r.texts.size();
        r.texts.emplace_back();
      }
      r.texts[text_at[index]] += d["delta"]["text"].get<std::string>();
    } else if (e.event == "message_delta") {
      r.stop_reason = d["delta"]["stop_reason"];
    } else if (e.event == "message_stop") {
      r.ended = true;
    }
  }
  return r;
}

Reply call(unsigned short port, Json body, const std::string& key, bool stream) {
  body["stream"] = stream;
  RawConnection c(port, 180s);
  if (!c.connected() || !c.send(cli_messages_post(body, key).to_text(port))) return {};
  if (!stream) {
    auto res = c.read_response();
    return res ? whole_reply(*res) : Reply{};
  }
  const std::string sse = c.read_to_close();
  RawResponse res;
  res.status = sse.starts_with("HTTP/1.1 200") ? 200 : 0;
  const std::size_t head = sse.find("\r\n\r\n");
  res.body = head == std::string::npos ? sse : sse.substr(head + 4);
  return streamed_reply(res);
}

Json ask(const std::string& text, const Json& tools = Json()) {
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 400},
               {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
  if (!tools.is_null()) body["tools"] = tools;
  return body;
}

class CliLinesThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  CliLinesThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }
  bool pty() const { return std::string_view(GetParam()) == "pty"; }
  MockMessagesApi api_{{.event_delay = 5ms}};
};

// With the CLI's own tools on, the model writes a line, runs a shell command
// and writes another: the CLI folds the call into its shell summary ("Ran 1
// shell command") right under the model's first block. Neither the summary
// nor the call's own rows are the answer's.
TEST_P(CliLinesThroughRealCli, TheShellSummaryIsNoAnswerText) {
  MockAnswer shell = MockAnswer::call_builtin(
      "Bash", {{"command", "echo hi"}, {"description", "Say hi"}}, "It said hi.");
  shell.lead = "Let me check.";
  shell.start_delay = 200ms;
  shell.piece_chars = 20;
  shell.event_delay = 10ms;
  api_.when_prompt_has("SHELLRUN", shell);
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_settings(
      dump_json(Json{{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}}));
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  int n = 0;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const Reply r = call(daemon.port(), ask("SHELLRUN: say hi in the shell"),
                         "shell-" + std::to_string(n++), stream);
    ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
    EXPECT_TRUE(r.ended) << r.body;
    EXPECT_TRUE(r.tools.empty()) << r.body;
    if (pty()) {
      EXPECT_EQ(r.text(), "Let me check.\n\nIt said hi.") << r.body;
    } else {
      EXPECT_EQ(r.texts, (std::vector<std::string>{"Let me check.", "It said hi."})) << r.body;
    }
  }
}

// A call of the client's tool, after a line of text or as the model's first
// block (the CLI's line for it, "Called bw", then stands right under the
// echo); after the placeholder result the model writes text with a row that
// starts with the CLI's result mark. The first reply is the model's text and
// the call; the reply to the client's tool_result, which answers with such a
// row too, is the model's text.
TEST_P(CliLinesThroughRealCli, AResultMarkInTheModelsTextAfterAToolCall) {
  const std::string then = "Here:\n⎿ the result\nSunny.";
  const std::string after = "It is 18 degrees.\n⎿ from the tool\nDone.";
  struct Case {
    const char* marker;
    const char* lead;
  };
  const Case cases[] = {{"WXLEAD", "Let me check."}, {"WXBARE", ""}};
  for (const auto& c : cases) {
    MockAnswer weather = MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, then);
    weather.lead = c.lead;
    // The model's pace: 2000 characters a second after a short wait.
    weather.start_delay = 200ms;
    weather.piece_chars = 20;
    weather.event_delay = 10ms;
    api_.when_prompt_has(std::string("RESULT18C for ") + c.marker,
                         MockAnswer::say_in_pieces(after, 20, 10ms, 200ms));
    api_.when_prompt_has(c.marker, weather);
  }
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const Json tools = Json::parse(kWeatherToolsJson);

  int n = 0;
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.marker) + (stream ? ", streamed" : ", whole"));
      const std::string key = "round-" + std::to_string(n++);
      Json body = ask(std::string(c.marker) + ": what is the weather in Paris?", tools);
      const Reply first = call(daemon.port(), body, key, stream);
      ASSERT_EQ(first.status, 200u) << first.body << daemon.output();
      EXPECT_TRUE(first.ended) << first.body;
      EXPECT_EQ(first.tools, std::vector<std::string>{"get_weather"}) << first.body;
      EXPECT_EQ(first.stop_reason, "tool_use") << first.body;
      // The model's text after the placeholder result comes too: on the
      // screen a block of its own, in the stream a text block of its own.
      std::vector<std::string> texts = {then};
      if (*c.lead) texts.insert(texts.begin(), c.lead);
      if (pty()) {
        EXPECT_EQ(first.text(), *c.lead ? std::string(c.lead) + "\n\n" + then : then) << first.body;
      } else {
        EXPECT_EQ(first.texts, texts) << first.body;
      }

      // The client ran the tool: its result, after the call as the reply gave it.
      ASSERT_EQ(first.uses.size(), 1u) << first.body;
      Json use = first.uses[0];
      use["input"] = {{"city", "Paris"}};
      body["messages"].push_back({{"role", "assistant"}, {"content", Json::array({use})}});
      body["messages"].push_back(
          {{"role", "user"},
           {"content", Json::array({{{"type", "tool_result"},
                                     {"tool_use_id", use["id"]},
                                     {"content", std::string("RESULT18C for ") + c.marker}}})}});
      const Reply second = call(daemon.port(), body, key, stream);
      ASSERT_EQ(second.status, 200u) << second.body << daemon.output();
      EXPECT_TRUE(second.ended) << second.body;
      EXPECT_TRUE(second.tools.empty()) << second.body;
      if (pty()) {
        EXPECT_EQ(second.text(), after) << second.body;
      } else {
        EXPECT_EQ(second.texts, std::vector<std::string>{after}) << second.body;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, CliLinesThroughRealCli, ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
