// POST /v1/messages over real HTTP with scripted providers in the cascade:
// the whole reply, recording, idempotency, errors, headers, the event stream,
// and the tool-call staging route beside it.
#include "daemon/server/messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "daemon/server/routes.hpp"
#include "server_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm::server {
namespace {

using test::FakeProvider;
using test::raw_http;
using test::RawConnection;
using test::RawRequest;
using test::RawResponse;
using test::ServerRunner;
using namespace std::chrono_literals;

// A provider whose stream sends the given items and then waits until it is
// dropped; the drop is observable.
class HangingStreamProvider : public Provider {
 public:
  // complete() always fails, so only stream() can be exercised with this provider.
  explicit HangingStreamProvider(std::vector<StreamEvent> first) : first_(std::move(first)) {}
  std::string_view name() const override { return "claude-cli"; }
  ProviderKind kind() const override { return ProviderKind::ClaudeCli; }
  Task<ProviderHealth> probe() override { co_return ProviderHealth::up(); }
  Task<Result<MessageRecord, ProviderError>> complete(ProviderRequest) override {
    co_return unexpected(ProviderError::unavailable("no whole replies"));
  }
  Task<Result<EventStream, ProviderError>> stream(ProviderRequest) override {
    auto ex = co_await asio::this_coro::executor;
    // The producer coroutine keeps running until its frame is destroyed. That happens only when
    // the consumer drops the stream, because the timer below never fires on its own.
    co_return make_event_stream(ex, [this](StreamSink sink) -> Task<void> {
      // Mark's destructor runs when the coroutine frame is torn down, whether by normal exit or by
      // cancellation; this is what makes the drop observable through dropped.
      struct Mark {
        std::atomic<bool>* flag;
        ~Mark() { flag->store(true); }
      } mark{&dropped};
      for (auto& e : first_) sink.send(e);
      // A deadline of time_point::max() keeps the wait pending forever after the scripted items
      // are sent.
      asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await t.async_wait(asio::use_awaitable);
    });
  }
  // Atomic because it is written on the server's executor thread and read from the test thread.
  std::atomic<bool> dropped{false};

 private:
  std::vector<StreamEvent> first_;
};

// Builds app state in a temporary directory with a 200 ms seeding wait and serves the router on a
// real port.
struct Harness {
  explicit Harness(std::vector<ProviderPtr> providers, bool latch_open = true) {
    state = test::test_app_state(dir.path(), std::move(providers), latch_open, 200ms);
    server = std::make_unique<ServerRunner>(build_router(state));
  }
  uint16_t port() const { return server->port(); }
  std::optional<RawResponse> post(const std::string& body,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Content-Type is appended after the caller's headers, so every request posted this way is
    // sent as JSON.
    headers.emplace_back("Content-Type", "application/json");
    return raw_http(port(), {"POST", "/v1/messages", std::move(headers), body});
  }
  // Reads the JSONL file the daemon appends call records to inside the temporary state directory.
  std::string file_text() const { return wm::test::read_raw(dir / "recent-calls.jsonl"); }

  // Declaration order matters. dir is constructed before state uses its path, and on destruction
  // the server stops first, then state, then the directory is removed.
  test::TempDir dir;
  AppState state;
  std::unique_ptr<ServerRunner> server;
};

// The smallest valid request: one user message with string content, no stream flag.
const char* kHello = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";

// Its tokens drive the derived numbers in the tests: prompt_length is 4 × 10 = 40, response_length
// is 4 × 5 = 20, and the cost uses the sonnet prices.
MessageRecord sample_record() {
  MessageRecord r;
  r.id = "msg_1";
  r.content = {TextBlock{"hi"}, ToolUseBlock{"toolu_1", "get", Json{{"a", 1}}}};
  r.model = "claude-sonnet-4";
  r.stop_reason = "tool_use";
  r.provider = "anthropic-api";
  r.input_tokens = 10;
  r.output_tokens = 5;
  r.latency_ms = 42;
  return r;
}

// Waits briefly for the next activity record.
std::optional<CallRecord> next_activity(Runtime& rt, ActivityChannel::Receiver& rx,
                                        std::chrono::milliseconds limit = 100ms) {
  using namespace asio::experimental::awaitable_operators;
  // Races a receive against a timer, so a missing activity record yields nullopt after the limit
  // instead of blocking the test forever.
  return rt.block_on([&]() -> Task<std::optional<CallRecord>> {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    // The operators flatten the receiver's variant into the result.
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    // The alternative chosen when the timer wins holds no CallRecord, so that outcome falls
    // through to nullopt.
    if (auto* c = std::get_if<CallRecord>(&r)) co_return *c;
    co_return std::nullopt;
  }());
}

TEST(MessagesWhole, ReplyBytesAndRecordingBeforeTheReply) {
  auto p = FakeProvider::make("anthropic-api");
  p->script_complete(sample_record());
  Harness h({p});
  auto rx = h.state.activity_tx.subscribe();
  auto res = h.post(kHello, {{"x-wm-session-id", "sess-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(*res->header("content-type"), "application/json");
  EXPECT_EQ(
      res->body,
      R"({"content":[{"text":"hi","type":"text"},{"id":"toolu_1","input":{"a":1},"name":"get",)"
      R"("type":"tool_use"}],"durationMs":42,"id":"msg_1","model":"claude-sonnet-4",)"
      R"("provider":"anthropic-api","role":"assistant","stop_reason":"tool_use",)"
      R"("type":"message","usage":{"input_tokens":10,"output_tokens":5}})");

  // Everything was recorded before the reply was sent.
  auto calls = h.state.recent_calls->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  const CallRecord& c = calls[0];
  EXPECT_EQ(c.session_id, "sess-1");
  // The lengths come from tokens, not from the request body: 10 input tokens × 4 = 40, while the
  // posted body itself is 60 bytes.
  EXPECT_EQ(c.prompt_length, 40u);
  EXPECT_EQ(c.response_length, 20u);
  EXPECT_EQ(c.prompt_preview, "hello");
  EXPECT_EQ(c.prompt_full, std::nullopt);
  EXPECT_EQ(c.model, "claude-sonnet-4");
  EXPECT_EQ(c.input_tokens, 10u);
  EXPECT_EQ(c.output_tokens, 5u);
  EXPECT_EQ(c.status, "success");
  EXPECT_EQ(c.error, std::nullopt);
  EXPECT_EQ(c.raw_transcript, "");
  ASSERT_TRUE(c.cost_avoided_usd);
  // Sonnet prices are 3 dollars per million input tokens and 15 per million output tokens, giving
  // 30e-6 + 75e-6.
  EXPECT_DOUBLE_EQ(*c.cost_avoided_usd, 3 * 10 / 1e6 + 15 * 5 / 1e6);
  ASSERT_TRUE(c.completed_at);
  EXPECT_LE(c.started_at, *c.completed_at);
  // Exactly one line is written, and it is the serialized record followed by a newline.
  EXPECT_EQ(h.file_text(), call_record_line(c) + "\n");
  // The running total of avoided cost starts at zero, so after one call it equals that call's
  // cost.
  EXPECT_DOUBLE_EQ(h.state.call_files->load_total(), *c.cost_avoided_usd);
  auto sent = next_activity(h.server->runtime(), rx);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, c);

  // The call was registered under its id and the provider got the request.
  ASSERT_EQ(p->requests().size(), 1u);
  // The provider sees the same call id under which the job was registered, and the session id from
  // the header.
  const ProviderRequest req = p->requests()[0];
  EXPECT_EQ(req.call_id, c.id);
  EXPECT_EQ(req.session_id, "sess-1");
  EXPECT_TRUE(h.state.jobs->get(c.id));
}

TEST(MessagesWhole, TranscriptOnlyWhenAskedAndNotEmpty) {
  struct Case {
    std::string transcript;
    bool ask;
    bool in_reply;
  };
  // The transcript appears in the reply only when the header asks for it and the transcript is
  // non-empty, yet the record keeps it in all three cases, even when it is empty.
  for (const auto& c :
       std::vector<Case>{{"screen", true, true}, {"screen", false, false}, {"", true, false}}) {
    SCOPED_TRACE(c.transcript + (c.ask ? " asked" : ""));
    auto p = FakeProvider::make("claude-cli");
    MessageRecord r = sample_record();
    r.transcript = c.transcript;
    r.model = "gpt-x";
    p->script_complete(r);
    Harness h({p});
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.ask) {
      // The header name is mixed case and the value is "Yes", showing both are matched without
      // regard to case.
      headers.emplace_back("X-WM-Include-Transcript", "Yes");
    }
    auto res = h.post(kHello, headers);
    ASSERT_TRUE(res);
    auto j = Json::parse(res->body);
    EXPECT_EQ(j.contains("raw_transcript"), c.in_reply);
    if (c.in_reply) {
      EXPECT_EQ(j["raw_transcript"], c.transcript);
    }
    auto calls = h.state.recent_calls->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].raw_transcript, c.transcript);
    // No known family: a cost of 0 is recorded, the total stays 0.
    EXPECT_EQ(calls[0].cost_avoided_usd, 0.0);
    EXPECT_EQ(h.state.call_files->load_total(), 0.0);
  }
}

TEST(MessagesIdempotency, RepeatIsAnsweredFromTheStore) {
  auto p = FakeProvider::make("claude-cli");
  p->script_complete(sample_record());
  Harness h({p});
  auto first = h.post(kHello, {{"Idempotency-Key", "k1"}});
  auto second = h.post(kHello, {{"Idempotency-Key", "k1"}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(second->status, 200u);
  EXPECT_EQ(second->body, first->body);
  // The second request is served without calling the provider again, without adding a second
  // record, and without registering another job.
  EXPECT_EQ(p->calls(), 1);
  EXPECT_EQ(h.state.recent_calls->size(), 1u);
  EXPECT_EQ(h.state.jobs->size(), 1u);
}

// Each case posts twice with the same key; the calls column counts how many times the provider was
// reached.
TEST(MessagesIdempotency, FailuresStreamsAndUnacceptedKeysAreNotKept) {
  struct Case {
    const char* label;
    std::string body;
    std::string key;
    std::vector<FakeProvider::CompleteOutcome> whole;
    std::vector<FakeProvider::StreamOutcome> streamed;
    int calls;
  };
  const std::string streamed_body = R"({"messages":[{"role":"user","content":"x"}],"stream":true})";
  // A refused first call is not kept, so the retry reaches the provider and succeeds. Streamed
  // requests skip the store. A key containing bytes above 0x7e is treated as no key at all. The
  // empty string is still a key, so the second post is served from the store.
  std::vector<Case> cases = {
      {"a failure is not kept",
       kHello,
       "k",
       {ProviderError::refused("no"), sample_record()},
       {},
       2},
      {"streamed requests ignore the key",
       streamed_body,
       "k",
       {},
       {std::vector<StreamEvent>{ev::MessageStop{}}, std::vector<StreamEvent>{ev::MessageStop{}}},
       2},
      {"a key with a byte above 0x7e is no key",
       kHello,
       "k\xC3\xA9",
       {sample_record(), sample_record()},
       {},
       2},
      {"the empty key is a key", kHello, "", {sample_record()}, {}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = FakeProvider::make("claude-cli");
    for (auto& o : c.whole) p->script_complete(o);
    for (auto& o : c.streamed) p->script_stream(o);
    Harness h({p});
    // The header name is lower case here, while the other idempotency test uses a capitalized
    // name; both are matched.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(h.post(c.body, {{"idempotency-key", c.key}}));
    EXPECT_EQ(p->calls(), c.calls);
  }
}

TEST(MessagesErrors, ProviderErrorsByKind) {
  struct Case {
    ProviderError error;
    unsigned status;
    std::string code;
  };
  // The error kind maps to the status: unavailable gives 503, refused gives 400 and transient
  // gives 500. The code field repeats the kind.
  for (const auto& c : std::vector<Case>{{ProviderError::unavailable("busy"), 503, "unavailable"},
                                         {ProviderError::refused("bad key"), 400, "refused"},
                                         {ProviderError::transient("flaky"), 500, "transient"}}) {
    SCOPED_TRACE(c.code);
    auto p = FakeProvider::make("claude-cli");
    p->script_complete(c.error);
    Harness h({p});
    auto res = h.post(kHello, {{"x-wm-provider", "claude-cli"}, {"x-wm-session-id", "s"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, R"({"code":")" + c.code + R"(","error":")" + c.error.to_string() +
                             R"(","session_id":"s"})");
    auto calls = h.state.recent_calls->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, "error");
    EXPECT_EQ(calls[0].error, c.error.to_string());
    EXPECT_EQ(calls[0].model, std::nullopt);
    EXPECT_EQ(calls[0].input_tokens, std::nullopt);
    // A failed call has no tokens, so the token-derived prompt length is 0 and no model,
    // transcript or cost is recorded.
    EXPECT_EQ(calls[0].prompt_length, 0u);
    EXPECT_EQ(calls[0].raw_transcript, std::nullopt);
    EXPECT_EQ(calls[0].cost_avoided_usd, std::nullopt);
    EXPECT_EQ(h.file_text(), call_record_line(calls[0]) + "\n");
  }
}

TEST(MessagesErrors, RefusedBeforeTheCascade) {
  struct Case {
    const char* label;
    std::string body;
    unsigned status;
    std::string expected;
  };
  // Body validation fails before any job is created or any call is recorded. The error text
  // reports which field or type was wrong.
  std::vector<Case> cases = {
      {"missing messages", R"({"model":"m"})", 400,
       R"({"error":"invalid request body: missing field `messages`"})"},
      {"message without content", R"({"messages":[{"role":"user"}]})", 400,
       R"({"error":"invalid request body: missing field `content`"})"},
      {"not an object", R"("hi")", 400,
       R"({"error":"invalid request body: invalid type: string \"hi\", expected struct CreateParams"})"},
      {"system as blocks", R"({"system":[{"type":"text","text":"be brief"}],"messages":[]})", 400,
       R"({"error":"invalid request body: invalid type: sequence, expected a string"})"},
  };
  auto p = FakeProvider::make("claude-cli");
  Harness h({p});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = h.post(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.expected);
  }
  // Provider pins are matched case-sensitively, so "Claude-CLI" does not select the scripted
  // "claude-cli". It is refused inside the cascade, where a job and a record already exist.
  auto unknown = h.post(kHello, {{"x-wm-provider", "Claude-CLI"}, {"x-wm-session-id", "s"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400u);
  EXPECT_EQ(
      unknown->body,
      R"({"code":"refused","error":"refused: unknown provider: Claude-CLI","session_id":"s"})");
  EXPECT_EQ(p->calls(), 0);
  EXPECT_EQ(h.state.jobs->size(), 1u);  // only the unknown pin reached the cascade
  EXPECT_EQ(h.state.recent_calls->size(), 1u);
}

TEST(MessagesLatch, ClosedLatchAnswers503AndOpeningLetsTheRequestGoOn) {
  auto p = FakeProvider::make("claude-cli");
  p->script_complete(sample_record());
  Harness h({p}, /*latch_open=*/false);
  auto res = h.post(kHello);
  ASSERT_TRUE(res);
  // With the latch closed, the request waits out the harness's 200 ms seeding wait and then gets a
  // retryable 503 without reaching the provider or creating a job.
  EXPECT_EQ(res->status, 503u);
  EXPECT_EQ(res->body,
            R"({"code":"initializing","error":"daemon is still initializing (startup seeding in )"
            R"(progress); retry shortly","retryable":true})");
  EXPECT_EQ(p->calls(), 0);
  EXPECT_EQ(h.state.jobs->size(), 0u);

  // A longer wait lets the latch open while the request is still waiting. The server is rebuilt
  // from the updated state before posting.
  h.state.seeding_wait = 5s;
  h.server = std::make_unique<ServerRunner>(build_router(h.state));
  std::optional<RawResponse> later;
  // The request runs on its own thread, because it blocks on the latch until the open() call
  // below.
  std::thread client([&] { later = h.post(kHello); });
  h.state.seeding_tx->open();
  client.join();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200u);

  h.state.seeding_tx.reset();  // a latch that can no longer open
}

TEST(MessagesLatch, SenderGoneAnswersItsOwnText) {
  auto p = FakeProvider::make("claude-cli");
  Harness h({p}, false);
  // With the sending half gone, the latch can never open, and the 503 uses a different message
  // from the timed-out wait.
  h.state.seeding_tx.reset();
  h.server = std::make_unique<ServerRunner>(build_router(h.state));
  auto res = h.post(kHello);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503u);
  EXPECT_EQ(Json::parse(res->body)["error"],
            "daemon initializing (seeding latch closed); retry shortly");
}

TEST(MessagesHeaders, WmHeadersReachTheProviderRequest) {
  // 128 characters is the longest session id accepted; the 129-character case falls back to a
  // fresh id.
  const std::string k128(128, 'k');
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> session;  // nullopt: a fresh UUID
    std::optional<uint64_t> timeout;
    std::optional<std::string> render;
    bool stateless;
  };
  // A call without an accepted key is stateless: nothing could reach its
  // CLI again.
  std::vector<Case> cases = {
      {{{"x-wm-session-id", k128}}, k128, std::nullopt, std::nullopt, false},
      {{{"x-wm-session-id", k128 + "k"}}, std::nullopt, std::nullopt, std::nullopt, true},
      {{{"x-wm-session-id", ""}}, std::nullopt, std::nullopt, std::nullopt, true},
      {{{"x-wm-session-id", "a\xC3\xA9"}}, std::nullopt, std::nullopt, std::nullopt, true},
      {{{"x-wm-timeout-ms", "+250"}}, std::nullopt, 250, std::nullopt, true},
      {{{"x-wm-timeout-ms", "250ms"}}, std::nullopt, std::nullopt, std::nullopt, true},
      {{{"x-wm-timeout-ms", "-1"}}, std::nullopt, std::nullopt, std::nullopt, true},
      {{{"x-wm-timeout-ms", "18446744073709551615"}}, std::nullopt, UINT64_MAX, std::nullopt, true},
      {{{"x-wm-timeout-ms", "18446744073709551616"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true},
      {{{"x-wm-render-mode", "xml_messages_v1"}},
       std::nullopt,
       std::nullopt,
       "xml_messages_v1",
       true},
      {{{"x-wm-stateless", "YES"}, {"x-wm-session-id", "s"}},
       "s",
       std::nullopt,
       std::nullopt,
       true},
      {{{"x-wm-stateless", "1"}, {"x-wm-session-id", "s"}}, "s", std::nullopt, std::nullopt, true},
      {{{"x-wm-stateless", "on"}, {"x-wm-session-id", "s"}},
       "s",
       std::nullopt,
       std::nullopt,
       false},
      {{{"x-wm-provider", ""}}, std::nullopt, std::nullopt, std::nullopt, true},
      {{{"X-WM-SESSION-ID", "first"}, {"x-wm-session-id", "second"}},
       "first",
       std::nullopt,
       std::nullopt,
       false},
  };
  // A rejected session id is replaced by a fresh UUID. Timeouts accept a leading + and the full
  // uint64 range but reject units, negatives and overflow. Stateless turns on for 1 or a
  // case-insensitive yes, or when no accepted session id was sent. The empty provider pin is not
  // an error. With repeated headers, the first one wins regardless of name case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers[0].first + "=" + c.headers[0].second);
    auto p = FakeProvider::make("claude-cli");
    p->script_complete(sample_record());
    Harness h({p});
    auto res = h.post(kHello, c.headers);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200u) << res->body;
    ASSERT_EQ(p->requests().size(), 1u);
    const ProviderRequest r = p->requests()[0];
    if (c.session) {
      EXPECT_EQ(r.session_id, *c.session);
    } else {
      // A fresh id has the 36-character UUID layout, with a '4' version digit at index 14.
      EXPECT_EQ(r.session_id.size(), 36u);
      EXPECT_EQ(r.session_id[14], '4');
    }
    EXPECT_EQ(r.timeout_ms, c.timeout);
    EXPECT_EQ(r.render_mode, c.render);
    EXPECT_EQ(r.stateless, c.stateless);
    // The call id is generated on its own, so it never reuses the session id, even when the
    // session was supplied.
    EXPECT_NE(r.call_id, r.session_id);
  }
}

TEST(MessagesHeaders, FlagAndTimeoutParsing) {
  struct Flag {
    const char* value;
    bool on;
  };
  // A flag is on only for 1, yes or true in any letter case; surrounding spaces are not trimmed,
  // and "on" and an empty value are off.
  for (auto f : std::vector<Flag>{{"1", true},
                                  {"yes", true},
                                  {"TRUE", true},
                                  {"true ", false},
                                  {" true", false},
                                  {"on", false},
                                  {"", false}}) {
    Headers hs;
    hs.add("x-flag", f.value);
    EXPECT_EQ(header_flag(hs, "x-flag"), f.on) << '"' << f.value << '"';
  }
  EXPECT_FALSE(header_flag(Headers{}, "x-flag"));
  // Zero is a valid timeout. A leading space, a doubled sign, or a sign with no digits yields no
  // timeout.
  EXPECT_EQ(parse_timeout_ms("0"), 0u);
  EXPECT_EQ(parse_timeout_ms(" 250"), std::nullopt);
  EXPECT_EQ(parse_timeout_ms("++1"), std::nullopt);
  EXPECT_EQ(parse_timeout_ms("+"), std::nullopt);
}

TEST(MessagesPreview, PreviewTable) {
  const std::string a120(120, 'a');
  std::string e121;
  // Each two-byte sequence counts as one character. 121 of them are cut to 120 plus an ellipsis,
  // so the cut is by characters, not bytes.
  for (int i = 0; i < 121; ++i) e121 += "\xC3\xA9";
  std::string e120;
  for (int i = 0; i < 120; ++i) e120 += "\xC3\xA9";
  struct Case {
    const char* label;
    Json body;
    std::optional<std::string> preview;
  };
  // The preview comes from the last user message with non-blank text; blank content, even when it
  // holds only non-ASCII whitespace, passes to an earlier one. Text blocks are joined with a space
  // and other block types are skipped. Array-form messages, any role other than exactly "user",
  // content of another type, and a body that is not an object all give no preview.
  std::vector<Case> cases = {
      {"string content", Json::parse(R"({"messages":[{"role":"user","content":"  hi there \n"}]})"),
       "hi there"},
      {"last user message wins",
       Json::parse(
           R"({"messages":[{"role":"user","content":"one"},{"role":"assistant","content":"x"},{"role":"user","content":"two"}]})"),
       "two"},
      {"blank last user message is passed over",
       Json::parse(
           R"({"messages":[{"role":"user","content":"one"},{"role":"user","content":" \u3000 "}]})"),
       "one"},
      {"array form message is passed over",
       Json::parse(R"({"messages":[{"role":"user","content":"one"},["user","two"]]})"), "one"},
      {"text blocks joined with a space",
       Json::parse(
           R"({"messages":[{"role":"user","content":[{"type":"image"},{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})"),
       "a b"},
      {"role must be exactly user", Json::parse(R"({"messages":[{"role":"User","content":"x"}]})"),
       std::nullopt},
      {"content of another type", Json::parse(R"({"messages":[{"role":"user","content":5}]})"),
       std::nullopt},
      {"array body", Json::parse(R"([null,null,[{"role":"user","content":"x"}],null,null,null])"),
       std::nullopt},
      {"exactly 120 characters", Json{{"messages", {{{"role", "user"}, {"content", a120}}}}}, a120},
      {"121 characters are cut", Json{{"messages", {{{"role", "user"}, {"content", e121}}}}},
       e120 + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_preview(c.body), c.preview) << c.label;
}

TEST(MessagesCost, PricesByFamily) {
  struct Case {
    const char* model;
    double expected;
  };
  // Prices per million tokens apply to 2,000,000 input and 1,000,000 output tokens. Opus is 15 and
  // 75, haiku is 1 and 5, and sonnet is 3 and 15. A name with both haiku and opus is priced as
  // opus, and matching is case-sensitive, so upper-case or unknown families cost 0.
  for (auto c : std::vector<Case>{{"claude-opus-4", 15 * 2.0 + 75 * 1.0},
                                  {"claude-3-haiku", 1 * 2.0 + 5 * 1.0},
                                  {"claude-sonnet-4-6", 3 * 2.0 + 15 * 1.0},
                                  {"haiku-opus", 15 * 2.0 + 75 * 1.0},
                                  {"CLAUDE-OPUS", 0},
                                  {"gpt-4o", 0}}) {
    EXPECT_DOUBLE_EQ(call_cost_usd(c.model, 2'000'000, 1'000'000), c.expected) << c.model;
  }
  // Multiplying 2^62 by 4 would reach 2^64 and overflow, so it saturates at UINT64_MAX. One less
  // gives 2^64 - 4, which is UINT64_MAX - 3.
  EXPECT_EQ(saturating_times4(uint64_t{1} << 62), UINT64_MAX);
  EXPECT_EQ(saturating_times4((uint64_t{1} << 62) - 1), UINT64_MAX - 3);
}

// ---- the event stream

std::vector<StreamEvent> all_kinds() {
  // One of each event kind, including two errors before a normal message_stop, to check how each
  // is framed and which error the record keeps.
  return {ev::MessageStart{"msg_9", "claude-opus-4", "call-7", 12},
          ev::TextBlockStart{0},
          ev::TextDelta{"h\xC3\xA9llo", 0},
          ev::TextDelta{"!", 0},
          ev::BlockStop{0},
          ev::ToolUseStart{"toolu_2", "lookup", 1},
          ev::InputJsonDelta{"{\"q\":", 1},
          ev::BlockStop{1},
          ev::Error{"daemon_first", "first"},
          ev::Error{"daemon_turn_timeout", "no end"},
          ev::MessageDelta{"tool_use", 9},
          ev::MessageStop{}};
}

TEST(MessagesStream, ExactEventsAndTheRecordAtTheEnd) {
  auto p = FakeProvider::make("claude-cli");
  p->script_stream(all_kinds());
  Harness h({p});
  auto rx = h.state.activity_tx.subscribe();
  auto res = h.post(R"({"messages":[{"role":"user","content":"q"}],"stream":true})",
                    {{"x-wm-session-id", "s2"}, {"x-wm-include-transcript", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  // The event stream is sent chunked with no-cache, and after message_stop it ends with a ": end"
  // comment line.
  EXPECT_TRUE(res->chunked);
  EXPECT_EQ(*res->header("content-type"), "text/event-stream");
  EXPECT_EQ(*res->header("cache-control"), "no-cache");
  const std::string expected =
      "event: message_start\ndata: {\"daemon_call_id\":\"call-7\",\"message\":{\"content\":[],"
      "\"id\":\"msg_9\",\"model\":\"claude-opus-4\",\"role\":\"assistant\",\"stop_reason\":null,"
      "\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":12,"
      "\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"
      "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},"
      "\"index\":0,\"type\":\"content_block_start\"}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"h\xC3\xA9llo\",\"type\":"
      "\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"!\",\"type\":\"text_delta\"},"
      "\"index\":0,\"type\":\"content_block_delta\"}\n\n"
      "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
      "event: content_block_start\ndata: {\"content_block\":{\"id\":\"toolu_2\",\"input\":{},"
      "\"name\":\"lookup\",\"type\":\"tool_use\"},\"index\":1,\"type\":\"content_block_start\"}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"partial_json\":\"{\\\"q\\\":\",\"type\":"
      "\"input_json_delta\"},\"index\":1,\"type\":\"content_block_delta\"}\n\n"
      "event: content_block_stop\ndata: {\"index\":1,\"type\":\"content_block_stop\"}\n\n"
      "event: error\ndata: {\"error\":{\"message\":\"first\",\"type\":\"daemon_first\"},"
      "\"type\":\"error\"}\n\n"
      "event: error\ndata: {\"error\":{\"message\":\"no end\",\"type\":\"daemon_turn_timeout\"},"
      "\"type\":\"error\"}\n\n"
      "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":"
      "null},\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"
      ": end\n\n";
  EXPECT_EQ(res->body, expected);

  auto calls = h.state.recent_calls->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  const CallRecord& c = calls[0];
  EXPECT_EQ(c.session_id, "s2");
  // 12 input tokens × 4 = 48. The text deltas carry 5 + 1 = 6 characters, even though the first
  // delta holds a two-byte character.
  EXPECT_EQ(c.prompt_length, 48u);
  EXPECT_EQ(c.response_length, 6u);  // characters of the text deltas, not bytes or tokens
  EXPECT_EQ(c.prompt_preview, "q");
  EXPECT_EQ(c.model, "claude-opus-4");
  EXPECT_EQ(c.input_tokens, 12u);
  EXPECT_EQ(c.output_tokens, 9u);
  // An error event anywhere marks the call as failed even though message_stop arrived, and the
  // last error seen is the one recorded.
  EXPECT_EQ(c.status, "error");
  EXPECT_EQ(c.error, "daemon_turn_timeout: no end");
  // The transcript was asked for by header, yet a streamed call records none.
  EXPECT_EQ(c.raw_transcript, std::nullopt);
  ASSERT_TRUE(c.cost_avoided_usd);
  // Opus prices: 15 × 12 input tokens plus 75 × 9 output tokens, each per million.
  EXPECT_DOUBLE_EQ(*c.cost_avoided_usd, 15 * 12 / 1e6 + 75 * 9 / 1e6);
  EXPECT_EQ(h.file_text(), call_record_line(c) + "\n");
  EXPECT_DOUBLE_EQ(h.state.call_files->load_total(), *c.cost_avoided_usd);
  auto sent = next_activity(h.server->runtime(), rx);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, c);
}

TEST(MessagesStream, RecordsByWhatTheStreamCarried) {
  struct Case {
    const char* label;
    std::vector<StreamEvent> events;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> model;
    uint64_t response_length;
    bool incomplete_event;  // the daemon added an error event before ": end"
  };
  // Text-free tool use measures its length by output tokens, 7 × 4 = 28. A stream ending without
  // message_stop gets an added daemon_stream_incomplete error event, unless it already carried its
  // own error, which is then kept. Text lengths count delta characters.
  std::vector<Case> cases = {
      {"tool uses only: length from output tokens",
       {ev::MessageStart{"m", "claude-3-haiku", "", 3}, ev::ToolUseStart{"t", "n", 0},
        ev::BlockStop{0}, ev::MessageDelta{"tool_use", 7}, ev::MessageStop{}},
       "success",
       std::nullopt,
       "claude-3-haiku",
       28,
       false},
      {"no message start and no stop",
       {ev::TextDelta{"abc", 0}},
       "error",
       "daemon_stream_incomplete: provider stream ended without message_stop",
       std::nullopt,
       3,
       true},
      {"ended after message start without stop",
       {ev::MessageStart{"m", "claude-sonnet-4", "", 3}, ev::TextDelta{"ab", 0}},
       "error",
       "daemon_stream_incomplete: provider stream ended without message_stop",
       "claude-sonnet-4",
       2,
       true},
      {"an error item and no stop keeps that error",
       {ev::Error{"daemon_x", "boom"}},
       "error",
       "daemon_x: boom",
       std::nullopt,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = FakeProvider::make("claude-cli");
    p->script_stream(c.events);
    Harness h({p});
    auto res = h.post(R"({"messages":[],"stream":true})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200u);
    const std::string incomplete =
        "event: error\ndata: {\"error\":{\"message\":\"provider stream ended without "
        "message_stop\",\"type\":\"daemon_stream_incomplete\"},\"type\":\"error\"}\n\n: end\n\n";
    // Checks whether the body ends with the added incomplete-stream error followed by the closing
    // comment.
    bool ends_incomplete =
        res->body.size() >= incomplete.size() &&
        res->body.compare(res->body.size() - incomplete.size(), incomplete.size(), incomplete) == 0;
    EXPECT_EQ(ends_incomplete, c.incomplete_event) << res->body;
    auto calls = h.state.recent_calls->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, c.status);
    EXPECT_EQ(calls[0].error, c.error);
    EXPECT_EQ(calls[0].model, c.model);
    EXPECT_EQ(calls[0].response_length, c.response_length);
    EXPECT_EQ(calls[0].prompt_preview, std::nullopt);
    // The cost is recorded only when a message_start supplied a model; without one, the input
    // tokens and prompt length stay 0.
    EXPECT_EQ(calls[0].cost_avoided_usd.has_value(), c.model.has_value());
    if (!c.model) {
      EXPECT_EQ(calls[0].input_tokens, 0u);
      EXPECT_EQ(calls[0].prompt_length, 0u);
    }
  }
}

TEST(MessagesStream, OpeningFailureIsAPlainErrorWithoutRecord) {
  auto p = FakeProvider::make("claude-cli");
  p->script_stream(ProviderError::unavailable("no session"));
  Harness h({p});
  auto res = h.post(R"({"messages":[],"stream":true})", {{"x-wm-session-id", "s"}});
  ASSERT_TRUE(res);
  // When the stream cannot be opened, the reply is an ordinary JSON error with the provider's
  // status. A job exists, but no call record or file is written.
  EXPECT_EQ(res->status, 503u);
  EXPECT_EQ(res->body,
            R"({"code":"unavailable","error":"unavailable: no session","session_id":"s"})");
  EXPECT_EQ(h.state.recent_calls->size(), 0u);
  EXPECT_EQ(h.state.jobs->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(h.dir / "recent-calls.jsonl"));
}

TEST(MessagesStream, ClientLeavingDropsTheProviderStreamAndRecordsNothing) {
  auto p = std::make_shared<HangingStreamProvider>(std::vector<StreamEvent>{
      ev::MessageStart{"m", "claude-opus-4", "", 1}, ev::TextDelta{"x", 0}});
  Harness h({p});
  auto rx = h.state.activity_tx.subscribe();
  {
    // The connection is scoped so that leaving the block closes it in the middle of the stream,
    // imitating a client that goes away.
    RawConnection c(h.port());
    RawRequest req{"POST",
                   "/v1/messages",
                   {{"Content-Type", "application/json"}},
                   R"({"messages":[],"stream":true})"};
    ASSERT_TRUE(c.send(req.to_text(h.port())));
    // Reading until the text delta shows the stream was live and the provider still held it before
    // the client left.
    ASSERT_TRUE(c.read_until("text_delta"));
    EXPECT_FALSE(p->dropped.load());
  }
  // The server notices the closed socket asynchronously, so the drop is polled for rather than
  // checked right away.
  EXPECT_TRUE(test::eventually([&] { return p->dropped.load(); }));
  EXPECT_EQ(h.state.recent_calls->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(h.dir / "recent-calls.jsonl"));
  // An abandoned stream produces no record, no file and no activity event.
  EXPECT_FALSE(next_activity(h.server->runtime(), rx, 50ms));
}

// ---- the staging route

TEST(ToolCallRoute, StagingTable) {
  struct Case {
    const char* label;
    std::string body;
    unsigned status;
    std::string reply;
    std::optional<StagedToolCall> staged;  // under session "s"
  };
  // Every rejection shares one message, whatever field was wrong or missing.
  const std::string missing = R"({"error":"missing session_id or name"})";
  // session_id and name must be non-empty strings in an object body. tool_use_id defaults to ""
  // when absent or not a string. input defaults to an empty object, but an explicit null is kept.
  // Unknown members are ignored, and texts are kept as sent.
  std::vector<Case> cases = {
      {"minimal", R"({"session_id":"s","name":"n"})", 200, R"({"ok":true})",
       StagedToolCall{"", "n", Json::object()}},
      {"all members",
       R"({"session_id":"s","name":"n","tool_use_id":"toolu_1","input":{"a":[1]},"x":1})", 200,
       R"({"ok":true})", StagedToolCall{"toolu_1", "n", Json{{"a", {1}}}}},
      {"null input stays null", R"({"session_id":"s","name":"n","input":null})", 200,
       R"({"ok":true})", StagedToolCall{"", "n", nullptr}},
      {"texts are not trimmed", R"({"session_id":"s","name":" n ","tool_use_id":5})", 200,
       R"({"ok":true})", StagedToolCall{"", " n ", Json::object()}},
      {"numeric session id", R"({"session_id":1,"name":"n"})", 400, missing, std::nullopt},
      {"empty name", R"({"session_id":"s","name":""})", 400, missing, std::nullopt},
      {"array body", R"([{"session_id":"s","name":"n"}])", 400, missing, std::nullopt},
      {"null body", "null", 400, missing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h({});
    auto res = raw_http(
        h.port(),
        {"POST", "/v1/internal/tool_call", {{"Content-Type", "application/json"}}, c.body});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.reply);
    // Looks only under session "s". take empties what it returns, so each case starts from a fresh
    // harness.
    auto taken = h.state.staged_tool_calls->take("s");
    if (c.staged) {
      ASSERT_EQ(taken.size(), 1u);
      EXPECT_EQ(taken[0], *c.staged);
    } else {
      EXPECT_TRUE(taken.empty());
    }
  }
}

// Identical stagings are both kept in arrival order, while another session's calls stay under its
// own id.
TEST(ToolCallRoute, RepeatsStayInOrderAndSessionsApart) {
  Harness h({});
  auto stage = [&](const std::string& body) {
    auto res = raw_http(
        h.port(), {"POST", "/v1/internal/tool_call", {{"Content-Type", "application/json"}}, body});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200u);
  };
  stage(R"({"session_id":"a","name":"one","tool_use_id":"t"})");
  stage(R"({"session_id":"b","name":"other"})");
  stage(R"({"session_id":"a","name":"one","tool_use_id":"t"})");
  stage(R"({"session_id":"a","name":"two"})");
  auto a = h.state.staged_tool_calls->take("a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], a[1]);
  EXPECT_EQ(a[2].name, "two");
  EXPECT_EQ(h.state.staged_tool_calls->count("b"), 1u);
  // A body with a non-JSON Content-Type is refused with 415 before anything is staged. Session "a"
  // was already emptied by take, so its count stays 0.
  auto refused = raw_http(h.port(), {"POST",
                                     "/v1/internal/tool_call",
                                     {{"Content-Type", "text/plain"}},
                                     R"({"session_id":"a","name":"n"})"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415u);
  EXPECT_EQ(h.state.staged_tool_calls->count("a"), 0u);
}

TEST(Routes, EveryRouteOfTheTableIsRegistered) {
  Harness h({});
  struct Case {
    const char* method;
    const char* path;
  };
  // Known paths: a wrong method gets 405, not 404.
  for (auto c : std::vector<Case>{{"GET", "/v1/version"},
                                  {"DELETE", "/v1/sessions/x"},
                                  {"POST", "/v1/sessions/x/reset"},
                                  {"GET", "/v1/debug-bundle"}}) {
    // GET paths are probed with PUT and the rest with GET, so each request uses a method the path
    // does not register.
    auto wrong =
        raw_http(h.port(), {std::string(c.method) == "GET" ? "PUT" : "GET", c.path, {}, ""});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 405u) << c.path;
  }
  std::set<std::pair<std::string, std::string>> routes;
  Router router = build_router(h.state);
  for (const auto& r : router.routes()) routes.emplace(r.method, r.pattern);
  // The router's table is collected into a set of method-and-pattern pairs, and its size must be
  // 24.
  EXPECT_EQ(routes.size(), 24u);
  EXPECT_TRUE(routes.count({"POST", "/v1/messages"}));
  EXPECT_TRUE(routes.count({"GET", "/v1/jobs/:id"}));
}

}  // namespace
}  // namespace wm::server
