/*
 * Drives OpenAiProvider end to end against a local MockUpstream HTTP server. It checks the exact
 * request sent, how HTTP statuses and transport failures become ProviderError kinds, and how a
 * server-sent-event body becomes StreamEvents. The fixture builds each provider from a
 * SettingsLock, an HttpClient and the mock's URL, then runs its coroutines to completion on a
 * two-thread Runtime through block_on. test::describe renders stream results as one-line strings,
 * so expected event sequences read as short text scripts. Because the mock counts every request,
 * tests can prove that a call without a key never reaches the network.
 */
#include "daemon/providers/openai.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/http_provider_support.hpp"
#include "support/mock_upstream.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::MockResponse;
using test::MockUpstream;

// The mock answers only POSTs registered on this path, and SendsExactRequest checks that the
// request target equals it.
constexpr const char* kChatPath = "/v1/chat/completions";

// Two text blocks plus a system string, so sent bodies show the system message first and the
// blocks joined by a newline; this requested model maps to gpt-4o.
ProviderRequest chat_request() {
  ProviderRequest r;
  r.params.model = "claude-sonnet-4-6";
  r.params.max_tokens = 100;
  r.params.system = "be brief";
  r.params.messages.push_back(
      {"user", Json::parse(R"([{"type":"text","text":"hi"},{"type":"text","text":"there"}])")});
  r.session_id = "s";
  r.call_id = "c";
  return r;
}

using test::open_and_drain;

class OpenAiProviderTest : public ::testing::Test {
 protected:
  // Runs the HTTP library's process-wide setup before any provider in the test makes a client
  // call.
  OpenAiProviderTest() { http_global_init(); }

  // An empty endpoint means the mock's chat URL; tests pass another to reach a refusing port or an
  // unsupported scheme. Each provider gets its own SettingsLock built from a copy of the settings.
  ProviderPtr provider(std::string key = "sk-test", HttpClientConfig config = {},
                       std::string endpoint = "") {
    DaemonSettings s;
    s.openai_api_key = std::move(key);
    return std::make_shared<OpenAiProvider>(std::make_shared<SettingsLock>(s), HttpClient(config),
                                            endpoint.empty() ? mock.url(kChatPath) : endpoint);
  }

  Result<MessageRecord, ProviderError> complete(ProviderPtr p, ProviderRequest r = chat_request()) {
    // block_on runs the provider's coroutine on rt and returns its result.
    return rt.block_on(p->complete(std::move(r)));
  }
  Result<std::vector<StreamEvent>, ProviderError> stream_all(ProviderPtr p,
                                                             ProviderRequest r = chat_request()) {
    // open_and_drain opens the stream and collects its events. An error result means opening
    // failed; failures after opening show up as error events inside the vector.
    return rt.block_on(open_and_drain(std::move(p), std::move(r)));
  }

  // Declared before rt, so rt is destroyed first and its threads stop before the mock server goes
  // away.
  MockUpstream mock;
  Runtime rt{2};
};

// --- probe and key -------------------------------------------------------------

TEST_F(OpenAiProviderTest, ProbeReportsKeyWithoutNetwork) {
  // probe only looks at whether a key is set; the zero request count shows it sends nothing.
  EXPECT_EQ(rt.block_on(provider("")->probe()),
            ProviderHealth::down("openai_api_key not set in settings"));
  EXPECT_EQ(rt.block_on(provider("sk")->probe()), ProviderHealth::up());
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(OpenAiProviderTest, CallsWithoutKeyAreUnavailableWithoutNetwork) {
  auto p = provider("");
  EXPECT_EQ(complete(p).error(), ProviderError::unavailable("openai_api_key not set"));
  EXPECT_EQ(stream_all(p).error(), ProviderError::unavailable("openai_api_key not set"));
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(OpenAiProviderTest, KeyIsReadAtEachCall) {
  auto settings = std::make_shared<SettingsLock>(DaemonSettings{});
  // This provider shares the SettingsLock the test keeps. The test then writes a key after
  // construction, and the next probe and request must use it.
  auto p = std::make_shared<OpenAiProvider>(settings, HttpClient{}, mock.url(kChatPath));
  EXPECT_TRUE(rt.block_on(p->probe()).is_down());
  settings->write([](DaemonSettings& s) { s.openai_api_key = "sk-late"; });
  EXPECT_TRUE(rt.block_on(p->probe()).is_up());
  mock.on("POST", kChatPath, MockResponse::json(200, R"({"choices":[]})"));
  ASSERT_TRUE(complete(p).has_value());
  ASSERT_EQ(mock.request_count(), 1u);
  // The key read at call time is sent as a Bearer authorization header.
  EXPECT_EQ(*mock.requests()[0].header("authorization"), "Bearer sk-late");
}

// --- request bytes -------------------------------------------------------------

TEST_F(OpenAiProviderTest, SendsExactRequest) {
  struct Case {
    bool stream;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The two bodies differ only in stream and stream_options. The streamed request adds an accept
  // header for event streams after the two headers both requests share.
  const Case cases[] = {
      {false,
       {{"authorization", "Bearer sk-test"}, {"content-type", "application/json"}},
       R"({"max_tokens":100,"messages":[{"content":"be brief","role":"system"},)"
       R"({"content":"hi\nthere","role":"user"}],"model":"gpt-4o","stream":false})"},
      {true,
       {{"authorization", "Bearer sk-test"},
        {"content-type", "application/json"},
        {"accept", "text/event-stream"}},
       R"({"max_tokens":100,"messages":[{"content":"be brief","role":"system"},)"
       R"({"content":"hi\nthere","role":"user"}],"model":"gpt-4o","stream":true,)"
       R"("stream_options":{"include_usage":true}})"},
  };
  // An answer with no choices is enough for both modes: complete accepts it, and the stream result
  // is discarded because only the sent request is checked.
  mock.on("POST", kChatPath, MockResponse::json(200, R"({"choices":[]})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream ? "stream" : "complete");
    std::size_t before = mock.request_count();
    if (c.stream) {
      (void)stream_all(provider());
    } else {
      ASSERT_TRUE(complete(provider()).has_value());
    }
    // Waits until the mock has recorded the new request as complete before its method, target,
    // body and headers are inspected.
    ASSERT_TRUE(mock.wait_until(
        [&](const auto& reqs) { return reqs.size() == before + 1 && reqs.back().complete; }));
    const test::MockRequest req = mock.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, kChatPath);
    EXPECT_EQ(req.body, c.body);
    // Our headers, in the order they were sent.
    std::vector<std::pair<std::string, std::string>> ours;
    // Keeps only the wanted headers, in the order the request carried them, so headers the HTTP
    // client adds on its own are ignored while order is still pinned.
    for (const auto& [name, value] : req.headers) {
      for (const auto& [want, unused] : c.headers) {
        if (name == want) ours.emplace_back(name, value);
      }
    }
    EXPECT_EQ(ours, c.headers);
    if (!c.stream) {
      // A whole-answer request must not ask for an event stream.
      EXPECT_NE(req.header("accept") ? *req.header("accept") : "", "text/event-stream");
    }
  }
}

// --- whole answers -------------------------------------------------------------

TEST_F(OpenAiProviderTest, CompleteReadsAnswer) {
  mock.on("POST", kChatPath,
          MockResponse::json(200, R"({"id":"chatcmpl-9","model":"gpt-4o-2024","choices":[{
            "message":{"role":"assistant","content":"Hi!","tool_calls":[
              {"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]},
            "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":4}})"));
  auto r = complete(provider());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->provider, "openai");
  // The model comes from the answer, not from the mapped request name.
  EXPECT_EQ(r->model, "gpt-4o-2024");
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_EQ(r->content, (std::vector<ContentBlock>{TextBlock{"Hi!"},
                                                   ToolUseBlock{"call_1", "f", Json{{"x", 1}}}}));
  EXPECT_EQ(r->input_tokens, 12u);
  EXPECT_EQ(r->output_tokens, 4u);
  // rfind from position 0 tests that the id starts with msg_.
  EXPECT_EQ(r->id.rfind("msg_", 0), 0u);
}

TEST_F(OpenAiProviderTest, CompleteRejectsUnparseableAnswer) {
  // A truncated JSON body under status 200 must become a Transient error with the parse prefix,
  // not a partial record.
  mock.on("POST", kChatPath, MockResponse::json(200, "{\"choices\": ["));
  auto r = complete(provider());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProviderErrorKind::Transient);
  EXPECT_EQ(r.error().message.rfind("parse OpenAI response JSON: ", 0), 0u) << r.error().message;
}

// --- failures before the stream opens -----------------------------------------

struct StatusCase {
  unsigned status;
  ProviderErrorKind kind;
};

// Combines the provider fixture with a status parameter, so each status runs through real HTTP
// calls as well as the direct mapping function.
class OpenAiStatus : public OpenAiProviderTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(OpenAiStatus, MapsStatusForBothOperations) {
  const StatusCase& c = GetParam();
  // 600 two-byte characters: the message keeps the first 500 whole.
  std::string body;
  // The body is 1200 bytes and cut is its first 1000, so the expected message ends on a character
  // boundary rather than inside a two-byte sequence.
  for (int i = 0; i < 600; ++i) body += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "\xC3\xA9";
  mock.on("POST", kChatPath, MockResponse::text(c.status, body, "text/plain"));
  // complete, stream opening and a direct openai_status_error call must all give this same error,
  // so both network paths share one status mapping.
  ProviderError want{c.kind, "OpenAI API " + std::to_string(c.status) + ": " + cut};
  auto p = provider();
  EXPECT_EQ(complete(p).error(), want);
  EXPECT_EQ(stream_all(p).error(), want);
  EXPECT_EQ(openai_status_error(static_cast<int>(c.status), body), want);
}

// 400, 401 and 403 are Refused, 429 and the 5xx values tried are Unavailable, and the other
// statuses tried, including a redirect, are Transient.
INSTANTIATE_TEST_SUITE_P(Table, OpenAiStatus,
                         ::testing::Values(StatusCase{400, ProviderErrorKind::Refused},
                                           StatusCase{401, ProviderErrorKind::Refused},
                                           StatusCase{403, ProviderErrorKind::Refused},
                                           StatusCase{429, ProviderErrorKind::Unavailable},
                                           StatusCase{500, ProviderErrorKind::Unavailable},
                                           StatusCase{529, ProviderErrorKind::Unavailable},
                                           StatusCase{599, ProviderErrorKind::Unavailable},
                                           StatusCase{302, ProviderErrorKind::Transient},
                                           StatusCase{404, ProviderErrorKind::Transient},
                                           StatusCase{409, ProviderErrorKind::Transient}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(OpenAiProviderTest, ShortStatusBodyIsKeptWhole) {
  // Bodies under the limit, including an empty one, are appended whole after the status and a
  // colon.
  EXPECT_EQ(openai_status_error(401, "bad key"), ProviderError::refused("OpenAI API 401: bad key"));
  EXPECT_EQ(openai_status_error(503, ""), ProviderError::unavailable("OpenAI API 503: "));
}

TEST_F(OpenAiProviderTest, SendFailures) {
  test::RefusingPort refusing;
  const std::string closed_url = refusing.url(kChatPath);
  // The mock accepts the request but never answers, so the timeout case waits for headers that
  // never arrive.
  mock.on("POST", kChatPath, [](const test::MockRequest&) {
    MockResponse r;
    r.hang = true;
    return r;
  });
  struct Case {
    const char* name;
    ProviderPtr p;
    ProviderErrorKind kind;
    std::string prefix;
  };
  // A refused connection and a timeout before headers are Unavailable and marked unreachable. A
  // key holding CR LF, which cannot be a header value, and a non-HTTP scheme are Transient with
  // the request-failed prefix.
  const Case cases[] = {
      {"refused_connection", provider("sk", {}, closed_url), ProviderErrorKind::Unavailable,
       "OpenAI API unreachable: "},
      {"no_headers_in_time", provider("sk", {.total_timeout = 300ms}),
       ProviderErrorKind::Unavailable, "OpenAI API unreachable: "},
      {"key_not_a_header_value", provider("sk-\r\nx-evil: 1"), ProviderErrorKind::Transient,
       "OpenAI API request failed: "},
      {"unsupported_scheme", provider("sk", {}, "ftp://127.0.0.1/v1/chat/completions"),
       ProviderErrorKind::Transient, "OpenAI API request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool streamed : {false, true}) {
      // Each provider is used for both the whole-answer and the streamed call, and the two must
      // fail the same way.
      ProviderError e = streamed ? stream_all(c.p).error() : complete(c.p).error();
      EXPECT_EQ(e.kind, c.kind) << e.message;
      EXPECT_EQ(e.message.rfind(c.prefix, 0), 0u) << e.message;
      // No message may carry the header text smuggled in through the malformed key.
      EXPECT_EQ(e.message.find("x-evil: 1"), std::string::npos) << "key leaked: " << e.message;
    }
  }
}

TEST_F(OpenAiProviderTest, KeyEchoedByServerIsRedacted) {
  const std::string key = "sk-secret-123";
  // The first response is a 401 whose body echoes the key, and the second is a stream whose error
  // event echoes it. Both texts must come back with the key replaced by [redacted].
  mock.on_sequence(
      "POST", kChatPath,
      {MockResponse::text(401, "Incorrect API key provided: " + key + ".", "text/plain"),
       MockResponse::events({"data: {\"id\":\"x\",\"model\":\"m\",\"choices\":[]}\n\n",
                             "data: {\"error\":{\"type\":\"invalid_request_error\","
                             "\"message\":\"key " +
                                 key + " revoked\"}}\n\n"})});
  auto p = provider(key);
  EXPECT_EQ(complete(p).error(),
            ProviderError::refused("OpenAI API 401: Incorrect API key provided: [redacted]."));
  auto got = stream_all(p);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // The start line shows id, model and input tokens; the error line shows the error type, then its
  // message.
  EXPECT_EQ(describe(*got),
            (std::vector<std::string>{"start x m in=0",
                                      "error invalid_request_error key [redacted] revoked"}));
}

// --- stream scripts ------------------------------------------------------------

std::string sse(std::string_view data) {
  // Frames one SSE data event, ending with the blank line that closes it.
  return "data: " + std::string(data) + "\n\n";
}

struct StreamCase {
  const char* name;
  // Raw body chunks the mock writes in order; they need not line up with event or even character
  // boundaries.
  std::vector<std::string> pieces;
  std::vector<std::string> items;
};

class OpenAiStreamScript : public OpenAiProviderTest,
                           public ::testing::WithParamInterface<StreamCase> {};

TEST_P(OpenAiStreamScript, YieldsItems) {
  // The script is served as the whole response body with a 200 status.
  mock.on("POST", kChatPath, MockResponse::events(GetParam().pieces));
  auto got = stream_all(provider());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Output tokens come from the last usage seen, and the delta carries the mapped finish reason
  // before message_stop. A DONE marker, even padded with spaces, ends the stream and later data is
  // ignored. A finish without DONE still completes, but a body ending before any finish gives a
  // stream_incomplete error. An error chunk ends the stream with an error event.
  EXPECT_EQ(describe(*got), GetParam().items);
}

// An opening chunk with an empty content delta; it yields no text line of its own.
const char* const kFirstText =
    R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})";

// The first chunk's id and model start the message, falling back to msg_openai and openai when
// absent. Text opens a block at the next free index. Each tool call index gets its own block,
// started once on its first id and name. A new id under a used index opens a fresh block, and a
// missing or negative index counts as 0. The text block is stopped before the tool blocks.
// Comments, event names, and non-JSON or choice-less data are skipped, and CR LF line endings are
// accepted.
const StreamCase kStreamCases[] = {
    {"text",
     {sse(kFirstText),
      sse(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"content":"Hel"}}]})"),
      sse(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"content":"lo"}}]})"),
      sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"), sse("[DONE]")},
     {"start chatcmpl-1 gpt-4o in=0", "text_start 0", "text 0 Hel", "text 0 lo", "block_stop 0",
      "delta end_turn out=0", "message_stop"}},
    {"tool_calls_only",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get","arguments":""}}]}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"put","arguments":"{}"}}]}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})"),
      sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), sse("[DONE]")},
     {"start x m in=0", "tool_start 0 call_a get", R"(json 0 {"q":)", "tool_start 1 call_b put",
      "json 1 {}", "json 0 1}", "block_stop 0", "block_stop 1", "delta tool_use out=0",
      "message_stop"}},
    {"text_then_tool_call",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"content":"Checking."}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"get","arguments":"{}"}}]}}]})"),
      sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), sse("[DONE]")},
     {"start x m in=0", "text_start 0", "text 0 Checking.", "tool_start 1 call_a get", "json 1 {}",
      "block_stop 0", "block_stop 1", "delta tool_use out=0", "message_stop"}},
    {"tool_call_then_text_gets_its_own_index",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"get","arguments":"{}"}}]}}]})"),
      sse(R"({"choices":[{"delta":{"content":"after"}}]})"),
      sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), sse("[DONE]")},
     {"start x m in=0", "tool_start 0 call_a get", "json 0 {}", "text_start 1", "text 1 after",
      "block_stop 1", "block_stop 0", "delta end_turn out=0", "message_stop"}},
    {"element_without_index_is_index_0",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"tool_calls":[{"id":"call_a","function":{"name":"get","arguments":"{\"a\""}}]}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":-3,"function":{"arguments":":1}"}}]}}]})"),
      sse(R"({"choices":[{"delta":{},"finish_reason":"function_call"}]})"), sse("[DONE]")},
     {"start x m in=0", "tool_start 0 call_a get", R"(json 0 {"a")", "json 0 :1}", "block_stop 0",
      "delta tool_use out=0", "message_stop"}},
    {"repeated_id_and_name_start_the_block_once",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"get","arguments":"{\"q\""}}]}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"get","arguments":":1}"}}]}}]})"),
      sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), sse("[DONE]")},
     {"start x m in=0", "tool_start 0 call_a get", R"(json 0 {"q")", "json 0 :1}", "block_stop 0",
      "delta tool_use out=0", "message_stop"}},
    {"new_call_under_a_used_index_gets_its_own_block",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"tool_calls":[{"id":"call_a","function":{"name":"get","arguments":"{}"}}]}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"id":"call_b","function":{"name":"put","arguments":"{\"v\""}}]}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":":2}"}}]}}]})"),
      sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), sse("[DONE]")},
     {"start x m in=0", "tool_start 0 call_a get", "json 0 {}", "tool_start 1 call_b put",
      R"(json 1 {"v")", "json 1 :2}", "block_stop 0", "block_stop 1", "delta tool_use out=0",
      "message_stop"}},
    {"usage_only_chunk",
     {sse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"),
      sse(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})"), sse("[DONE]")},
     {"start msg_openai openai in=0", "text_start 0", "text 0 x", "block_stop 0",
      "delta max_tokens out=4", "message_stop"}},
    {"done_with_spaces_ends_the_stream",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"),
      "data:   [DONE] \t\n\n", sse(R"({"choices":[{"delta":{"content":"late"}}]})"), sse("[DONE]")},
     {"start x m in=0", "text_start 0", "text 0 a", "block_stop 0", "delta end_turn out=0",
      "message_stop"}},
    {"finish_usage_done_closed_once_with_final_counts",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"content":"a"}}],"usage":null})"),
      sse(R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":null})"),
      sse(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})"), sse("[DONE]")},
     {"start x m in=0", "text_start 0", "text 0 a", "block_stop 0", "delta max_tokens out=7",
      "message_stop"}},
    {"done_before_any_chunk", {sse("[DONE]")}, {"delta end_turn out=0", "message_stop"}},
    {"finish_then_body_ends_without_done",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"),
      sse(R"({"choices":[],"usage":{"completion_tokens":2}})")},
     {"start x m in=0", "text_start 0", "text 0 a", "block_stop 0", "delta end_turn out=2",
      "message_stop"}},
    {"body_ends_before_finish",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"content":"a"}}]})")},
     {"start x m in=0", "text_start 0", "text 0 a",
      "error stream_incomplete OpenAI stream ended before the message finished"}},
    {"error_chunk",
     {sse(R"({"id":"x","model":"m","choices":[{"delta":{"content":"a"}}]})"),
      sse(R"({"error":{"message":"The server is overloaded","type":"server_error"}})"),
      sse("[DONE]")},
     {"start x m in=0", "text_start 0", "text 0 a", "error server_error The server is overloaded"}},
    {"names_comments_and_junk_data",
     {": keep-alive\n\n", "event: ping\ndata: not json\n\n",
      "event: chunk\n" + sse(R"({"id":"x","model":"m","choices":[{"delta":{"content":"a"}}]})"),
      sse(R"([1,2])"), sse(R"({"choices":[{"nodelta":{}}]})"),
      sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), sse("[DONE]")},
     {"start x m in=0", "text_start 0", "text 0 a", "block_stop 0", "delta end_turn out=0",
      "message_stop"}},
    {"pieces_split_anywhere",
     {"da", "ta: {\"id\":\"s\",\"model\":\"m\",\"choi", "ces\":[{\"delta\":{\"content\":\"\xC3",
      "\xA9\"}}]}\r", "\n\r\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n",
      "\r\ndata: [DO", "NE]\r\n\r\n"},
     {"start s m in=0", "text_start 0", "text 0 \xC3\xA9", "block_stop 0", "delta end_turn out=0",
      "message_stop"}},
};

// Names each streamed case by its row name, as the other tables do.
INSTANTIATE_TEST_SUITE_P(Table, OpenAiStreamScript, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A body cut mid-stream and one stalling past the 500 ms total timeout both end with a
// stream_error event right after the delivered text. There is no block_stop or message_stop, even
// though the chunk already carried a finish reason.
TEST_F(OpenAiProviderTest, BrokenBodyEndsWithError) {
  struct Case {
    const char* name;
    MockResponse::End end;
  };
  for (const Case& c :
       {Case{"cut", MockResponse::End::Close}, Case{"stalled", MockResponse::End::Hang}}) {
    SCOPED_TRACE(c.name);
    auto resp = MockResponse::events({sse(
        R"({"id":"x","model":"m","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})")});
    resp.end = c.end;
    mock.on("POST", kChatPath, resp);
    auto got = stream_all(provider("sk", {.total_timeout = 500ms}));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    auto lines = describe(*got);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[2], "text 0 a");
    EXPECT_EQ(lines[3].rfind("error stream_error OpenAI stream failed: ", 0), 0u) << lines[3];
  }
}

TEST_F(OpenAiProviderTest, StreamOpensBeforeBodyAndDroppingItClosesConnection) {
  auto resp = MockResponse::events(
      {sse(R"({"id":"x","model":"m","choices":[{"delta":{"content":"first"}}]})")});
  resp.end = MockResponse::End::Hang;
  mock.on("POST", kChatPath, resp);
  auto p = provider();
  // Opens a stream and reads only its first event; returning drops the stream while the mock still
  // holds the body open.
  std::string first = rt.block_on([](ProviderPtr p) -> Task<std::string> {
    auto s = co_await p->stream(chat_request());
    if (!s) co_return "open failed: " + s.error().to_string();
    // next takes an absolute deadline; anything other than a StreamEvent is reported as no first
    // item.
    auto next = co_await s->next(Clock::now() + 5s);
    if (!std::holds_alternative<StreamEvent>(next)) co_return "no first item";
    co_return describe(std::get<StreamEvent>(next));
    // The stream is dropped here, before the body has ended.
  }(p));
  // The first event arrives while the body still hangs, showing the stream opens on headers rather
  // than waiting for the end of the body.
  EXPECT_EQ(first, "start x m in=0");
  // Dropping the stream must close the connection, which the mock observes as the client going
  // away.
  EXPECT_TRUE(mock.wait_client_gone(0));
}

}  // namespace
}  // namespace wm
