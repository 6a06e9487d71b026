#pragma once
// A mock of the Messages API that the real claude CLI accepts: streamed
// answers with the standard event sequence, scripted by what the latest user
// turn says. It answers text, a tool call through the CLI's deferred tool
// search (ToolSearch first, then `mcp__bw__<name>`, then text once the tool's
// result is back; or only when the request offers that tool, as a model
// would), an HTTP error the CLI does not retry (a spent usage limit among
// them), a stream that breaks after part of its text, or a refusal the CLI
// continues. Every messages call is recorded with the times it arrived, its
// first text delta left and its answer ended.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "support/mock_upstream.hpp"

namespace wm::test {

// The API's messages for two failures a subscription user meets (HTTP 400).
inline constexpr const char* kPromptTooLongMessage =
    "prompt is too long: 212345 tokens > 200000 maximum";
inline constexpr const char* kCreditTooLowMessage =
    "Your credit balance is too low to access the Anthropic API. Please go to Plans & Billing to "
    "upgrade or purchase credits.";

struct MockAnswer {
  enum class Kind { Text, ToolCall, Fail, BrokenStream, Refusal };
  Kind kind = Kind::Text;
  // Text: the answer. ToolCall: the answer once the tool's result is back.
  // BrokenStream: the whole answer to a request without streaming.
  // Refusal: the text refused (stop reason "refusal").
  std::string text;
  std::string tool;  // ToolCall: the MCP tool's own name (called as mcp__bw__<tool>)
  // ToolCall: a tool of the CLI's own (`tool` is its name, "Bash"), called
  // by that name at once, not through the tool search.
  bool builtin = false;
  // ToolCall (builtin): one of the CLI's deferred tools, loaded through the
  // tool search first when the request does not carry it in `tools` (when
  // the search finds nothing, the model calls it all the same).
  bool deferred = false;
  // ToolCall: what follows the call's result in place of the text `text`.
  std::shared_ptr<MockAnswer> next;
  // ToolCall: text the model writes before the call, in the same message.
  std::string lead;
  Json input = Json::object();  // ToolCall: its arguments
  // ToolCall: the CLI's own agents (`Agent` calls, these their arguments)
  // started in the same message as the call, before it.
  std::vector<Json> agents;
  unsigned status = 400;  // Fail
  std::string message;    // Fail: the error's message
  // Fail: headers sent besides request-id and `x-should-retry: false`.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string partial;  // BrokenStream: the text streamed before the connection closes
  std::string then;     // Refusal: the answer to the CLI's request continuing after it
  // Text (ToolCall: the text after the tool's result): the pause before
  // this answer starts, in place of the mock's answer_delay.
  std::optional<std::chrono::milliseconds> start_delay;
  // Text (ToolCall: the text after the tool's result): the pause before
  // every event after the first, in place of the mock's event_delay (a
  // model's pace for a tall answer).
  std::optional<std::chrono::milliseconds> event_delay;
  // BrokenStream: the pause before every event of a streamed attempt after its
  // first, in place of the mock's event_delay.
  std::optional<std::chrono::milliseconds> partial_delay;
  // ToolCall: the text answered instead when the request does not offer the
  // tool (offered_mcp_tools); nullopt: the tool is called regardless.
  std::optional<std::string> unless_offered;
  // Text (ToolCall: the text after the tool's result): streamed in pieces
  // of this many code points (a model's pace in characters a second)
  // instead of word by word; 0: words.
  std::size_t piece_chars = 0;
  // ToolCall: once this call's result is back, this answer (another call,
  // its lead first) comes instead of `text`.
  std::shared_ptr<const MockAnswer> next_call;

  static MockAnswer say(std::string text);
  // `text`, its words `pace` apart.
  static MockAnswer say_paced(std::string text, std::chrono::milliseconds pace);
  // `text` after `wait`, in pieces of `chars` code points `every` apart.
  static MockAnswer say_in_pieces(std::string text, std::size_t chars,
                                  std::chrono::milliseconds every, std::chrono::milliseconds wait);
  static MockAnswer call_tool(std::string tool, Json input, std::string then = "Tool done.");
  // Calls one of the CLI's own tools ("Bash") by its name, then says `then`.
  static MockAnswer call_builtin(std::string tool, Json input, std::string then);
  // Calls the CLI's own deferred tools (`calls`: name and arguments) one
  // after another, each in a message of its own once the previous result is
  // back, then says `then`.
  static MockAnswer call_deferred(std::vector<std::pair<std::string, Json>> calls,
                                  std::string then);
  // Starts the CLI's own agents (its `Agent` tool), all in one message
  // after `lead`, one for each of `agents` (their description, prompt and
  // type), then says `then` once their results are back.
  static MockAnswer start_agents(std::vector<Json> agents, std::string lead, std::string then);
  // The same agents beside a call of the MCP tool `tool` (found through the
  // tool search first), then `then` once all results are back.
  static MockAnswer call_tool_beside_agents(std::string tool, Json input, std::vector<Json> agents,
                                            std::string lead, std::string then);
  // Calls the tool when the request offers it, else says `otherwise`.
  static MockAnswer call_tool_if_offered(std::string tool, Json input, std::string otherwise,
                                         std::string then = "Tool done.");
  // HTTP `status` with an error body of the type the API gives it, and
  // `x-should-retry: false`: the CLI draws its failure line without backing
  // off and retrying (a 401 it still sends twice, about 0.6 s apart).
  static MockAnswer fail(unsigned status, std::string message);
  // A spent usage limit of a subscription: 429 `rate_limit_error` with
  // `anthropic-ratelimit-unified-status: rejected`, the window `claim`
  // ("five_hour", "seven_day") and its reset `reset_in` from now (unix
  // seconds).
  static MockAnswer usage_limit(std::string claim = "five_hour",
                                std::chrono::seconds reset_in = std::chrono::hours(2));
  // Every streamed request gets `partial`, then its body ends without
  // content_block_stop, message_delta or message_stop: the CLI 2.1.328 tries
  // twice, then asks without streaming and gets `text` as one JSON message.
  // (A connection cut mid-body instead makes it retry the stream with
  // back-off, ten times.) With `partial_delay` the attempts arrive in
  // visible steps: the CLI draws their whole lines before the body ends.
  static MockAnswer stream_breaks(
      std::string partial, std::string text = "The answer is 42.",
      std::optional<std::chrono::milliseconds> partial_delay = std::nullopt);
  // `refused` with stop reason "refusal"; the next request whose last
  // assistant message is that text (the CLI continuing once) gets `then`.
  static MockAnswer refuse(std::string refused, std::string then);
  // `first`, then `second` once the first call's result is back: calls in
  // one turn, one after another.
  static MockAnswer then_call(MockAnswer first, MockAnswer second);
};

// `a` streamed at a model's pace: pieces of 20 code points at `rate`
// characters a second, after a 200 ms wait.
MockAnswer paced(MockAnswer a, unsigned rate = 2000);

// The arguments of a call of the CLI's `Agent` tool: a general-purpose
// agent given `prompt`.
Json agent_input(const std::string& description, const std::string& prompt);

// The MCP tools (`mcp__bw__<name>`) a model request offers, as the CLI
// tells the model in its messages: a paragraph saying deferred tools are (now,
// again) available adds the names it holds, one saying they are no longer
// available takes them away. (A CLI that keeps its conversation still names
// earlier turns' tools in their calls, and keeps their schemas in `tools`
// for the history's tool references.)
std::set<std::string> offered_mcp_tools(const Json& body);

// One POST /v1/messages as the mock saw and answered it.
struct MessagesCall {
  using TimePoint = std::chrono::steady_clock::time_point;
  Json body;              // the request (null when it did not parse)
  std::string model;      // its "model"
  std::string user_text;  // text of its latest user turn
  // "text", "tool_search", "tool_use", "error", "broken" (a stream cut
  // short), "refusal", "unknown"
  std::string answered;
  std::string answer_text;  // the text answered (streamed or not), if any
  TimePoint received{};     // request headers arrived
  TimePoint first_delta{};  // first text delta written (epoch when none)
  TimePoint finished{};     // last event written (epoch until then)
  bool stream = false;
};

struct MockMessagesOptions {
  // Pause before every event after the first; streamed answers arrive in
  // visible steps when it is not zero.
  std::chrono::milliseconds event_delay{0};
  // Pause before a streamed answer starts (an upstream's time to first byte).
  std::chrono::milliseconds answer_delay{0};
};

class MockMessagesApi;
// Whether a request to the model, in the conversation holding `marker`,
// carries a tool result refused (`is_error`) and `words`: in that result, or
// (`in_result` false) anywhere in the conversation.
bool told_no(const MockMessagesApi& api, const std::string& marker, const std::string& words,
             bool in_result = true);

class MockMessagesApi {
 public:
  explicit MockMessagesApi(MockMessagesOptions options = {});
  ~MockMessagesApi();
  MockMessagesApi(const MockMessagesApi&) = delete;
  MockMessagesApi& operator=(const MockMessagesApi&) = delete;

  // "http://127.0.0.1:{port}": the value for ANTHROPIC_BASE_URL.
  std::string base_url() const;

  // The answer to a prompt no rule matches (at first: say "The answer is 42.").
  void answer(MockAnswer a);
  // The answer when the latest user turn contains `marker` (the first
  // matching rule wins).
  void when_prompt_has(std::string marker, MockAnswer a);

  std::vector<MessagesCall> calls() const;
  // Waits until `n` messages calls have finished their answers.
  bool wait_finished(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  MockUpstream& server();

  struct State;

 private:
  MockUpstream server_;
  std::shared_ptr<State> state_;
};

}  // namespace wm::test
