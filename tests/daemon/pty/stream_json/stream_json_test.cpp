// The stream-json runner: the CLI's recorded outputs and single lines turned
// into stream events, the command line, input line and environment, and the
// process handling against stand-in CLIs (small shell scripts).
#include "daemon/pty/stream_json/stream_json.hpp"
#include "daemon/pty/stream_json/stream_json_turn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "daemon/providers/http_provider_support.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/staged_tool_calls.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using wm::test::describe;

// Collects what one parse_lines call saw. `events` holds each event as `describe` writes it,
// `text` joins only the text deltas, and `outcome` stays empty when the input ran out before any
// line ended the run.
struct Parsed {
  std::vector<std::string> events;
  std::string text;  // the text deltas joined
  std::optional<Result<void, StreamJsonError>> outcome;
};

// Feeds `text` to a fresh parser one line at a time; `std::getline` drops each '\n', so the parser
// never sees one. The loop stops at the first line whose `line()` returns a value, so lines after
// a result are never fed, just as a run stops reading there.
Parsed parse_lines(const std::string& text, StreamJsonText mode = StreamJsonText::Live) {
  Parsed p;
  StreamJsonParser parser(
      [&](StreamEvent e) {
        // Only text deltas reach `text`, in the order they came. That lets the Whole-mode run be
        // checked against one folded string, such as "The answer is 42.", whatever the block
        // split.
        if (auto* t = std::get_if<ev::TextDelta>(&e)) p.text += t->text;
        p.events.push_back(describe(e));
      },
      mode);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A value here means the run is over, whether it succeeded or failed; an empty one means "keep
    // reading".
    auto o = parser.line(line);
    if (o) {
      p.outcome = std::move(o);
      break;
    }
  }
  return p;
}

// The events seen, and the run's end: the error when one is expected.
void expect_parsed(const Parsed& p, const std::vector<std::string>& events,
                   const std::optional<StreamJsonError>& error) {
  // Compared first, so a wrong event list shows up even when the outcome check below stops the
  // test.
  EXPECT_EQ(p.events, events);
  // A run whose lines never produced an outcome fails here: every case must reach an end.
  ASSERT_TRUE(p.outcome);
  if (error) {
    // An expected error must be a failed result with exactly that code and message. An unexpected
    // success stops here instead of reading `error()` from a success.
    ASSERT_FALSE(*p.outcome);
    EXPECT_EQ(p.outcome->error(), *error);
  } else {
    EXPECT_TRUE(*p.outcome);
  }
}

// The live events of the plain text fixture. Block 0 takes four deltas, "The ", "answer ", "is "
// and "42.", which join to "The answer is 42.", the k42 used for the Whole-mode check.
const std::vector<std::string> kAnswer42 = {"text_start 0", "text 0 The ", "text 0 answer ",
                                            "text 0 is ",   "text 0 42.",  "block_stop 0"};

// `a` is taken by value, so callers' constants stay untouched and nested calls like
// join(join({start}, kAnswer42), tail) build a fresh list each time.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const StreamJsonError kBrokeAfterText{
    "daemon_claude_api_error",
    "the upstream stream broke after part of the answer was sent; the answer is incomplete (the "
    "CLI retried the request)"};

// A user's prompt hook kept the prompt from the model.
const StreamJsonError kBlocked{
    "daemon_prompt_blocked",
    "the CLI's prompt hook blocked the prompt: No secrets leave this machine"};
// Both prompt-hook fixtures give just this pair: the error event, written as "error <code>
// <message>", then message_stop, with no text block before it.
const std::vector<std::string> kBlockedEvents = {"error " + kBlocked.code + " " + kBlocked.message,
                                                 "message_stop"};

// Both agent fixtures give this. The answer's texts come as blocks 0 and 1, and the agents' own
// words send no events; out=5 is the output count the fixtures carry.
const std::vector<std::string> kDelegated = {"text_start 0",
                                             "text 0 Let me delegate.",
                                             "block_stop 0",
                                             "text_start 1",
                                             "text 1 The answer is 42.",
                                             "block_stop 1",
                                             "delta end_turn out=5",
                                             "message_stop"};

// Each output read live (the events listed) and whole (the text folded; an
// error only where the live run's is not a stream that broke).
TEST(StreamJsonParser, RecordedOutputsOfTheRealCli) {
  // One recorded output. `fixture` is a file under cli-screens; `events` and `error` are what the
  // live read must give; `whole` is the folded text a Whole-mode read must give.
  struct Case {
    const char* fixture;
    std::vector<std::string> events;
    std::optional<StreamJsonError> error;
    std::string whole;
  };
  // The folded answer of the plain, model and retried fixtures.
  const std::string k42 = "The answer is 42.";
  const std::vector<Case> cases = {
      {"stream-json-text.jsonl",
       join(kAnswer42, {"delta end_turn out=11", "message_stop"}),
       {},
       k42},
      {"stream-json-model.jsonl",
       join(kAnswer42, {"delta end_turn out=11", "message_stop"}),
       {},
       k42},
      // The ToolSearch and MCP tool blocks send nothing; the texts around
      // them are blocks 0 and 1.
      {"stream-json-mcptool.jsonl",
       {"text_start 0", "text 0 Calling ", "text 0 the ", "text 0 tool.", "block_stop 0",
        "text_start 1", "text 1 Tool ", "text 1 done. ", "text 1 The ", "text 1 answer ",
        "text 1 is ", "text 1 42.", "block_stop 1", "delta end_turn out=14", "message_stop"},
       {},
       "Calling the tool.Tool done. The answer is 42."},
      // Two streamed attempts the CLI gave up after "The answer is 42, an",
      // then the answer asked for without streaming. Live, the first
      // attempt's text has gone out: the run ends there with an error. Whole,
      // the answer is the last attempt's text alone.
      {"stream-json-stream-retried.jsonl",
       {"text_start 0", "text 0 The answer is 42, an", "block_stop 0",
        "error " + kBrokeAfterText.code + " " + kBrokeAfterText.message, "message_stop"},
       kBrokeAfterText,
       k42},
      // An upstream failure and a missing login arrive as a "success" with
      // is_error: errors, and their text is no answer.
      {"stream-json-fail400.jsonl",
       {"error daemon_claude_api_error API Error: 400 mock: FAIL400 requested", "message_stop"},
       StreamJsonError{"daemon_claude_api_error", "API Error: 400 mock: FAIL400 requested"},
       ""},
      {"stream-json-notloggedin.jsonl",
       {"error daemon_claude_not_logged_in Not logged in · Please run /login", "message_stop"},
       StreamJsonError{"daemon_claude_not_logged_in", "Not logged in · Please run /login"},
       ""},
      // The model starts the CLI's agents (one; two at once) and answers
      // after their results: the agents' prompts and words, tagged with the
      // call that started them, are no part of the answer.
      {"stream-json-agent-one.jsonl", kDelegated, {}, "Let me delegate.The answer is 42."},
      {"stream-json-agents-two.jsonl", kDelegated, {}, "Let me delegate.The answer is 42."},
      // An agent left in the background writes its answer ("Agent words
      // here.") beside the model's, and its end starts a turn of the
      // model's of its own.
      {"stream-json-agent-background.jsonl",
       {"text_start 0", "text 0 Let me delegate.", "block_stop 0", "text_start 1",
        "text 1 The answer is 42.", "block_stop 1", "text_start 2", "text 2 NOTICE ANSWER.",
        "block_stop 2", "delta end_turn out=5", "message_stop"},
       {},
       "Let me delegate.The answer is 42.NOTICE ANSWER."},
      // A user's prompt hook blocked the prompt: the CLI's informational
      // line says so, and the empty "success" after it is no answer.
      {"stream-json-prompt-blocked.jsonl", kBlockedEvents, kBlocked, ""},
      // The hook stopped the CLI ("continue": false): the prompt is kept
      // from the model all the same.
      {"stream-json-prompt-stopped.jsonl", kBlockedEvents, kBlocked, ""},
  };
  // Each fixture is read twice from the same lines, live and whole, so the two modes are checked
  // on identical input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // The path is relative to the fixtures folder that `read_fixture` resolves.
    const auto lines = wm::test::read_fixture(std::string("cli-screens/") + c.fixture);
    expect_parsed(parse_lines(lines), c.events, c.error);
    // Whole mode must fold each case's text to `whole`. For the retried fixture that is only the
    // last attempt's "The answer is 42.", not the live "The answer is 42, an".
    auto whole = parse_lines(lines, StreamJsonText::Whole);
    EXPECT_EQ(whole.text, c.whole);
    ASSERT_TRUE(whole.outcome);
    // Only kBrokeAfterText is a live-only error: in Whole mode the text of a given-up attempt is
    // dropped instead, so the run succeeds. Every other expected error, such as a 400 or a blocked
    // prompt, must fail both ways.
    if (c.error && *c.error != kBrokeAfterText) {
      ASSERT_FALSE(*whole.outcome);
      EXPECT_EQ(whole.outcome->error(), *c.error);
    } else {
      EXPECT_TRUE(*whole.outcome);
    }
  }
}

// Wraps a raw event object in the stream_event envelope and ends it with '\n', so helper outputs
// can be concatenated into one multi-line input. The text given to the helpers below is pasted in
// unescaped, so it must hold no quote or backslash.
std::string event_line(const std::string& event) {
  return R"({"type":"stream_event","event":)" + event + "}\n";
}
// Always index 0. A second call therefore starts another block at index 0, which the "second text
// start" case relies on.
std::string text_start() {
  return event_line(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
}
// A text delta at index 0; an empty `t` still makes a valid line, which the "assistant line while
// a block is open" case uses.
std::string text_delta(const std::string& t) {
  return event_line(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t +
      R"("}})");
}
// Always stops index 0, whichever block is open.
std::string block_stop() {
  return event_line(R"({"type":"content_block_stop","index":0})");
}
// A bare success result. Its "result":"x" never shows up among the cases' events, which shows the
// result's text is not turned into answer text.
const std::string kSuccess = R"({"type":"result","subtype":"success","result":"x"})"
                             "\n";
// A message_start with no id, model or usage, so the cases' `out=` counts come only from later
// lines, or are 0.
std::string message_start() {
  return event_line(R"({"type":"message_start","message":{"content":[]}})");
}
// Like text_start, but at any upstream index, for the cases where an attempt spans several blocks.
std::string block_start(int index) {
  return event_line(R"({"type":"content_block_start","index":)" + std::to_string(index) +
                    R"(,"content_block":{"type":"text","text":""}})");
}
// The same as text_delta at a chosen index, with the same unescaped text.
std::string block_delta(int index, const std::string& t) {
  return event_line(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                    R"(,"delta":{"type":"text_delta","text":")" + t + R"("}})");
}
// The CLI's message_stop of an attempt it gave up from block `from` on.
std::string given_up(int from) {
  // A message_stop that carries abandoned_blocks. Blocks from `from` on belong to an attempt the
  // CLI gave up; blocks before it stay.
  return R"({"type":"stream_event","event":{"type":"message_stop"},)"
         R"("abandoned_blocks":{"api_message_id":"m","from_block_index":)" +
         std::to_string(from) + "}}\n";
}
// An attempt's normal end, with no abandoned blocks.
std::string message_stop() {
  return event_line(R"({"type":"message_stop"})");
}
std::string assistant_text(const std::string& t) {
  // The whole message as one text block, the shape of an answer asked for without streaming.
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + t +
         R"("}]}})"
         "\n";
}

// Each case is a list of single lines and the exact events and end they must give, live unless a
// case says Whole.
TEST(StreamJsonParser, LineRules) {
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> events;
    std::optional<StreamJsonError> error;
    // Defaults to Live, so only the Whole-mode cases name a mode.
    StreamJsonText mode = StreamJsonText::Live;
  };
  // In the fourth case, the first attempt's blocks are "kept"+" too" and "cut", given up from 1,
  // so block 0 stays. The second attempt's "b" is given up from 0 and dropped. The third, " end",
  // ended by message_stop, becomes block 1. In Whole mode each block's deltas go out as one, for
  // example "text 0 kept too". Block numbers count blocks sent, not upstream indexes. With no
  // usage anywhere the stop is "delta end_turn out=0". A subtype that is no string gives the code
  // prefix with nothing after it.
  const std::vector<Case> cases = {
      {"a text block without text sends nothing",
       message_start() + text_start() + block_stop() + message_stop() + kSuccess,
       {"delta end_turn out=0", "message_stop"},
       {}},
      {"an attempt given up before its text: the next attempt's text is the answer",
       message_start() + text_start() + block_stop() + given_up(0) + assistant_text("whole") +
           kSuccess,
       {"text_start 0", "text 0 whole", "block_stop 0", "delta end_turn out=0", "message_stop"},
       {}},
      {"blocks before the one an attempt was given up from stay; its text in a later block "
       "ends the run",
       message_start() + block_start(0) + block_delta(0, "kept") + block_stop() + block_start(1) +
           block_delta(1, "cut") + block_stop() + given_up(1) + assistant_text("again") + kSuccess,
       {"text_start 0", "text 0 kept", "block_stop 0", "text_start 1", "text 1 cut", "block_stop 1",
        "error " + kBrokeAfterText.code + " " + kBrokeAfterText.message, "message_stop"},
       kBrokeAfterText},
      {"whole: each attempt's text once it is over, without the blocks it gave up",
       message_start() + block_start(0) + block_delta(0, "kept") + block_delta(0, " too") +
           block_stop() + block_start(1) + block_delta(1, "cut") + block_stop() + given_up(1) +
           message_start() + block_start(0) + block_delta(0, "b") + block_stop() + given_up(0) +
           message_start() + block_start(0) + block_delta(0, " end") + message_stop() + kSuccess,
       {"text_start 0", "text 0 kept too", "block_stop 0", "text_start 1", "text 1  end",
        "block_stop 1", "delta end_turn out=0", "message_stop"},
       {},
       StreamJsonText::Whole},
      {"whole: text of an attempt the output ended in goes out",
       message_start() + text_start() + text_delta("a") + text_delta("b") + kSuccess,
       {"text_start 0", "text 0 ab", "block_stop 0", "delta end_turn out=0", "message_stop"},
       {},
       StreamJsonText::Whole},
      {"an assistant line while a block is open adds nothing",
       text_start() + text_delta("a") + text_delta("") + text_delta("b") + text_delta("c") +
           R"({"type":"assistant","message":{"content":[{"type":"text","text":"abc"}]}})"
           "\n" +
           block_stop() + kSuccess,
       {"text_start 0", "text 0 a", "text 0 b", "text 0 c", "block_stop 0", "delta end_turn out=0",
        "message_stop"},
       {}},
      {"an assistant line alone gives one block per text",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},)"
       R"({"type":"tool_use","id":"t","name":"n","input":{}},{"type":"text","text":""},)"
       R"({"type":"text","text":"two"}]}})"
       "\n" +
           kSuccess,
       {"text_start 0", "text 0 one", "block_stop 0", "text_start 1", "text 1 two", "block_stop 1",
        "delta end_turn out=0", "message_stop"},
       {}},
      {"a tool block sends nothing; its stop closes the open text block",
       text_start() + text_delta("a") +
           event_line(
               R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})") +
           event_line(
               R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
           block_stop() + kSuccess,
       {"text_start 0", "text 0 a", "block_stop 0", "delta end_turn out=0", "message_stop"},
       {}},
      {"a second text start closes the first block",
       text_start() + text_delta("a") + text_start() + text_delta("b") + kSuccess,
       {"text_start 0", "text 0 a", "block_stop 0", "text_start 1", "text 1 b", "block_stop 1",
        "delta end_turn out=0", "message_stop"},
       {}},
      {"message_delta sets the stop reason and tokens; the result's usage does not override",
       event_line(
           R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":42}})") +
           R"({"type":"result","subtype":"success","usage":{"input_tokens":5,"output_tokens":7}})"
           "\n",
       {"delta max_tokens out=42", "message_stop"},
       {}},
      {"the result's usage counts when no message_delta said",
       R"({"type":"result","subtype":"success","usage":{"input_tokens":5,"output_tokens":7}})"
       "\n",
       {"delta end_turn out=7", "message_stop"},
       {}},
      {"an error_ subtype names the code",
       text_start() + text_delta("partial") +
           R"({"type":"result","subtype":"error_max_turns","error":"too many turns","result":"r"})"
           "\n",
       {"text_start 0", "text 0 partial", "block_stop 0",
        "error daemon_claude_max_turns too many turns", "message_stop"},
       StreamJsonError{"daemon_claude_max_turns", "too many turns"}},
      {"a subtype that is not a string, and no message",
       R"({"type":"result","subtype":3})"
       "\n",
       {"error daemon_claude_ claude reported a result/error_* event with no message",
        "message_stop"},
       StreamJsonError{"daemon_claude_", "claude reported a result/error_* event with no message"}},
      {"an agent's text, streamed, is no part of the answer",
       R"({"type":"stream_event","parent_tool_use_id":"toolu_a","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})"
       "\n"
       R"({"type":"stream_event","parent_tool_use_id":"toolu_a","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"agent words"}}})"
       "\n" +
           kSuccess,
       {"delta end_turn out=0", "message_stop"},
       {}},
      {"an agent's failure does not name the call's",
       R"({"type":"assistant","parent_tool_use_id":"toolu_a","error":"authentication_failed",)"
       R"("message":{"content":[{"type":"text","text":"Not logged in"}]}})"
       "\n"
       R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 500 down"})"
       "\n",
       {"error daemon_claude_api_error API Error: 500 down", "message_stop"},
       StreamJsonError{"daemon_claude_api_error", "API Error: 500 down"}},
      {"a null parent_tool_use_id is the model's own line",
       R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"mine"}}})"
       "\n"
       R"({"type":"assistant","parent_tool_use_id":null,"error":"authentication_failed",)"
       R"("message":{"content":[{"type":"text","text":"Not logged in"}]}})"
       "\n"
       R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid token"})"
       "\n",
       {"text_start 0", "text 0 mine", "block_stop 0",
        "error daemon_claude_not_logged_in Invalid token", "message_stop"},
       StreamJsonError{"daemon_claude_not_logged_in", "Invalid token"}},
      {"junk, arrays, numbers, typeless and unknown lines are skipped",
       "not json at all\n[1,2]\n42\n{\"type\":7}\n{\"no\":\"type\"}\n"
       R"({"type":"user","message":{"content":[{"type":"text","text":"echo"}]}})"
       "\n" +
           kSuccess,
       {"delta end_turn out=0", "message_stop"},
       {}},
  };
  // SCOPED_TRACE names the failing case, since all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parsed(parse_lines(c.lines, c.mode), c.events, c.error);
  }
}

TEST(StreamJsonCommand, ArgumentsInputLineAndEnvironment) {
  // The arguments every input gets. The config path follows --mcp-config, and the --settings JSON
  // holds the two switches the environment also sets (see the next test).
  const std::vector<std::string> base = {"--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--include-partial-messages",
                                         "--mcp-config",
                                         "/s/config-1.json",
                                         "--strict-mcp-config",
                                         "--permission-mode",
                                         "bypassPermissions",
                                         "--settings",
                                         R"({"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1",)"
                                         R"("CLAUDE_CODE_DISABLE_CRON":"1"}})"};
  // One argument, with the built-in tool names separated by spaces. It is added only when built-in
  // tools are turned off.
  const std::string tools =
      "Read Edit Write MultiEdit Glob Grep Bash BashOutput KillShell WebFetch WebSearch "
      "NotebookEdit TodoWrite Task Agent AskUserQuestion";
  StreamJsonInput in;
  in.config_path = "/s/config-1.json";
  in.builtin_tools_enabled = true;
  // With tools enabled and no model, the command line is exactly `base`.
  EXPECT_EQ(stream_json_args(in), base);
  in.model = "claude-opus-4-1-20250805";
  // A model adds --model and its value right after `base`.
  EXPECT_EQ(stream_json_args(in), join(base, {"--model", "claude-opus-4-1-20250805"}));
  in.builtin_tools_enabled = false;
  // Turning the tools off appends --disallowedTools after the model, so the order is base, model,
  // then the tool list.
  EXPECT_EQ(stream_json_args(in),
            join(base, {"--model", "claude-opus-4-1-20250805", "--disallowedTools", tools}));

  EXPECT_EQ(stream_json_input_line("hi \"there\"\n"),
            R"({"message":{"content":[{"text":"hi \"there\"\n","type":"text"}],"role":"user"},)"
            R"("type":"user"})");

  // Null-terminated like `environ`. The names check that removal is no bare prefix match: TMUXX
  // and WM_BRIDGEX survive while TMUX, TMUX_PANE and the two WM_BRIDGE_ variables go.
  const char* env[] = {"PATH=/bin",
                       "TMUX=/tmp/tmux-0/default,1,0",
                       "TMUX_PANE=%1",
                       "TMUXX=kept",
                       "WM_BRIDGE_DEVICE_TOKEN=secret",
                       "WM_BRIDGE_URL=u",
                       "WM_BRIDGEX=kept",
                       "CLAUDE_CODE_OAUTH_TOKEN=t",
                       "CLAUDE_CODE_DISABLE_ULTRATHINK=0",
                       "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=0",
                       "CLAUDE_CODE_DISABLE_CRON=0",
                       nullptr};
  // The keyword that raises the CLI's reasoning effort is switched off, and
  // its agents kept in the model's turn and its scheduler stopped, once each.
  EXPECT_EQ(stream_json_env(env),
            (std::vector<std::string>{
                "PATH=/bin", "TMUXX=kept", "WM_BRIDGEX=kept", "CLAUDE_CODE_OAUTH_TOKEN=t",
                "CLAUDE_CODE_DISABLE_ULTRATHINK=1", "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1",
                "CLAUDE_CODE_DISABLE_CRON=1"}));
}

// The command line's settings hold every switch the environment sets for a
// call's end, so a user's settings file cannot turn one back.
TEST(StreamJsonCommand, SettingsHoldTheEnvironmentsSwitches) {
  // The settings the command line passes must be valid JSON with an "env" object.
  auto settings = parse_json(kCallEndSettings);
  ASSERT_TRUE(settings);
  // Each switch is a "NAME=VALUE" string, split at its first '='. For "A=1" the name looked up in
  // "env" is "A" and the value expected there is "1".
  for (std::string_view var : {kForegroundAgents, kNoSchedules}) {
    const auto eq = var.find('=');
    const Json* env = json_member(*settings, "env");
    ASSERT_NE(env, nullptr);
    const std::string* value = json_string(*env, std::string(var.substr(0, eq)));
    ASSERT_NE(value, nullptr) << var;
    EXPECT_EQ(*value, var.substr(eq + 1)) << var;
  }
}

// ---------------------------------------------------------------------------
// The run, against stand-in CLIs

bool gone(pid_t pid) {
  // Signal 0 only tests whether the pid can be signalled. Any failure counts as gone, but success
  // is not enough, because a zombie still answers.
  if (::kill(pid, 0) != 0) return true;
  // The process may end while its stat file is read.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  // The stat file vanishes when the process is reaped between the two checks, so failing to open
  // it also means gone.
  if (fd < 0) return true;
  std::string s = wm::test::read_fd_to_end(fd);
  ::close(fd);
  // The stat line is "pid (name) state ...", and the name may itself hold ')' or spaces, so the
  // last ')' is searched. For "123 (sh) Z 1 ...", ')' is at 7 and the state letter at 9 is "Z".
  auto close = s.rfind(')');
  return close == std::string::npos || s.substr(close + 2, 1) == "Z";  // a zombie is dead
}

// Polls every 10ms until the process is gone and returns false once the limit has passed, 5s
// unless a caller gives another.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads the pid a script wrote with `echo $$`. A missing or unreadable file leaves it 0.
pid_t read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Runs the real runner against shell scripts in a temporary folder, on a real runtime, and records
// what the runner passed on.
class StreamJsonRun : public ::testing::Test {
 protected:
  // Ignores SIGPIPE for the whole test process, so writing the prompt to a CLI that has already
  // exited or closed its input fails with an error instead of killing the test binary.
  StreamJsonRun() { ::signal(SIGPIPE, SIG_IGN); }

  // A stand-in CLI: keeps its arguments, standard input and pid, then runs
  // `body` (sh).
  std::filesystem::path fake(const std::string& body) {
    // A fresh file each time: a script is never rewritten under a shell
    // that may still be reading it.
    auto path = dir_ / ("claude-" + std::to_string(++fakes_));
    std::string d = dir_.path().string();
    // `cat > stdin` reads until end of input, so `body` runs only after the runner has closed the
    // CLI's standard input; a runner that kept it open would hang every script. The args file gets
    // one argument per line, from printf '%s\n'.
    wm::test::write_raw(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + d + "/args\necho $$ > " + d +
                                  "/pid\ncat > " + d + "/stdin\n" + body + "\n");
    // owner_all includes the execute bit, which the spawn needs.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // `find_bin` ignores its argument and yields `bin`; std::nullopt plays a binary that is not
  // found.
  StreamJsonDeps deps(std::optional<std::filesystem::path> bin) {
    StreamJsonDeps d;
    d.find_bin = [bin](unsigned) -> Task<std::optional<std::filesystem::path>> { co_return bin; };
    // Keeps the last report as "<id> <model> <tokens>", so a test can check both that the runner
    // reported and what it reported; it stays empty when it never did.
    d.set_model_input_tokens = [this](std::string_view id, const std::string& model,
                                      uint64_t tokens) {
      job_ = std::string(id) + " " + model + " " + std::to_string(tokens);
    };
    return d;
  }

  // The default prompt is 10 bytes, and runs with it start with in=3; the empty prompt used below
  // gives in=0.
  StreamJsonInput input(std::string prompt = "0123456789") {
    StreamJsonInput in;
    in.call_id = "call-1";
    in.prompt = std::move(prompt);
    in.working_dir = dir_.path();
    in.config_path = dir_ / "config.json";
    return in;
  }

  struct Outcome {
    Result<void> result;
    std::vector<std::string> events;
  };

  Outcome run(StreamJsonInput in, StreamJsonDeps d, StreamJsonLimits limits = {}) {
    // `sink` goes into the run and `stream` stays here. The run is driven to its end first, then
    // the stream is drained, so draining must not depend on the run still going.
    auto [sink, stream] = make_stream_pair();
    auto result = rt_.block_on(
        run_stream_json(std::move(in), wm::test::emit_to(std::move(sink)), std::move(d), limits));
    auto events = rt_.block_on(wm::test::drain(std::move(stream)));
    // `describe` turns each event into a string such as "text 0 The ".
    Outcome o{std::move(result), describe(events)};
    // The message id is fresh each time.
    if (!o.events.empty() && o.events[0].rfind("start msg_", 0) == 0)
      o.events[0] = "start " + o.events[0].substr(o.events[0].find(' ', 6) + 1);
    return o;
  }

  // Holds the scripts, their args, pid and stdin files, and the runner's working folder; each test
  // gets its own.
  wm::test::TempDir dir_;
  Runtime rt_{2};
  // Written only by `set_model_input_tokens` (see `deps`).
  std::string job_;
  int fakes_ = 0;
};

// Replays the plain text fixture through `cat` and checks the events, the token report, and what
// the CLI got on stdin and its command line.
TEST_F(StreamJsonRun, WholeRunThroughAStandInCli) {
  auto bin = fake("cat " + std::string(WM_FIXTURES_DIR) + "/cli-screens/stream-json-text.jsonl");
  auto in = input();
  in.builtin_tools_enabled = true;
  auto o = run(in, deps(bin));
  // The error text is printed on failure, which shows why the run failed.
  ASSERT_TRUE(o.result) << o.result.error();
  EXPECT_EQ(o.events, join(join({"start claude-sonnet-4-6 in=3"}, kAnswer42),
                           {"delta end_turn out=11", "message_stop"}));
  // The token report carries the call id, the model from the start event, and the same 3 as the
  // start event's `in`.
  EXPECT_EQ(job_, "call-1 claude-sonnet-4-6 3");
  // The runner wrote exactly one line: the input line plus its newline, with nothing after it.
  EXPECT_EQ(wm::test::read_raw(dir_ / "stdin"), stream_json_input_line("0123456789") + "\n");
  std::string args;
  // Built the same way as the script's `printf '%s\n' "$@"`, one argument per line.
  for (const auto& a : stream_json_args(in)) args += a + "\n";
  EXPECT_EQ(wm::test::read_raw(dir_ / "args"), args);
}

// Through the fake CLI: the command line, working folder and environment it
// got. The bridge's variables (its device token) and tmux's never reach it.
TEST_F(StreamJsonRun, WhatTheCliGets) {
  // Set in the test's own environment so the spawned CLI inherits them. The FAKE_CLAUDE_ pair
  // tells the recording binary where to write its record and its input.
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"WM_BRIDGE_DEVICE_TOKEN", "device-secret"},
      {"WM_BRIDGE_URL", "https://jobs.example"},
      {"TMUX", "/tmp/tmux-0/default,1,0"},
      {"TMUX_PANE", "%1"},
      {"WM_KEPT", "yes"},
      {"FAKE_CLAUDE_RECORD", (dir_ / "record.json").string()},
      {"FAKE_CLAUDE_INPUT_LOG", (dir_ / "input").string()}};
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  auto in = input();
  in.model = "claude-opus-4-1";
  auto o = run(in, deps(std::filesystem::path(WM_FAKE_CLAUDE_EXE)));
  // Unset right after the run so later tests in this process don't see them.
  for (const auto& [k, v] : vars) ::unsetenv(k.c_str());

  ASSERT_TRUE(o.result) << o.result.error();
  EXPECT_EQ(o.events, join(join({"start claude-opus-4-1 in=3"}, kAnswer42),
                           {"delta end_turn out=11", "message_stop"}));
  EXPECT_EQ(wm::test::read_raw(dir_ / "input"), stream_json_input_line("0123456789") + "\n");
  auto record = parse_json(wm::test::read_raw(dir_ / "record.json"));
  ASSERT_TRUE(record);
  // argv[0] is the program's path, so only the rest is compared with the built arguments.
  std::vector<std::string> argv = (*record)["argv"];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), stream_json_args(in));
  EXPECT_EQ((*record)["cwd"], dir_.path().string());
  const Json& env = (*record)["env"];
  // These four must be absent, while WM_KEPT, set the same way, must arrive: the filter removes
  // these names, not everything inherited.
  for (const char* gone : {"WM_BRIDGE_DEVICE_TOKEN", "WM_BRIDGE_URL", "TMUX", "TMUX_PANE"})
    EXPECT_FALSE(env.contains(gone)) << gone;
  EXPECT_EQ(env.value("WM_KEPT", ""), "yes");
}

// A CLI that gave up a streamed attempt after its text went out is still
// answering the call again: the live run ends at once with the error and takes
// the CLI along; read whole, the same output is the last attempt's answer.
TEST_F(StreamJsonRun, AttemptGivenUpAfterItsText) {
  const std::string fixture =
      std::string(WM_FIXTURES_DIR) + "/cli-screens/stream-json-stream-retried.jsonl";
  // Up to the first attempt's end and the retry notice, then still at work.
  auto started = std::chrono::steady_clock::now();
  // `head -n 8` sends the first attempt's text and the retry notice, then `exec sleep 30` keeps
  // the CLI alive with its output still open, so the run must end on what it read and not on end
  // of output.
  auto live = run(input(), deps(fake("head -n 8 " + fixture + "; exec sleep 30")));
  // Under 3s shows the run neither waited for the sleep nor spent an exit wait on it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(live.result);
  // A failed run's error reads "<code>: <message>".
  EXPECT_EQ(live.result.error(), kBrokeAfterText.code + ": " + kBrokeAfterText.message);
  EXPECT_EQ(live.events,
            (std::vector<std::string>{
                "start claude-sonnet-4-6 in=3", "text_start 0", "text 0 The answer is 42, an",
                "block_stop 0", "error " + kBrokeAfterText.code + " " + kBrokeAfterText.message,
                "message_stop"}));
  // The sleeping CLI must have been killed, not left running for 30s.
  EXPECT_TRUE(wait_gone(read_pid(dir_ / "pid")));

  auto in = input();
  // The same full output in Whole mode succeeds with the last attempt's text; out=13 is what that
  // output reports.
  in.text = StreamJsonText::Whole;
  auto whole = run(in, deps(fake("cat " + fixture)));
  ASSERT_TRUE(whole.result) << whole.result.error();
  EXPECT_EQ(whole.events, (std::vector<std::string>{"start claude-sonnet-4-6 in=3", "text_start 0",
                                                    "text 0 The answer is 42.", "block_stop 0",
                                                    "delta end_turn out=13", "message_stop"}));
}

// The run ends at the CLI's result line, whatever the CLI does after it (a
// user's session-end hook, say): the CLI has the exit wait to end, beside the
// call, and is then killed with its group.
TEST_F(StreamJsonRun, ResultLineEndsTheRun) {
  const std::string answer =
      "cat " + std::string(WM_FIXTURES_DIR) + "/cli-screens/stream-json-text.jsonl";
  const auto events = join(join({"start claude-sonnet-4-6 in=3"}, kAnswer42),
                           {"delta end_turn out=11", "message_stop"});
  const std::string go = (dir_ / "go").string();
  // The script answers, then loops until the `go` file exists, so the CLI is still running when
  // the run returns.
  auto o = run(input(), deps(fake(answer + "; while [ ! -e " + go + " ]; do sleep 0.02; done")));
  ASSERT_TRUE(o.result) << o.result.error();
  EXPECT_EQ(o.events, events);
  const pid_t ending = read_pid(dir_ / "pid");
  // The run returned while the CLI lived: the result line, not the exit, ended it.
  EXPECT_FALSE(gone(ending)) << "the run waited for the CLI to exit";
  wm::test::write_raw(go, "");
  // Creating `go` lets the script leave its loop and exit; it must then be gone, with the runner
  // having reaped it.
  EXPECT_TRUE(wait_gone(ending));

  const std::string grandchild = (dir_ / "grandchild").string();
  // The helper's pid goes to a .tmp file that `mv` then renames, so read_pid never sees a
  // half-written number. The CLI itself then stays in `sleep 30` after answering.
  auto lingering = fake("sleep 30 & echo $! > " + grandchild + ".tmp; mv " + grandchild + ".tmp " +
                        grandchild + "; " + answer + "; exec sleep 30");
  // With a 300ms exit wait the lingering CLI is killed along with its group, the background sleep
  // included, after the run has already succeeded.
  o = run(input(), deps(lingering), {.exit_wait = 300ms});
  ASSERT_TRUE(o.result) << o.result.error();
  EXPECT_EQ(o.events, events);
  EXPECT_TRUE(wait_gone(read_pid(dir_ / "pid")));
  EXPECT_TRUE(wait_gone(read_pid(grandchild)));
}

TEST_F(StreamJsonRun, EndsWithoutAResult) {
  // `error` is the whole "code: message" text, empty for success. `tail` is the events after the
  // start event, which every case has.
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
    std::vector<std::string> tail;
  };
  // The first case ends with no result line after exit 0: the open block is closed and the stop is
  // end_turn with out=0. `kill -TERM $$` ends the shell before it writes anything. `exec >&-`
  // closes stdout at once, so the runner reads end of output while the CLI sleeps on.
  const std::vector<Case> cases = {
      {"exit 0 succeeds",
       "printf '%s' '" + text_start() + text_delta("hi") + "'; exit 0",
       "",
       {"text_start 0", "text 0 hi", "block_stop 0", "delta end_turn out=0", "message_stop"}},
      {"exit 1 fails",
       "printf '%s' '" + text_start() + text_delta("hi") + "'; exit 1",
       "daemon_claude_exit_nonzero: claude exited 1 before result event",
       {"text_start 0", "text 0 hi", "block_stop 0",
        "error daemon_claude_exit_nonzero claude exited 1 before result event", "message_stop"}},
      {"a signal",
       "kill -TERM $$",
       "daemon_claude_exit_nonzero: claude exited (signaled) before result event",
       {"error daemon_claude_exit_nonzero claude exited (signaled) before result event",
        "message_stop"}},
      {"no exit after the end of output",
       "exec >&-; exec sleep 30",
       "daemon_claude_no_exit: claude did not exit within 5s after stdout EOF",
       {"error daemon_claude_no_exit claude did not exit within 5s after stdout EOF",
        "message_stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty prompt makes every start event "in=0"; the 300ms exit wait keeps the no-exit case
    // short.
    auto o = run(input(""), deps(fake(c.body)), {.exit_wait = 300ms});
    if (c.error.empty()) {
      EXPECT_TRUE(o.result);
    } else {
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error(), c.error);
    }
    EXPECT_EQ(o.events, join({"start claude-sonnet-4-6 in=0"}, c.tail));
    // Every case must leave the CLI gone, the one that never exits included.
    EXPECT_TRUE(wait_gone(read_pid(dir_ / "pid")));
  }
}

TEST_F(StreamJsonRun, NotFoundAndSpawnFailure) {
  // A binary that is not found fails before any event and before any token report.
  auto o = run(input(), deps(std::nullopt));
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(),
            "daemon_claude_not_found: claude binary not found on PATH (run `npm install -g "
            "@anthropic-ai/claude-code`)");
  EXPECT_TRUE(o.events.empty());
  EXPECT_TRUE(job_.empty());

  auto in = input();
  in.model = "claude-opus-4-1";
  // The path is found but does not exist, so the spawn fails. The start event has already gone
  // out, with no error event or message_stop after it; the failure is only in the result.
  o = run(in, deps(dir_ / "missing"));
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), "daemon_claude_spawn_failed: No such file or directory");
  EXPECT_EQ(o.events, std::vector<std::string>{"start claude-opus-4-1 in=3"});
}

// A run that stops early (an unreadable line, or its caller dropping it)
// kills the CLI and everything in its group, and reaps the CLI.
TEST_F(StreamJsonRun, ReleasedEarlyLeavesNothingRunning) {
  const std::string grandchild = (dir_ / "grandchild").string();
  const std::string spawn_helper =
      "sleep 30 & echo $! > " + grandchild + ".tmp; mv " + grandchild + ".tmp " + grandchild + "; ";

  // \377 can never occur in UTF-8, so reading this line fails. `wait` keeps the shell waiting on
  // its sleep, so only a kill ends either one.
  auto bad = run(input(), deps(fake(spawn_helper + "printf '\\377\\n'; wait")));
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error(),
            "daemon_stream_json_stdout_read: stream did not contain valid UTF-8");
  EXPECT_TRUE(wait_gone(read_pid(dir_ / "pid")));
  EXPECT_TRUE(wait_gone(read_pid(grandchild)));

  // Removed so the marker that triggers the caller's give-up below can only come from this
  // script's helper.
  std::filesystem::remove(grandchild);
  // Sends one open text block and then waits, so the run is still reading when the caller gives
  // up.
  auto bin = fake(spawn_helper + "printf '%s' '" + text_start() + "'; wait");
  auto [sink, stream] = make_stream_pair();
  // The run and a poll on the marker race under `||`: whichever finishes first wins, and the other
  // is cancelled. Index 1 means the poll won, so the run was dropped mid-stream.
  auto which = rt_.block_on([](StreamJsonInput in, StreamSink sink, StreamJsonDeps d,
                               std::filesystem::path marker) -> Task<std::size_t> {
    // The caller gives up once the CLI and its helper run.
    auto poll = [](std::filesystem::path marker) -> Task<void> {
      while (!std::filesystem::exists(marker)) co_await sleep_for(10ms);
    };
    auto give_up = poll(std::move(marker));
    auto running = run_stream_json(std::move(in), wm::test::emit_to(std::move(sink)), std::move(d));
    auto first = co_await (std::move(running) || std::move(give_up));
    co_return first.index();
  }(input(), std::move(sink), deps(bin), grandchild));
  EXPECT_EQ(which, 1u);
  EXPECT_TRUE(wait_gone(read_pid(dir_ / "pid")));
  // Dropping the run must have killed the CLI and its background helper.
  EXPECT_TRUE(wait_gone(read_pid(grandchild)));
}

// ---------------------------------------------------------------------------
// The turns around the run

TEST(StreamJsonTurn, ErrorTextsSplitIntoCodeAndMessage) {
  // A turn's error text splits into code and message only when the part before ": " starts with
  // "daemon_". "daemon_: short" splits, while "daemon: too short", a text with no colon, and "mcp
  // config write failed: EACCES" all keep the whole text under daemon_error. The message is
  // trimmed, so " API Error: 400 x \n" becomes "API Error: 400 x".
  struct Case {
    std::string text;
    TurnError split;
  };
  for (const auto& c : std::vector<Case>{
           {"daemon_max_timeout: hit hard cap of 600s",
            {"daemon_max_timeout", "hit hard cap of 600s"}},
           {"daemon_claude_api_error:  API Error: 400 x \n",
            {"daemon_claude_api_error", "API Error: 400 x"}},
           {"daemon_: short", {"daemon_", "short"}},
           {"daemon: too short", {"daemon_error", "daemon: too short"}},
           {"pty not started", {"daemon_error", "pty not started"}},
           {"mcp config write failed: EACCES", {"daemon_error", "mcp config write failed: EACCES"}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_turn_error(c.text), c.split);
  }
}

// Adds one session, one request with one client tool, the job store and the staged-call store that
// a turn reads and updates.
class StreamJsonTurns : public StreamJsonRun {
 protected:
  StreamJsonTurns() {
    session_.id = "sess-1";
    session_.working_dir = dir_.path();
    session_.tools_path = dir_ / "tools.json";
    session_.config_path = dir_ / "config.json";
    request_.call_id = "call-1";
    request_.params.model = "claude-opus-4-1";
    request_.params.messages = {{"user", "What is the weather in Paris?"}};
    request_.params.tools =
        std::vector<Json>{{{"name", "get_weather"}, {"input_schema", Json::object()}}};
    // The turn updates this job's state and error.
    jobs_.insert("call-1", "key");
    // Left over from an earlier turn: never reported.
    staged_.append("sess-1", {"toolu_old", "stale", Json::object()});
  }

  // The stand-in CLI at `bin`; the MCP tool server stages `calls` while it runs.
  StreamJsonTurnDeps turn_deps(std::optional<std::filesystem::path> bin,
                               std::vector<StagedToolCall> calls = {}) {
    StreamJsonTurnDeps d;
    // Staging happens when the binary is looked up, before the CLI starts, as a tool server would
    // during the turn. An empty `calls` stages nothing.
    d.runner.find_bin = [this, bin, calls](unsigned) -> Task<std::optional<std::filesystem::path>> {
      for (const auto& c : calls) staged_.append("sess-1", c);
      co_return bin;
    };
    d.jobs = &jobs_;
    d.staged = &staged_;
    // Writes "{}" to the session's config path. When `config_error_` is set it fails with that
    // text instead, before any CLI starts.
    d.write_mcp_config = [this](const TurnSession& s) -> Result<void> {
      if (config_error_) return unexpected(*config_error_);
      wm::test::write_raw(s.config_path, "{}");
      return {};
    };
    return d;
  }

  std::vector<std::string> stream(StreamJsonTurnDeps d) {
    auto [sink, stream] = make_stream_pair();
    // `ran_` keeps the turn's own result, since errors also reach the stream as events.
    ran_ = rt_.block_on(stream_json_stream_turn(session_, request_, std::move(sink), std::move(d)));
    auto events = describe(rt_.block_on(wm::test::drain(std::move(stream))));
    // Strips the fresh message id, as `run` does.
    if (!events.empty() && events[0].rfind("start msg_", 0) == 0)
      events[0] = "start " + events[0].substr(events[0].find(' ', 6) + 1);
    return events;
  }

  // The next turn is a call of its own, with a job of its own.
  void new_call(const std::string& id) {
    // Each call gets its own job, so a test can read one call's state without another call's
    // changing it.
    request_.call_id = id;
    jobs_.insert(id, "key");
  }

  TurnSession session_;
  ProviderRequest request_;
  JobStatusStore jobs_;
  StagedToolCallStore staged_;
  // Empty means the config write succeeds.
  std::optional<std::string> config_error_;
  // Starts as a success and is only set by `stream`.
  Result<void> ran_;  // what the last streamed turn returned
};

// Staged under id toolu_1; the turn reports it as a tool_use block after the text.
const StagedToolCall kWeatherCall{"toolu_1", "get_weather", {{"city", "Paris"}}};

TEST_F(StreamJsonTurns, StreamedTurnReportsStagedCallsBeforeItsEnd) {
  auto bin = fake("cat " + std::string(WM_FIXTURES_DIR) + "/cli-screens/stream-json-text.jsonl");
  // The staged call follows the text as block 1, with its input as one json event. The stop reason
  // becomes tool_use, while the output count stays the text's 11.
  EXPECT_EQ(stream(turn_deps(bin, {kWeatherCall})),
            join(join({"start claude-opus-4-1 in=8"}, kAnswer42),
                 {"tool_start 1 toolu_1 get_weather", "json 1 {\"city\":\"Paris\"}", "block_stop 1",
                  "delta tool_use out=11", "message_stop"}));
  EXPECT_TRUE(ran_) << ran_.error();
  // The request's tools as compact JSON, with keys in the order shown.
  EXPECT_EQ(wm::test::read_raw(session_.tools_path),
            R"([{"input_schema":{},"name":"get_weather"}])");
  // Reported calls leave the store, and so does the stale toolu_old, which never shows up in the
  // events.
  EXPECT_EQ(staged_.count("sess-1"), 0u);
  auto job = jobs_.get("call-1");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, JobState::Complete);
  EXPECT_EQ(job->model, "claude-opus-4-1");
}

TEST_F(StreamJsonTurns, StreamedFailuresEndWithOneError) {
  // The script exits 1 after the result line; the error is the result's 400, not the nonzero exit.
  auto fail400 = fake("cat " + std::string(WM_FIXTURES_DIR) +
                      "/cli-screens/stream-json-fail400.jsonl; exit 1");
  EXPECT_EQ(
      stream(turn_deps(fail400)),
      (std::vector<std::string>{
          "start claude-opus-4-1 in=8",
          "error daemon_claude_api_error API Error: 400 mock: FAIL400 requested", "message_stop"}));
  auto job = jobs_.get("call-1");
  ASSERT_TRUE(job && job->error);
  EXPECT_EQ(job->state, JobState::Error);
  EXPECT_EQ(job->error->code, "daemon_claude_api_error");
  // Returned as well, for the log.
  ASSERT_FALSE(ran_);
  // `ran_` carries the same error as "code: message", for logging.
  EXPECT_EQ(ran_.error(), "daemon_claude_api_error: API Error: 400 mock: FAIL400 requested");

  // Without a binary the turn still ends its stream, with an error event and message_stop but no
  // start event.
  EXPECT_EQ(stream(turn_deps(std::nullopt)),
            (std::vector<std::string>{
                "error daemon_claude_not_found claude binary not found on PATH (run `npm install "
                "-g @anthropic-ai/claude-code`)",
                "message_stop"}));

  // A failing config write keeps the CLI from starting. Its text has no "daemon_" code, so the
  // event shows it under daemon_error while `ran_` keeps the raw text.
  config_error_ = "mcp config write failed: Permission denied";
  EXPECT_EQ(stream(turn_deps(fail400)),
            (std::vector<std::string>{
                "error daemon_error mcp config write failed: Permission denied", "message_stop"}));
  ASSERT_FALSE(ran_);
  EXPECT_EQ(ran_.error(), "mcp config write failed: Permission denied");
}

TEST_F(StreamJsonTurns, WholeTurn) {
  auto bin = fake("cat " + std::string(WM_FIXTURES_DIR) + "/cli-screens/stream-json-text.jsonl");
  auto r =
      rt_.block_on(stream_json_complete_turn(session_, request_, turn_deps(bin, {kWeatherCall})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, (std::vector<ContentBlock>{
                            TextBlock{"The answer is 42."},
                            ToolUseBlock{"toolu_1", "get_weather", {{"city", "Paris"}}}}));
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_EQ(r->model, "claude-opus-4-1");
  // The provider name the reply reports for these turns.
  EXPECT_EQ(r->provider, "claude-cli");
  EXPECT_EQ(r->input_tokens, 8u);  // the 29 bytes of the prompt
  EXPECT_EQ(r->output_tokens, 11u);
  EXPECT_EQ(r->id.rfind("msg_", 0), 0u);
  EXPECT_EQ(jobs_.get("call-1")->state, JobState::Complete);

  auto notlogged = fake("cat " + std::string(WM_FIXTURES_DIR) +
                        "/cli-screens/stream-json-notloggedin.jsonl; exit 1");
  r = rt_.block_on(stream_json_complete_turn(session_, request_, turn_deps(notlogged)));
  ASSERT_FALSE(r);
  // The CLI's "not logged in" result is the error, though the script also exits 1.
  EXPECT_EQ(r.error(), "daemon_claude_not_logged_in: Not logged in · Please run /login");
  EXPECT_EQ(jobs_.get("call-1")->error->code, "daemon_claude_not_logged_in");
}

// Text before a client's tool and text after its placeholder result are two
// upstream messages, each with its own block 0: the whole reply keeps them
// apart, as the streamed one does, and the staged call comes after both.
TEST_F(StreamJsonTurns, WholeTurnKeepsTextBlocksApart) {
  // Two upstream messages, each with its own block 0. The tool_use block in the output, with its
  // prefixed name, is not what gets reported; the staged get_weather call is.
  const std::string out = R"(
{"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","model":"claude-opus-4-1","usage":{"input_tokens":20,"output_tokens":1}}}}
{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}}}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"check."}}}
{"type":"assistant","message":{"content":[{"type":"text","text":"Let me check."}]}}
{"type":"stream_event","event":{"type":"content_block_stop","index":0}}
{"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"mcp__bw__get_weather","input":{}}}}
{"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\": \"Paris\"}"}}}
{"type":"stream_event","event":{"type":"content_block_stop","index":1}}
{"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30}}}
{"type":"stream_event","event":{"type":"message_stop"}}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"standin result for get_weather"}]}]}}
{"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_2","model":"claude-opus-4-1","usage":{"input_tokens":60,"output_tokens":1}}}}
{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Sunny."}}}
{"type":"assistant","message":{"content":[{"type":"text","text":"Sunny."}]}}
{"type":"stream_event","event":{"type":"content_block_stop","index":0}}
{"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}}}
{"type":"stream_event","event":{"type":"message_stop"}}
{"type":"result","subtype":"success","is_error":false,"result":"Sunny.","usage":{"input_tokens":80,"output_tokens":35}}
)";
  // Written to a file so the script can `cat` it like the fixtures.
  wm::test::write_raw(dir_ / "two-texts.jsonl", out);
  auto bin = fake("cat " + (dir_ / "two-texts.jsonl").string());
  auto r =
      rt_.block_on(stream_json_complete_turn(session_, request_, turn_deps(bin, {kWeatherCall})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, (std::vector<ContentBlock>{
                            TextBlock{"Let me check."}, TextBlock{"Sunny."},
                            ToolUseBlock{"toolu_1", "get_weather", {{"city", "Paris"}}}}));
  // tool_use comes from the staged call, although the output's last stop reason was end_turn.
  EXPECT_EQ(r->stop_reason, "tool_use");
}

// Past the wall-clock limit the run is dropped and its CLI killed, whole
// or streamed (a CLI still busy with the turn, its agents, say, after part
// of the answer went out).
TEST_F(StreamJsonTurns, TurnPastItsLimit) {
  // The error names the request's limit in ms.
  const std::string timeout =
      "daemon_stream_json_timeout: stream-json runner exceeded 300ms wall-clock";
  request_.timeout_ms = 300;
  // `exec` keeps the script's pid for the sleep, so the recorded pid is the process that must be
  // killed.
  auto bin = fake("exec sleep 30");
  auto r = rt_.block_on(stream_json_complete_turn(session_, request_, turn_deps(bin)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), timeout);
  EXPECT_EQ(jobs_.get("call-1")->error->code, "daemon_stream_json_timeout");
  EXPECT_TRUE(wait_gone(read_pid(dir_ / "pid")));

  const std::string fixture =
      std::string(WM_FIXTURES_DIR) + "/cli-screens/stream-json-agent-one.jsonl";
  // Six lines of the agent fixture go out, so the streamed turn has already sent events when the
  // limit passes.
  auto busy = fake("head -n 6 " + fixture + "; exec sleep 30");
  new_call("call-2");
  // A separate call, so call-1's job from the whole turn stays as it was.
  const auto events = stream(turn_deps(busy));
  ASSERT_FALSE(events.empty());
  // Whatever went out before, the stream ends with exactly the timeout error and message_stop.
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"error daemon_stream_json_timeout stream-json runner "
                                      "exceeded 300ms wall-clock",
                                      "message_stop"}));
  ASSERT_FALSE(ran_);
  EXPECT_EQ(ran_.error(), timeout);
  ASSERT_TRUE(jobs_.get("call-2")->error);
  EXPECT_EQ(jobs_.get("call-2")->error->code, "daemon_stream_json_timeout");
  EXPECT_TRUE(wait_gone(read_pid(dir_ / "pid")));
}

// The caller's limit, whole and streamed: one that passes fails the call with
// its own value; one the clock cannot count from now is no limit.
TEST_F(StreamJsonTurns, CallersLimits) {
  const auto answers =
      fake("cat " + std::string(WM_FIXTURES_DIR) + "/cli-screens/stream-json-text.jsonl");
  const auto hangs = fake("exec sleep 30");
  const auto answered = join(join({"start claude-opus-4-1 in=8"}, kAnswer42),
                             {"delta end_turn out=11", "message_stop"});
  struct Case {
    uint64_t limit_ms;
    bool passes;
  };
  // 0 is a limit that has already passed, not "no limit". 300ms passes while `hangs` sleeps. The
  // three huge values can't be added to the current time on steady_clock's usual nanosecond ticks
  // (10^13 ms is 10^19 ns, beyond a signed 64-bit count), so they mean no limit.
  const Case cases[] = {{0, true},
                        {300, true},
                        {10'000'000'000'000, false},
                        {uint64_t{1} << 63, false},
                        {std::numeric_limits<uint64_t>::max(), false}};
  for (const auto& c : cases) {
    const std::string limit = std::to_string(c.limit_ms);
    SCOPED_TRACE(limit + "ms");
    request_.timeout_ms = c.limit_ms;
    const std::string timeout =
        "daemon_stream_json_timeout: stream-json runner exceeded " + limit + "ms wall-clock";
    // A stand-in the limit stopped early may not have started.
    auto expect_ended = [&] {
      if (std::filesystem::exists(dir_ / "pid")) {
        EXPECT_TRUE(wait_gone(read_pid(dir_ / "pid")));
      }
      std::filesystem::remove(dir_ / "pid");
    };

    new_call("whole-" + limit);
    auto r = rt_.block_on(
        stream_json_complete_turn(session_, request_, turn_deps(c.passes ? hangs : answers)));
    if (c.passes) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), timeout);
      ASSERT_TRUE(jobs_.get(request_.call_id)->error);
      EXPECT_EQ(jobs_.get(request_.call_id)->error->code, "daemon_stream_json_timeout");
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->content, std::vector<ContentBlock>{TextBlock{"The answer is 42."}});
      EXPECT_EQ(jobs_.get(request_.call_id)->state, JobState::Complete);
    }
    expect_ended();

    new_call("streamed-" + limit);
    const auto events = stream(turn_deps(c.passes ? hangs : answers));
    if (c.passes) {
      // At least the error and message_stop; the hanging CLI sends nothing before them.
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
                (std::vector<std::string>{"error daemon_stream_json_timeout stream-json runner "
                                          "exceeded " +
                                              limit + "ms wall-clock",
                                          "message_stop"}));
      ASSERT_FALSE(ran_);
      EXPECT_EQ(ran_.error(), timeout);
      ASSERT_TRUE(jobs_.get(request_.call_id)->error);
      EXPECT_EQ(jobs_.get(request_.call_id)->error->code, "daemon_stream_json_timeout");
    } else {
      EXPECT_EQ(events, answered);
      EXPECT_TRUE(ran_) << ran_.error();
      EXPECT_EQ(jobs_.get(request_.call_id)->state, JobState::Complete);
    }
    expect_ended();
  }
}

// Once the CLI's result line is read the call's outcome stands: a CLI that
// goes on past the caller's limit after it (a user's session-end hook) fails
// nothing, whole or streamed, and the call of the client's tool it staged goes
// out. The reply does not wait for the CLI to end.
TEST_F(StreamJsonTurns, LimitAfterTheResultLineFailsNothing) {
  const std::string go = (dir_ / "go").string();
  // The script answers, then lingers until `go` exists, past the point where the reply has
  // returned.
  const auto lingers =
      fake("cat " + std::string(WM_FIXTURES_DIR) +
           "/cli-screens/stream-json-text.jsonl; while [ ! -e " + go + " ]; do sleep 0.02; done");
  // A limit that can pass while the CLI lingers, since nothing here creates `go` before the reply
  // is checked.
  request_.timeout_ms = 2000;
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    // Removed so the second round's CLI lingers as well.
    std::filesystem::remove(go);
    new_call(streamed ? "call-streamed" : "call-whole");
    if (streamed) {
      EXPECT_EQ(stream(turn_deps(lingers, {kWeatherCall})),
                join(join({"start claude-opus-4-1 in=8"}, kAnswer42),
                     {"tool_start 1 toolu_1 get_weather", "json 1 {\"city\":\"Paris\"}",
                      "block_stop 1", "delta tool_use out=11", "message_stop"}));
      EXPECT_TRUE(ran_) << ran_.error();
    } else {
      auto r = rt_.block_on(
          stream_json_complete_turn(session_, request_, turn_deps(lingers, {kWeatherCall})));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->content, (std::vector<ContentBlock>{
                                TextBlock{"The answer is 42."},
                                ToolUseBlock{"toolu_1", "get_weather", {{"city", "Paris"}}}}));
      EXPECT_EQ(r->stop_reason, "tool_use");
    }
    auto job = jobs_.get(request_.call_id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, JobState::Complete);
    // The job holds no error: the limit, had it passed, came after the result line.
    EXPECT_FALSE(job->error);
    const pid_t cli = read_pid(dir_ / "pid");
    // The reply came back while the CLI still ran, so neither mode waited for its exit.
    EXPECT_FALSE(gone(cli)) << "the reply waited for the CLI to end";
    wm::test::write_raw(go, "");
    // Once `go` exists the CLI ends, and it must be gone.
    EXPECT_TRUE(wait_gone(cli));
  }
}

}  // namespace
}  // namespace wm::pty
