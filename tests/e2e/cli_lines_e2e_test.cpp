// The lines the CLI draws for calls (its shell summary, a failed call's
// summary and error, its refusal of its own tools, its line for a call of
// the daemon's tools) beside the model's own rows that look like them,
// through the built daemon and the real claude CLI, both runners, whole and
// streamed: the model's blocks come back, the CLI's lines never, in the
// answer or the transcript; a prompt may quote them; a `⎿` row in the
// model's text after a call of the client's tool takes nothing from either
// reply of the round trip, the client sending the first reply back whole or
// its call alone. Under the light ANSI theme, whose highlighter draws some
// of the model's code in the CLI's own grey, in both of the CLI's views, such
// code comes back whole beside those lines. After each, the key's next call
// is answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/cli_reply.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

// The key's next call: a plain question, answered as ever.
void expect_next_call_answered(unsigned short port, const std::string& key) {
  const CliReply next = call_cli(port, cli_ask("NEXTCALL: one more question"), key, false);
  EXPECT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(next.text(), "The answer is 42.") << next.body;
}

// A whole call's transcript holds what the CLI drew, none of the screen's
// marks.
void expect_transcript_as_drawn(const CliReply& r) {
  auto reply = parse_json(r.body);
  ASSERT_TRUE(reply) << r.body;
  const std::string* transcript = json_string(*reply, "raw_transcript");
  ASSERT_TRUE(transcript) << r.body;
  for (std::string_view mark : {"\x1d", "\x1e", "\x1f", "◌", "◍"})
    EXPECT_EQ(transcript->find(mark), std::string::npos) << *transcript;
}

class CliLinesThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  CliLinesThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }
  bool pty() const { return std::string_view(GetParam()) == "pty"; }
  MockMessagesApi api_{{.event_delay = 5ms}};
};

// The model writes a line, calls one of the CLI's own tools and writes
// another. With them on, the CLI folds the call into its summary ("Ran 1
// shell command"; "… · 1 failed" when the command fails) or draws its error
// ("⎿  Error: No such tool available: …") right under the model's first
// block; with them off (the default) its refusal. Neither is the answer's.
TEST_P(CliLinesThroughRealCli, TheCliLinesAroundItsCallsAreNoAnswerText) {
  struct Case {
    const char* marker;
    const char* tool;
    Json input;
    const char* lead;
    const char* then;
  };
  const Case on[] = {
      {"SHELLRUN",
       "Bash",
       {{"command", "echo hi"}, {"description", "Say hi"}},
       "Let me check.",
       "It said hi."},
      {"SHELLFAIL",
       "Bash",
       {{"command", "exit 3"}, {"description", "Fail on purpose"}},
       "Let me check.",
       "It failed with 3."},
      {"TODOLIST",
       "TodoWrite",
       {{"todos",
         Json::array(
             {{{"content", "Write it"}, {"status", "pending"}, {"activeForm", "Writing it"}}})}},
       "Let me note it.",
       "Noted."},
  };
  const Case off[] = {
      {"LISTREFUSED",
       "Bash",
       {{"command", "ls"}, {"description", "List files"}},
       "Let me list.",
       "I cannot run it."},
      {"AGENTREFUSED", "Agent", agent_input("Look", "AGENTJOB0A: look"), "Let me ask a helper.",
       "I cannot ask one."},
  };
  for (const auto& cases : {std::vector<Case>(std::begin(on), std::end(on)),
                            std::vector<Case>(std::begin(off), std::end(off))}) {
    for (const auto& c : cases) {
      MockAnswer a = MockAnswer::call_builtin(c.tool, c.input, c.then);
      a.lead = c.lead;
      api_.when_prompt_has(c.marker, paced(std::move(a)));
    }
  }
  for (const bool builtins : {true, false}) {
    SCOPED_TRACE(builtins ? "the CLI's tools on" : "the CLI's tools off");
    CliEnv env({.base_url = api_.base_url()});
    if (!env.ready()) return;
    Json settings = {{"workingDir", env.work().string()}};
    if (builtins) settings["builtinToolsEnabled"] = true;
    env.write_settings(dump_json(settings));
    DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
    ASSERT_TRUE(daemon.started()) << daemon.output();
    int n = 0;
    for (const auto& c : builtins ? std::vector<Case>(std::begin(on), std::end(on))
                                  : std::vector<Case>(std::begin(off), std::end(off))) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(c.marker) + (stream ? ", streamed" : ", whole"));
        const std::string key = "calls-" + std::to_string(n++);
        const CliReply r = call_cli(
            daemon.port(), cli_ask(std::string(c.marker) + ": do it with the tool"), key, stream);
        ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
        EXPECT_TRUE(r.ended) << r.body;
        EXPECT_TRUE(r.tools.empty()) << r.body;
        if (pty()) {
          EXPECT_EQ(r.text(), std::string(c.lead) + "\n\n" + c.then) << r.body;
          if (!stream) expect_transcript_as_drawn(r);
        } else {
          EXPECT_EQ(r.texts, (std::vector<std::string>{c.lead, c.then})) << r.body;
        }
        expect_next_call_answered(daemon.port(), key);
      }
    }
  }
}

// A prompt that quotes what the CLI drew: its rows start as the CLI's own
// lines do ("●", "⎿"), and the echo of them is the prompt's all the same.
TEST_P(CliLinesThroughRealCli, APromptMayQuoteTheCliLines) {
  const std::string quoted[] = {
      "QUOTEDLINES: It drew:\n\n● Read(config.json)\n  ⎿  Read 12 lines (ctrl+o to expand)\n\n"
      "Explain.",
      "QUOTEDSHORT first line\n⎿ second line\nthird line"};
  api_.when_prompt_has("QUOTEDLINES",
                       MockAnswer::say_in_pieces("It read 12 lines.", 20, 10ms, 200ms));
  api_.when_prompt_has("QUOTEDSHORT", MockAnswer::say_in_pieces("Three lines.", 20, 10ms, 200ms));
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  int n = 0;
  for (const auto& prompt : quoted) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(prompt.substr(0, 11) + (stream ? ", streamed" : ", whole"));
      const std::string key = "quoted-" + std::to_string(n++);
      const CliReply r = call_cli(daemon.port(), cli_ask(prompt), key, stream);
      ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
      EXPECT_TRUE(r.ended) << r.body;
      EXPECT_EQ(r.text(), prompt.starts_with("QUOTEDLINES") ? "It read 12 lines." : "Three lines.")
          << r.body;
      expect_next_call_answered(daemon.port(), key);
    }
  }
}

// A call of the client's tool, after a line of text or as the model's first
// block (the CLI's line for it, "Called bw", then stands right under the
// echo); after the placeholder result the model writes text with a row that
// starts with the CLI's result mark. The first reply is the model's text and
// the call; the reply to the client's tool_result, which answers with such a
// row too, is the model's text. The client sends the first reply back whole
// (its text too, as the official SDKs' agent loops do: the prompt then
// holds the "⎿" row), or its call alone.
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
    api_.when_prompt_has(std::string("RESULT18C for ") + c.marker,
                         MockAnswer::say_in_pieces(after, 20, 10ms, 200ms));
    api_.when_prompt_has(c.marker, paced(std::move(weather)));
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
      Json body = cli_ask(std::string(c.marker) + ": what is the weather in Paris?", tools);
      const CliReply first = call_cli(daemon.port(), body, key, stream);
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

      // The client ran the tool: its result, after the reply as it came.
      ASSERT_EQ(first.uses.size(), 1u) << first.body;
      Json use = first.uses[0];
      use["input"] = {{"city", "Paris"}};
      Json reply = Json::array();
      if (*c.lead) {
        for (const auto& t : first.texts) reply.push_back({{"type", "text"}, {"text", t}});
      }
      reply.push_back(use);
      body["messages"].push_back({{"role", "assistant"}, {"content", reply}});
      body["messages"].push_back(
          {{"role", "user"},
           {"content", Json::array({{{"type", "tool_result"},
                                     {"tool_use_id", use["id"]},
                                     {"content", std::string("RESULT18C for ") + c.marker}}})}});
      const CliReply second = call_cli(daemon.port(), body, key, stream);
      ASSERT_EQ(second.status, 200u) << second.body << daemon.output();
      EXPECT_TRUE(second.ended) << second.body;
      EXPECT_TRUE(second.tools.empty()) << second.body;
      if (pty()) {
        EXPECT_EQ(second.text(), after) << second.body;
      } else {
        EXPECT_EQ(second.texts, std::vector<std::string>{after}) << second.body;
      }
      expect_next_call_answered(daemon.port(), key);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, CliLinesThroughRealCli, ::testing::Values("pty", "stream-json"));

// The model starts the CLI's own agents (one, two at once, one that answers
// at length, one that takes seconds), each agent answering in words of its
// own, and writes again once their results are back. With the CLI's tools
// on, a call holds the model's text before the agents and after them,
// nothing of the agents' and nothing the CLI draws about them; the key's next
// call holds only its own answer. That holds though the user's environment
// and settings file ask for agents in the background, and the mock answers
// the CLI's notice of background agents that have finished as a model would.
class AgentsThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  AgentsThroughRealCli() {
    ::signal(SIGPIPE, SIG_IGN);
    api_.when_prompt_has("<task-notification>", MockAnswer::say("The agents are done."));
  }
  bool pty() const { return std::string_view(GetParam()) == "pty"; }

  // A daemon whose CLIs may run their own tools, in an environment and with
  // a settings file that put the CLI's agents in the background.
  std::unique_ptr<DaemonProcess> start(CliEnv& env) {
    Json settings = {{"workingDir", env.work().string()}, {"builtinToolsEnabled", true}};
    env.write_settings(dump_json(settings));
    Json user = {{"skipDangerousModePermissionPrompt", true},
                 {"env", {{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "0"}}}};
    std::ofstream(env.home() / ".claude" / "settings.json") << dump_json(user);
    return std::make_unique<DaemonProcess>(
        env,
        std::vector<std::string>{std::string("BW_DAEMON_RUNNER=") + GetParam(),
                                 "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=0"},
        30s);
  }

  void expect_model_text(const CliReply& r, const std::string& lead, const std::string& then) {
    if (pty())
      EXPECT_EQ(r.text(), lead + "\n\n" + then) << r.body;
    else
      EXPECT_EQ(r.texts, (std::vector<std::string>{lead, then})) << r.body;
  }

  MockMessagesApi api_{{.event_delay = 5ms}};
};

TEST_P(AgentsThroughRealCli, ACallHoldsTheModelsWholeTurnAndNoAgentsWords) {
  const std::string lead = "Let me ask a helper.";
  const std::string then = "The helpers say 42.";
  std::string long_words;
  for (int i = 1; i <= 12; ++i)
    long_words += "Agent paragraph " + std::to_string(i) + " weighs the question at length.\n\n";
  struct Case {
    const char* marker;
    std::vector<Json> agents;
    // Each agent's prompt marker, its answer and the pause before it.
    std::vector<std::tuple<std::string, std::string, std::chrono::milliseconds>> answers;
    // The model calls the client's tool beside its agents.
    bool client_tool = false;
  };
  const std::vector<Case> cases = {
      {"AGENTONE",
       {agent_input("Find the answer", "AGENTJOB1A: find it")},
       {{"AGENTJOB1A", "Agent one found 42.", 0ms}}},
      {"AGENTTWO",
       {agent_input("First look", "AGENTJOB2A: look"),
        agent_input("Second look", "AGENTJOB2B: look again")},
       {{"AGENTJOB2A", "Agent A found 42.", 0ms}, {"AGENTJOB2B", "Agent B found 42.", 0ms}}},
      {"AGENTWORDS",
       {agent_input("Think it over", "AGENTJOB3A: think")},
       {{"AGENTJOB3A", long_words + "So the agent says 42.", 0ms}}},
      {"AGENTSLOW",
       {agent_input("Take a while", "AGENTJOB4A: wait")},
       {{"AGENTJOB4A", "Agent slow found 42.", 4s}}},
      {"AGENTTOOL",
       {agent_input("Check too", "AGENTJOB6A: check")},
       {{"AGENTJOB6A", "Agent six found 42.", 0ms}},
       true},
  };
  for (const auto& c : cases) {
    for (const auto& [marker, words, wait] : c.answers) {
      MockAnswer a = MockAnswer::say_in_pieces(words, 20, 10ms, 200ms);
      a.start_delay = wait + 200ms;
      api_.when_prompt_has(marker, std::move(a));
    }
    api_.when_prompt_has(
        c.marker,
        paced(c.client_tool ? MockAnswer::call_tool_beside_agents(
                                  "get_weather", {{"city", "Paris"}}, c.agents, lead, then)
                            : MockAnswer::start_agents(c.agents, lead, then)));
  }
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  auto daemon = start(env);
  ASSERT_TRUE(daemon->started()) << daemon->output();
  int n = 0;
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.marker) + (stream ? ", streamed" : ", whole"));
      const std::string key = "agents-" + std::to_string(n++);
      const Json tools = c.client_tool ? Json::parse(kWeatherToolsJson) : Json();
      const CliReply r =
          call_cli(daemon->port(), cli_ask(std::string(c.marker) + ": ask your helpers", tools),
                   key, stream);
      ASSERT_EQ(r.status, 200u) << r.body << daemon->output();
      EXPECT_TRUE(r.ended) << r.body;
      if (c.client_tool) {
        EXPECT_EQ(r.tools, std::vector<std::string>{"get_weather"}) << r.body;
        EXPECT_EQ(r.stop_reason, "tool_use") << r.body;
      } else {
        EXPECT_TRUE(r.tools.empty()) << r.body;
        EXPECT_EQ(r.stop_reason, "end_turn") << r.body;
      }
      expect_model_text(r, lead, then);
      if (pty() && !stream) expect_transcript_as_drawn(r);
      expect_next_call_answered(daemon->port(), key);
    }
  }
  // No agent was left to finish after its call, so none was reported back.
  for (const auto& call : api_.calls())
    EXPECT_EQ(call.user_text.find("<task-notification>"), std::string::npos) << call.user_text;
  // The user's settings file is as the user left it.
  std::ifstream in(env.home() / ".claude" / "settings.json");
  const auto user = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)["env"], (Json{{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "0"}}));
}

// An agent still at work when the call's time limit passes: the call fails
// with the time limit's error, and the key's next calls, one right after it
// and one once the agent would have finished, hold only their own answers.
TEST_P(AgentsThroughRealCli, AnAgentPastTheCallsTimeLimit) {
  constexpr auto kAgentTakes = 10s;
  MockAnswer late = MockAnswer::say("Agent late found 42.");
  late.start_delay = kAgentTakes;
  api_.when_prompt_has("AGENTJOB5A", std::move(late));
  api_.when_prompt_has(
      "AGENTLATE", paced(MockAnswer::start_agents({agent_input("Take long", "AGENTJOB5A: wait")},
                                                  "Let me ask a helper.", "Too late.")));
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  auto daemon = start(env);
  ASSERT_TRUE(daemon->started()) << daemon->output();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const std::string key = std::string("late-") + (stream ? "s" : "w");
    const std::size_t asked_before = api_.calls().size();
    const CliReply r = call_cli(daemon->port(), cli_ask("AGENTLATE: ask your helper"), key, stream,
                                {{"x-wm-timeout-ms", "6000"}});
    if (stream) {
      EXPECT_EQ(r.status, 200u) << r.body;
      EXPECT_NE(r.body.find("event: error"), std::string::npos) << r.body;
    } else {
      EXPECT_GE(r.status, 500u) << r.body;
    }
    EXPECT_NE(r.body.find("timeout"), std::string::npos) << r.body;
    EXPECT_EQ(r.text().find("Too late."), std::string::npos) << r.body;
    expect_next_call_answered(daemon->port(), key);
    // Once the agent would have answered, had its CLI lived on (a loaded
    // machine may end the call before the CLI started it).
    const auto calls = api_.calls();
    for (std::size_t i = asked_before; i < calls.size(); ++i)
      if (calls[i].user_text.find("AGENTJOB5A") != std::string::npos)
        std::this_thread::sleep_until(calls[i].received + kAgentTakes + 500ms);
    expect_next_call_answered(daemon->port(), key);
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, AgentsThroughRealCli, ::testing::Values("pty", "stream-json"));

// The light ANSI theme draws the CLI's own lines and some of the model's
// code (a preprocessor's `#`, a decorator, a hunk header) in one grey,
// palette 8. Through the pseudo-terminal runner, in the full-screen view
// and in the classic one (the CLI told to keep off its alternate screen):
// such code comes back whole, the CLI's lines around its calls never.
class CodeInTheCliGreyThroughRealCli : public ::testing::TestWithParam<bool> {
 protected:
  CodeInTheCliGreyThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }
  bool classic() const { return GetParam(); }
  std::vector<std::string> daemon_env() const {
    std::vector<std::string> e = {"BW_DAEMON_RUNNER=pty"};
    if (classic()) e.push_back(kClassicViewEnv);
    return e;
  }
  MockMessagesApi api_{{.event_delay = 5ms}};
};

// Code whose rows open in that grey, the last block a single row, as a
// finished call's line stands; prose opening with inline code. Alone, after
// a call of the CLI's own tools that failed (its tools on), and after one it
// refused (its tools off, the default).
TEST_P(CodeInTheCliGreyThroughRealCli, TheModelsCodeComesBackAndTheCliLinesStayOut) {
  const std::string code =
      "`#include` pulls a header in.\n\n```c\n#include <stdio.h>\n\n#define N 3\n```\n\n"
      "Add:\n\n```python\n@lru_cache\n```";
  const std::string drawn =
      "#include pulls a header in.\n\n#include <stdio.h>\n\n#define N 3\n\nAdd:\n\n@lru_cache";
  struct Case {
    const char* marker;
    bool builtins;
    MockAnswer answer;
    std::string expected;
  };
  auto builtin = [&](const char* tool, Json input, const char* lead) {
    MockAnswer a = MockAnswer::call_builtin(tool, std::move(input), code);
    a.lead = lead;
    return paced(std::move(a));
  };
  const Case cases[] = {
      {"GREYCODE", false, paced(MockAnswer::say(code)), drawn},
      {"GREYSHELL", true,
       builtin("Bash", {{"command", "exit 3"}, {"description", "Fail on purpose"}},
               "Let me check."),
       "Let me check.\n\n" + drawn},
      {"GREYREFUSED", false,
       builtin("Bash", {{"command", "ls"}, {"description", "List files"}}, "Let me list."),
       "Let me list.\n\n" + drawn},
  };
  for (const auto& c : cases) api_.when_prompt_has(c.marker, c.answer);
  for (const bool builtins : {false, true}) {
    SCOPED_TRACE(builtins ? "the CLI's tools on" : "the CLI's tools off");
    CliEnv env({.base_url = api_.base_url(), .theme = "light-ansi"});
    if (!env.ready()) return;
    Json settings = {{"workingDir", env.work().string()}};
    if (builtins) settings["builtinToolsEnabled"] = true;
    env.write_settings(dump_json(settings));
    DaemonProcess daemon(env, daemon_env(), 30s);
    ASSERT_TRUE(daemon.started()) << daemon.output();
    int n = 0;
    for (const auto& c : cases) {
      if (c.builtins != builtins) continue;
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(c.marker) + (stream ? ", streamed" : ", whole"));
        const std::string key = "grey-" + std::to_string(n++);
        const CliReply r = call_cli(
            daemon.port(), cli_ask(std::string(c.marker) + ": show me the code"), key, stream);
        ASSERT_EQ(r.status, 200u) << r.body << daemon.output();
        EXPECT_TRUE(r.ended) << r.body;
        EXPECT_TRUE(r.tools.empty()) << r.body;
        EXPECT_EQ(r.text(), c.expected) << r.body;
        if (!stream) expect_transcript_as_drawn(r);
        expect_next_call_answered(daemon.port(), key);
      }
    }
  }
}

// A call of the client's tool (the CLI's line for it, "Called bw", in the
// grey), then a single row of code in the grey; the reply to the client's
// result, the first reply sent back whole, ends in one too.
TEST_P(CodeInTheCliGreyThroughRealCli, AClientToolRoundTripAroundGreyCode) {
  const std::string then = "Here:\n\n```python\n@lru_cache\n```";
  const std::string after = "It is 18 degrees.\n\n```c\n#define DEGREES 18\n```";
  MockAnswer weather = MockAnswer::call_tool("get_weather", {{"city", "Paris"}}, then);
  weather.lead = "Let me check.";
  api_.when_prompt_has("RESULT18C for GREYWX", paced(MockAnswer::say(after)));
  api_.when_prompt_has("GREYWX", paced(std::move(weather)));
  CliEnv env({.base_url = api_.base_url(), .theme = "light-ansi"});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, daemon_env(), 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const Json tools = Json::parse(kWeatherToolsJson);
  int n = 0;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const std::string key = "grey-round-" + std::to_string(n++);
    Json body = cli_ask("GREYWX: what is the weather in Paris?", tools);
    const CliReply first = call_cli(daemon.port(), body, key, stream);
    ASSERT_EQ(first.status, 200u) << first.body << daemon.output();
    EXPECT_EQ(first.tools, std::vector<std::string>{"get_weather"}) << first.body;
    EXPECT_EQ(first.text(), "Let me check.\n\nHere:\n\n@lru_cache") << first.body;
    ASSERT_EQ(first.uses.size(), 1u) << first.body;
    Json use = first.uses[0];
    use["input"] = {{"city", "Paris"}};
    // Sent back whole, its text too: the prompt then holds the row of code.
    Json reply = Json::array();
    for (const auto& t : first.texts) reply.push_back({{"type", "text"}, {"text", t}});
    reply.push_back(use);
    body["messages"].push_back({{"role", "assistant"}, {"content", reply}});
    body["messages"].push_back({{"role", "user"},
                                {"content", Json::array({{{"type", "tool_result"},
                                                          {"tool_use_id", use["id"]},
                                                          {"content", "RESULT18C for GREYWX"}}})}});
    const CliReply second = call_cli(daemon.port(), body, key, stream);
    ASSERT_EQ(second.status, 200u) << second.body << daemon.output();
    EXPECT_TRUE(second.ended) << second.body;
    EXPECT_EQ(second.text(), "It is 18 degrees.\n\n#define DEGREES 18") << second.body;
    expect_next_call_answered(daemon.port(), key);
  }
}

INSTANTIATE_TEST_SUITE_P(Views, CodeInTheCliGreyThroughRealCli, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Classic" : "FullScreen";
                         });

}  // namespace
}  // namespace wm::test
