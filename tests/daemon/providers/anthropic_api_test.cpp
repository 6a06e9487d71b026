#include "daemon/providers/anthropic_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "daemon/providers/http_provider_support.hpp"
#include "support/mock_upstream.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::MockResponse;
using test::MockUpstream;

constexpr const char* kPath = "/v1/messages";
constexpr const char* kKey = "sk-ant-test-0123456789";

ProviderRequest sample_request() {
  ProviderRequest r;
  r.params.model = "claude-sonnet-4-6";
  r.params.max_tokens = 64;
  r.params.messages.push_back({"user", Json("hi")});
  r.params.messages.push_back(
      {"assistant", Json::parse(R"([{"type":"text","text":"hello","z":1,"a":null}])")});
  r.params.tools =
      std::vector<Json>{Json::parse(R"({"name":"t","input_schema":{"type":"object"}})")};
  r.session_id = "s";
  r.call_id = "c";
  return r;
}

using test::open_and_drain;

// An SSE event as the API writes it.
std::string sse(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

class AnthropicApiTest : public ::testing::Test {
 protected:
  AnthropicApiTest() { http_global_init(); }

  ProviderPtr provider(std::string key = kKey, HttpClientConfig config = {},
                       std::string endpoint = "") {
    DaemonSettings s;
    s.anthropic_api_key = std::move(key);
    return std::make_shared<AnthropicApiProvider>(std::make_shared<SettingsLock>(s),
                                                  HttpClient(config),
                                                  endpoint.empty() ? mock.url(kPath) : endpoint);
  }

  Result<MessageRecord, ProviderError> complete(ProviderPtr p,
                                                ProviderRequest r = sample_request()) {
    return rt.block_on(p->complete(std::move(r)));
  }
  Result<std::vector<StreamEvent>, ProviderError> stream_all(ProviderPtr p,
                                                             ProviderRequest r = sample_request()) {
    return rt.block_on(open_and_drain(std::move(p), std::move(r)));
  }

  MockUpstream mock;
  Runtime rt{2};
};

// --- probe and key -------------------------------------------------------------

TEST_F(AnthropicApiTest, EmptyKeyIsDownAndCallsAreUnavailableWithoutNetwork) {
  auto p = provider("");
  EXPECT_EQ(rt.block_on(p->probe()), ProviderHealth::down("anthropic_api_key not set in settings"));
  EXPECT_EQ(rt.block_on(provider()->probe()), ProviderHealth::up());
  EXPECT_EQ(complete(p).error(), ProviderError::unavailable("anthropic_api_key not set"));
  EXPECT_EQ(stream_all(p).error(), ProviderError::unavailable("anthropic_api_key not set"));
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(AnthropicApiTest, KeyIsReadAtEachCall) {
  auto settings = std::make_shared<SettingsLock>(DaemonSettings{});
  auto p = std::make_shared<AnthropicApiProvider>(settings, HttpClient{}, mock.url(kPath));
  EXPECT_TRUE(rt.block_on(p->probe()).is_down());
  settings->write([](DaemonSettings& s) { s.anthropic_api_key = "sk-late"; });
  mock.on("POST", kPath, MockResponse::json(200, "{}"));
  ASSERT_TRUE(complete(p));
  EXPECT_EQ(*mock.requests().at(0).header("x-api-key"), "sk-late");
}

// --- request -----------------------------------------------------------------------

TEST_F(AnthropicApiTest, SendsExactRequestBytes) {
  ProviderRequest bare;
  bare.params.messages.push_back({"user", Json("q")});
  bare.params.stream = true;  // overwritten by the call's own mode

  ProviderRequest full = sample_request();
  full.params.system = "be brief";
  full.params.stream = false;

  struct Case {
    std::string name;
    ProviderRequest request;
    bool stream;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"absent fields are null, stream forced off", bare, false,
       R"({"max_tokens":null,"messages":[{"content":"q","role":"user"}],"model":null,)"
       R"("stream":false,"system":null,"tools":null})"},
      {"keys sorted at every level, stream forced on", full, true,
       R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"},)"
       R"({"content":[{"a":null,"text":"hello","type":"text","z":1}],"role":"assistant"}],)"
       R"("model":"claude-sonnet-4-6","stream":true,"system":"be brief",)"
       R"("tools":[{"input_schema":{"type":"object"},"name":"t"}]})"},
  };
  mock.on("POST", kPath, MockResponse::json(200, "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = mock.request_count();
    if (c.stream) {
      (void)stream_all(provider(), c.request);
    } else {
      ASSERT_TRUE(complete(provider(), c.request));
    }
    ASSERT_TRUE(mock.wait_until(
        [&](const auto& reqs) { return reqs.size() == before + 1 && reqs.back().complete; }));
    const auto req = mock.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, kPath);
    EXPECT_EQ(req.body, c.body);
    std::vector<std::string> ours;
    for (const auto& [name, value] : req.headers) {
      if (name == "x-api-key" || name == "anthropic-version" || name == "content-type" ||
          name == "accept") {
        ours.push_back(name + ": " + value);
      }
    }
    std::vector<std::string> want = {std::string("x-api-key: ") + kKey,
                                     "anthropic-version: 2023-06-01",
                                     "content-type: application/json"};
    if (c.stream) want.push_back("accept: text/event-stream");
    EXPECT_EQ(ours, want);
  }
}

TEST_F(AnthropicApiTest, CreateParamsToValueKeepsTheRequestsOwnStreamField) {
  CreateParams p;
  EXPECT_EQ(
      dump_json(create_params_to_value(p)),
      R"({"max_tokens":null,"messages":[],"model":null,"stream":null,"system":null,"tools":null})");
  p.stream = true;
  EXPECT_EQ(create_params_to_value(p)["stream"], Json(true));
}

// --- whole answer --------------------------------------------------------------------

TEST_F(AnthropicApiTest, ReadsTheAnswerIntoARecord) {
  mock.on("POST", kPath, MockResponse::json(200, R"({
    "id": "msg_01", "model": "claude-opus-4-1", "stop_reason": "tool_use",
    "usage": {"input_tokens": 12, "output_tokens": 34},
    "content": [
      {"type": "thinking", "thinking": "hmm"},
      {"type": "text", "text": "Let me look."},
      {"type": "text"},
      {"type": "tool_use", "id": "toolu_1", "name": "search"},
      {"type": "tool_use", "id": "toolu_2", "name": "fetch", "input": {"url": "u"}},
      "stray", 7
    ]})"));
  auto r = complete(provider());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, "msg_01");
  EXPECT_EQ(r->model, "claude-opus-4-1");
  EXPECT_EQ(r->stop_reason, "tool_use");
  EXPECT_EQ(r->provider, "anthropic-api");
  EXPECT_EQ(r->transcript, "");
  EXPECT_EQ(r->type, "message");
  EXPECT_EQ(r->role, "assistant");
  EXPECT_EQ(r->input_tokens, 12u);
  EXPECT_EQ(r->output_tokens, 34u);
  std::vector<ContentBlock> want = {
      TextBlock{"Let me look."},
      ToolUseBlock{"toolu_1", "search", Json::object()},
      ToolUseBlock{"toolu_2", "fetch", Json{{"url", "u"}}},
  };
  EXPECT_EQ(r->content, want);
}

TEST_F(AnthropicApiTest, MissingFieldsTakeTheirDefaults) {
  struct Case {
    std::string body;
    std::string model;
    std::string stop_reason;
    uint64_t input_tokens;
  };
  const std::vector<Case> cases = {
      {"{}", "unknown", "end_turn", 0},
      {R"({"stop_reason":null,"model":7,"usage":{"input_tokens":-3}})", "unknown", "end_turn", 0},
      {R"({"stop_reason":"max_tokens","usage":{"input_tokens":2.5}})", "unknown", "max_tokens", 0},
      {"[1,2]", "unknown", "end_turn", 0},
  };
  for (const auto& c : cases) {
    mock.on("POST", kPath, MockResponse::json(200, c.body));
    auto r = complete(provider());
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->model, c.model) << c.body;
    EXPECT_EQ(r->stop_reason, c.stop_reason) << c.body;
    EXPECT_EQ(r->input_tokens, c.input_tokens) << c.body;
    EXPECT_TRUE(r->content.empty());
    // No id: "msg_" and a fresh UUID.
    EXPECT_EQ(r->id.rfind("msg_", 0), 0u) << r->id;
    EXPECT_EQ(r->id.size(), 4u + 36u) << r->id;
  }
}

TEST_F(AnthropicApiTest, StatusErrorsByKindWithTheBodyCut) {
  // 600 characters, most of them three or four bytes long.
  std::string body;
  for (int i = 0; i < 200; ++i) body += "é☕𝄞";
  std::string cut = std::string(utf8::take_chars(body, 500));
  ASSERT_EQ(utf8::char_count(cut), 500u);

  struct Case {
    unsigned status;
    ProviderErrorKind kind;
  };
  const std::vector<Case> cases = {
      {400, ProviderErrorKind::Refused},     {401, ProviderErrorKind::Refused},
      {403, ProviderErrorKind::Refused},     {429, ProviderErrorKind::Unavailable},
      {500, ProviderErrorKind::Unavailable}, {529, ProviderErrorKind::Unavailable},
      {599, ProviderErrorKind::Unavailable}, {404, ProviderErrorKind::Transient},
      {302, ProviderErrorKind::Transient},   {600, ProviderErrorKind::Transient},
  };
  for (const auto& c : cases) {
    mock.on("POST", kPath, MockResponse::text(c.status, body, "text/plain"));
    ProviderError want{c.kind, fmt::format("anthropic API {}: {}", c.status, cut)};
    EXPECT_EQ(complete(provider()).error(), want) << c.status;
    EXPECT_EQ(stream_all(provider()).error(), want) << "stream " << c.status;
    EXPECT_EQ(anthropic_status_error(static_cast<int>(c.status), body), want) << c.status;
  }
  // A short body is kept whole, an empty one stays empty.
  EXPECT_EQ(anthropic_status_error(400, "bad"), ProviderError::refused("anthropic API 400: bad"));
  EXPECT_EQ(anthropic_status_error(503, ""), ProviderError::unavailable("anthropic API 503: "));
}

TEST_F(AnthropicApiTest, NoAnswerIsUnavailable) {
  unsigned short closed_port = 0;
  {
    MockUpstream gone;
    closed_port = gone.port();
  }
  MockResponse hang;
  hang.hang = true;
  mock.on("POST", kPath, hang);
  struct Case {
    std::string name;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {"closed port", fmt::format("http://127.0.0.1:{}/v1/messages", closed_port)},
      {"hang", mock.url(kPath)},
  };
  for (const auto& c : cases) {
    auto p = provider(kKey, HttpClientConfig{.total_timeout = 300ms}, c.endpoint);
    auto whole = complete(p);
    ASSERT_FALSE(whole) << c.name;
    EXPECT_EQ(whole.error().kind, ProviderErrorKind::Unavailable) << c.name;
    EXPECT_EQ(whole.error().message.rfind("anthropic API unreachable: ", 0), 0u)
        << whole.error().message;
    auto streamed = stream_all(p);
    ASSERT_FALSE(streamed) << c.name;
    EXPECT_EQ(streamed.error().kind, ProviderErrorKind::Unavailable) << c.name;
  }
}

TEST_F(AnthropicApiTest, HtmlAnswerIsATransientParseError) {
  mock.on("POST", kPath, MockResponse::text(200, "<html><body>gateway</body></html>", "text/html"));
  auto r = complete(provider());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProviderErrorKind::Transient);
  EXPECT_EQ(r.error().message.rfind("parse Anthropic response JSON: ", 0), 0u) << r.error().message;
}

TEST_F(AnthropicApiTest, BodyCutBeforeItsEndIsATransientParseError) {
  MockResponse cut = MockResponse::json(200, R"({"id":"msg_1","content":[)");
  cut.end = MockResponse::End::Close;
  mock.on("POST", kPath, cut);
  auto r = complete(provider());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProviderErrorKind::Transient);
  EXPECT_EQ(r.error().message.rfind("parse Anthropic response JSON: ", 0), 0u) << r.error().message;
}

TEST_F(AnthropicApiTest, KeyWithLineBreakIsRefusedBeforeSendingAndNeverShown) {
  mock.on("POST", kPath, MockResponse::json(200, "{}"));
  const std::string key = "sk-ant-secret\r\nx-injected: 1";
  auto p = provider(key);
  auto whole = complete(p);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, ProviderErrorKind::Transient);
  EXPECT_EQ(whole.error().message.rfind("anthropic API request failed: ", 0), 0u)
      << whole.error().message;
  EXPECT_EQ(whole.error().message.find("sk-ant-secret"), std::string::npos);
  auto streamed = stream_all(p);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, ProviderErrorKind::Transient);
  EXPECT_EQ(mock.request_count(), 0u);
  EXPECT_EQ(mock.connection_count(), 0u);
}

TEST_F(AnthropicApiTest, KeyEchoedByTheServerIsRedacted) {
  std::string echo = fmt::format(R"({{"error":"bad key {}"}})", kKey);
  mock.on("POST", kPath, MockResponse::json(401, echo));
  auto whole = complete(provider());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(),
            ProviderError::refused(R"(anthropic API 401: {"error":"bad key [redacted]"})"));

  mock.on("POST", kPath,
          MockResponse::events({sse(
              "error",
              fmt::format(R"({{"type":"error","error":{{"type":"x","message":"{}"}}}})", kKey))}));
  auto streamed = stream_all(provider());
  ASSERT_TRUE(streamed);
  EXPECT_EQ(describe(*streamed), (std::vector<std::string>{"error x [redacted]"}));
}

TEST_F(AnthropicApiTest, KeyAcrossTheBodyCutLeavesNoPiece) {
  // The key starts a few characters before the 500-character cut: redacting
  // after the cut would leave its first characters in the text.
  std::string body = std::string(495, 'a') + kKey + std::string(20, 'b');
  mock.on("POST", kPath, MockResponse::text(500, body, "text/plain"));
  auto whole = complete(provider());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message,
            "anthropic API 500: " + (std::string(495, 'a') + "[redacted]").substr(0, 500));
}

// --- streams ------------------------------------------------------------------------------

const std::vector<std::string> kScript = {
    sse("message_start",
        R"({"type":"message_start","message":{"id":"msg_9","model":"claude-x","usage":{"input_tokens":21}}})"),
    ": keep-alive comment\n\n",
    sse("ping", R"({"type":"ping"})"),
    sse("content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
    sse("content_block_stop", R"({"type":"content_block_stop","index":0})"),
    sse("content_block_start",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hé"}})"),
    sse("content_block_delta", "[DONE]"),
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"llo"}})"),
    sse("content_block_stop", R"({"type":"content_block_stop","index":1})"),
    sse("content_block_start",
        R"({"type":"content_block_start","index":4294967298,"content_block":{"type":"tool_use","id":"toolu_7","name":"search","input":{}}})"),
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":4294967298,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})"),
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":4294967298,"delta":{"type":"input_json_delta","partial_json":"1}"}})"),
    sse("content_block_stop", R"({"type":"content_block_stop","index":4294967298})"),
    sse("content_block_stop", R"({"type":"content_block_stop","index":-1})"),
    sse("message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":55}})"),
    sse("message_stop", R"({"type":"message_stop"})"),
};

// The thinking block's start and delta are skipped, its stop is passed on.
const std::vector<std::string> kScriptItems = {
    "start msg_9 claude-x in=21",
    "block_stop 0",
    "text_start 1",
    "text 1 Hé",
    "text 1 llo",
    "block_stop 1",
    "tool_start 2 toolu_7 search",
    "json 2 {\"q\":",
    "json 2 1}",
    "block_stop 2",
    "delta tool_use out=55",
    "message_stop",
};

TEST_F(AnthropicApiTest, EventScriptGivesExactItemsHoweverTheBodyIsSplit) {
  std::string whole;
  for (const auto& e : kScript) whole += e;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  std::vector<Case> cases = {{"one event per piece", kScript}, {"one piece", {whole}}};
  // Pieces of 7 bytes: cuts inside lines, CR-less line ends and characters.
  Case small{"7-byte pieces", {}};
  for (std::size_t i = 0; i < whole.size(); i += 7) small.pieces.push_back(whole.substr(i, 7));
  cases.push_back(small);
  // CRLF line ends, cut between CR and LF.
  std::string crlf;
  for (char c : whole) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Case split_crlf{"CRLF cut between CR and LF", {}};
  std::size_t from = 0;
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\r') {
      split_crlf.pieces.push_back(crlf.substr(from, i + 1 - from));
      from = i + 1;
    }
  }
  split_crlf.pieces.push_back(crlf.substr(from));
  cases.push_back(split_crlf);

  for (const auto& c : cases) {
    mock.on("POST", kPath, MockResponse::events(c.pieces, 1ms));
    auto r = stream_all(provider());
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(describe(*r), kScriptItems) << c.name;
  }
}

TEST_F(AnthropicApiTest, EventMappingSkipsWhatItCannotRead) {
  struct Case {
    std::string name;
    std::string event;
    std::string data;
    std::string item;  // empty: skipped
  };
  const std::vector<Case> cases = {
      {"start without model", "message_start", R"({"message":{"id":"m"}})", ""},
      {"start without usage", "message_start", R"({"message":{"id":"m","model":"x"}})",
       "start m x in=0"},
      {"block start without index", "content_block_start", R"({"content_block":{"type":"text"}})",
       ""},
      {"tool start without name", "content_block_start",
       R"({"index":0,"content_block":{"type":"tool_use","id":"t"}})", ""},
      {"delta of another type", "content_block_delta",
       R"({"index":0,"delta":{"type":"signature_delta","signature":"s"}})", ""},
      {"text delta without text", "content_block_delta",
       R"({"index":0,"delta":{"type":"text_delta"}})", ""},
      {"message delta without delta", "message_delta", R"({"usage":{"output_tokens":3}})", ""},
      {"message delta whose delta is not an object", "message_delta",
       R"({"delta":"end_turn","usage":{"output_tokens":3}})", ""},
      {"message delta with null stop", "message_delta", R"({"delta":{"stop_reason":null}})",
       "delta end_turn out=0"},
      {"stop with any JSON", "message_stop", "17", "message_stop"},
      {"stop with non-JSON", "message_stop", "bye", ""},
      {"array data", "content_block_stop", "[0]", ""},
      {"names match exactly", "Message_Stop", "{}", ""},
      {"unknown event", "ping", "{}", ""},
  };
  for (const auto& c : cases) {
    auto item = anthropic_sse_to_event(c.event, c.data);
    EXPECT_EQ(item ? describe(*item) : "", c.item) << c.name;
  }
}

TEST_F(AnthropicApiTest, StreamThatDoesNotReachMessageStopEndsWithAnError) {
  std::vector<std::string> head(kScript.begin(), kScript.begin() + 8);  // through "Hé"
  MockResponse cut = MockResponse::events(head);
  cut.end = MockResponse::End::Close;
  MockResponse stall = MockResponse::events(head);
  stall.end = MockResponse::End::Hang;
  MockResponse clean_end = MockResponse::events(head);
  MockResponse error_event = MockResponse::events(
      {head[0],
       sse("error",
           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       kScript[6]});
  error_event.end = MockResponse::End::Hang;

  std::vector<std::string> begun = {"start msg_9 claude-x in=21", "block_stop 0", "text_start 1",
                                    "text 1 Hé"};
  struct Case {
    std::string name;
    MockResponse response;
    HttpClientConfig config;
    std::vector<std::string> prefix;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"connection dropped", cut, {}, begun, "error stream_error anthropic stream failed: "},
      {"time limit mid-body",
       stall,
       {.total_timeout = 400ms},
       begun,
       "error stream_error anthropic stream failed: "},
      {"body ended early",
       clean_end,
       {},
       begun,
       "error stream_incomplete anthropic stream ended before message_stop"},
      {"error event",
       error_event,
       {},
       {"start msg_9 claude-x in=21"},
       "error overloaded_error Overloaded"},
  };
  for (const auto& c : cases) {
    mock.on("POST", kPath, c.response);
    auto r = stream_all(provider(kKey, c.config));
    ASSERT_TRUE(r) << c.name;
    auto items = describe(*r);
    ASSERT_EQ(items.size(), c.prefix.size() + 1) << c.name;
    EXPECT_EQ(std::vector<std::string>(items.begin(), items.end() - 1), c.prefix) << c.name;
    EXPECT_EQ(items.back().rfind(c.error_prefix, 0), 0u) << c.name << ": " << items.back();
  }
}

TEST_F(AnthropicApiTest, StreamOpensBeforeAnyEventArrives) {
  MockResponse quiet = MockResponse::events({": nothing yet\n\n"});
  quiet.end = MockResponse::End::Hang;
  mock.on("POST", kPath, quiet);
  auto opened = rt.block_on([](ProviderPtr p) -> Task<bool> {
    auto s = co_await p->stream(sample_request());
    co_return s.has_value();
  }(provider()));
  EXPECT_TRUE(opened);
  EXPECT_TRUE(mock.wait_client_gone(0, 2s));
}

TEST_F(AnthropicApiTest, DroppingTheStreamAfterTheFirstEventClosesTheConnection) {
  MockResponse r = MockResponse::events({kScript[0], kScript[6]});
  r.end = MockResponse::End::Hang;
  mock.on("POST", kPath, r);
  auto first = rt.block_on([](ProviderPtr p) -> Task<std::string> {
    auto s = co_await p->stream(sample_request());
    if (!s) co_return "open failed";
    auto e = co_await s->next(Clock::now() + 5s);
    auto* item = std::get_if<StreamEvent>(&e);
    co_return item ? describe(*item) : "no item";
  }(provider()));
  EXPECT_EQ(first, "start msg_9 claude-x in=21");
  EXPECT_TRUE(mock.wait_client_gone(0, 2s));
}

}  // namespace
}  // namespace wm
