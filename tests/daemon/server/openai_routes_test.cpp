// The chat-completions, token-count, recent-calls, cost, activity and
// job-status routes over real HTTP on 127.0.0.1, with scripted providers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "daemon/server/messages.hpp"
#include "daemon/server/routes.hpp"
#include "daemon/server/routes_calls.hpp"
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
namespace fs = std::filesystem;

// dir is declared before state and server, so it exists when the constructor reads dir.path().
// Members are destroyed in reverse order, so the server stops before the state and the temporary
// directory go away.
struct OpenAiHarness {
  explicit OpenAiHarness(std::vector<ProviderPtr> providers, bool latch_open = true) {
    state = test::test_app_state(dir.path(), std::move(providers), latch_open, 50ms);
    server = std::make_unique<ServerRunner>(build_router(state));
  }
  uint16_t port() const { return server->port(); }

  // Content-Type is appended after any caller headers, so every POST declares a JSON body.
  std::optional<RawResponse> post(const std::string& path, const std::string& body,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return raw_http(port(), {"POST", path, std::move(headers), body});
  }
  std::optional<RawResponse> get(const std::string& path) {
    return raw_http(port(), {"GET", path, {}, ""});
  }
  // The two files live in the temporary directory, so each harness starts without them.
  fs::path calls_file() const { return dir / "recent-calls.jsonl"; }
  fs::path total_file() const { return dir / "lifetime-cost-avoided.json"; }

  test::TempDir dir;
  AppState state;
  std::unique_ptr<ServerRunner> server;
};

// The suffix has the canonical form of a version-4 UUID: a 4 opens the third group and 8, 9, a or
// b opens the fourth.
const std::regex kCompletionId(
    "chatcmpl-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The reply with its fresh id and clock reading replaced by fixed markers,
// after checking their form.
std::string pinned(std::string body) {
  std::smatch m;
  std::string out;
  // Only ids starting with chatcmpl- match, so tool ids such as toolu_1 stay in the compared text.
  std::regex id_re("\"id\":\"(chatcmpl-[^\"]*)\"");
  while (std::regex_search(body, m, id_re)) {
    EXPECT_TRUE(std::regex_match(m[1].str(), kCompletionId)) << m[1];
    out += m.prefix().str() + "\"id\":\"ID\"";
    body = m.suffix().str();
  }
  out += body;
  // created must not lie in the future and must be at most 60 seconds old, measured against one
  // clock reading taken after the reply arrived. Each match is then replaced by 0.
  std::regex created_re("\"created\":([0-9]+)");
  std::string result;
  std::string rest = out;
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  while (std::regex_search(rest, m, created_re)) {
    uint64_t created = std::stoull(m[1].str());
    EXPECT_LE(created, now);
    EXPECT_GE(created + 60, now);
    result += m.prefix().str() + "\"created\":0";
    rest = m.suffix().str();
  }
  return result + rest;
}

// Tokens 12 and 3 give the usage total of 15 expected in WholeReplyAndItsJob.
MessageRecord tool_record() {
  MessageRecord r = FakeProvider::answer("", "anthropic-api");
  r.content = {ToolUseBlock{"toolu_1", "get", Json{{"q", "x"}}}};
  r.model = "claude-haiku-4";
  r.stop_reason = "tool_use";
  r.input_tokens = 12;
  r.output_tokens = 3;
  return r;
}

// Without a key of the client's the call gets a fresh one and keeps no CLI.
TEST(ChatCompletionsRoute, CallWithoutAKeyIsStateless) {
  auto p = FakeProvider::make("claude-cli");
  p->script_complete(FakeProvider::answer("plain"));
  OpenAiHarness h({p});
  auto res = h.post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})", {});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  ASSERT_EQ(p->calls(), 1);
  ProviderRequest sent = p->requests()[0];
  // 36 characters is the length of a canonical hyphenated UUID, the form of the fresh session id.
  EXPECT_EQ(sent.session_id.size(), 36u);
  EXPECT_TRUE(sent.stateless);
}

// Two outcomes are scripted and used in order: the tool reply for the first post, then "plain" for
// the second.
TEST(ChatCompletionsRoute, WholeReplyAndItsJob) {
  auto p = FakeProvider::make("claude-cli");
  p->script_complete(tool_record());
  p->script_complete(FakeProvider::answer("plain"));
  OpenAiHarness h({p});

  // The header values are deliberately irregular. "+250" must parse to 250 and "YES" must count as
  // true.
  auto res = h.post(
      "/v1/chat/completions",
      R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],"max_tokens":9})",
      {{"x-wm-session-id", "sess-7"},
       {"x-wm-timeout-ms", "+250"},
       {"x-wm-stateless", "YES"},
       {"x-wm-render-mode", "xml_messages_v1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(*res->header("content-type"), "application/json");
  // The request names no model, so the reply carries the record's claude-haiku-4.
  EXPECT_EQ(
      pinned(res->body),
      R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"get"},"id":"toolu_1","type":"function"}]}}],"created":0,"id":"ID","model":"claude-haiku-4","object":"chat.completion","usage":{"completion_tokens":3,"prompt_tokens":12,"total_tokens":15}})");

  // The translated request went to the cascade with the headers' options.
  ASSERT_EQ(p->calls(), 1);
  ProviderRequest sent = p->requests()[0];
  // The system message goes to params.system instead of the message list, so only the user turn
  // remains.
  EXPECT_EQ(sent.params.system, "be brief");
  EXPECT_EQ(sent.params.max_tokens, 9u);
  ASSERT_EQ(sent.params.messages.size(), 1u);
  EXPECT_EQ(sent.params.messages[0].content, "hi");
  EXPECT_EQ(sent.session_id, "sess-7");
  EXPECT_EQ(sent.timeout_ms, 250u);
  EXPECT_TRUE(sent.stateless);
  EXPECT_EQ(sent.render_mode, "xml_messages_v1");

  // A job status under the call id, which the client never sees.
  auto job = h.state.jobs->get(sent.call_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->session_id, "sess-7");
  EXPECT_EQ(res->body.find(sent.call_id), std::string::npos);
  auto snapshot = h.get("/v1/jobs/" + sent.call_id);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, 200u);
  Json snap = Json::parse(snapshot->body);
  // The snapshot fields are read from the job registry under the internal call id.
  EXPECT_EQ(snap["state"], "queued");
  EXPECT_EQ(snap["session_id"], "sess-7");
  EXPECT_EQ(snap["deliverable_state"], "pre_output");

  // The request's model names the reply, even when empty.
  auto named = h.post("/v1/chat/completions", R"({"model":"","messages":[]})");
  ASSERT_TRUE(named);
  EXPECT_EQ(Json::parse(named->body)["model"], "");
  EXPECT_EQ(Json::parse(named->body)["choices"][0]["message"]["content"], "plain");
  // Each chat call adds one job. The second call had no session header, so it got a fresh session
  // id rather than reusing sess-7.
  EXPECT_EQ(h.state.jobs->size(), 2u);
  EXPECT_NE(p->requests()[1].session_id, "sess-7");
}

// The two scripted streams serve the two posts in order: a full text-and-tool reply, then a
// partial reply ending in an error.
TEST(ChatCompletionsRoute, StreamedReplyBytes) {
  auto p = FakeProvider::make("claude-cli");
  p->script_stream(std::vector<StreamEvent>{
      ev::MessageStart{"msg_1", "claude-x", "", 4}, ev::TextBlockStart{0}, ev::TextDelta{"Hi", 0},
      ev::BlockStop{0}, ev::ToolUseStart{"toolu_9", "look", 1}, ev::InputJsonDelta{"{}", 1},
      ev::BlockStop{1}, ev::MessageDelta{"end_turn", 2}, ev::MessageStop{}});
  p->script_stream(
      std::vector<StreamEvent>{ev::TextDelta{"x", 0}, ev::Error{"daemon_timeout", "slow"}});
  OpenAiHarness h({p});

  auto res = h.post("/v1/chat/completions", R"({"stream":true,"messages":[]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(*res->header("content-type"), "text/event-stream");
  EXPECT_EQ(*res->header("cache-control"), "no-cache");
  // Each server-sent event is framed as "data: " plus the payload plus a blank line. The model
  // expected here is claude-sonnet-4-6, not the claude-x named in MessageStart.
  auto chunk = [](const std::string& delta, const std::string& finish) {
    return "data: "
           R"({"choices":[{"delta":)" +
           delta + R"(,"finish_reason":)" + finish +
           R"(,"index":0}],"created":0,"id":"ID","model":"claude-sonnet-4-6","object":"chat.completion.chunk"})" +
           "\n\n";
  };
  EXPECT_EQ(
      pinned(res->body),
      chunk(R"({"content":"Hi","role":"assistant"})", "null") +
          chunk(
              R"({"tool_calls":[{"function":{"arguments":"","name":"look"},"id":"toolu_9","index":0,"type":"function"}]})",
              "null") +
          chunk(R"({"tool_calls":[{"function":{"arguments":"{}"},"index":0}]})", "null") +
          chunk("{}", R"("tool_calls")") + "data: [DONE]\n\n");
  // Every chunk of one reply carries the same completion id.
  std::regex id_re("chatcmpl-[0-9a-f-]{36}");
  std::set<std::string> ids;
  for (std::sregex_iterator it(res->body.begin(), res->body.end(), id_re), end; it != end; ++it) {
    ids.insert(it->str());
  }
  EXPECT_EQ(ids.size(), 1u);

  // A provider error inside the stream is a data line, and no [DONE] follows.
  auto failed = h.post("/v1/chat/completions", R"({"stream":true,"model":"mine","messages":[]})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200u);
  EXPECT_EQ(
      pinned(failed->body),
      "data: "
      R"({"choices":[{"delta":{"content":"x","role":"assistant"},"finish_reason":null,"index":0}],"created":0,"id":"ID","model":"mine","object":"chat.completion.chunk"})"
      "\n\ndata: "
      R"({"error":{"code":"daemon_timeout","message":"slow","type":"daemon_timeout"}})"
      "\n\n");
}

// hello lacks its closing brace, so each row appends either "}" or a stream field. Provider
// failures, even on streamed requests, come back as a JSON body with an HTTP status rather than as
// event lines. Only calls that reach a provider register a job; a translation failure or a closed
// latch does not.
TEST(ChatCompletionsRoute, ErrorReplies) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<ProviderError> provider_error;  // scripted for both whole and stream
    bool latch_open;
    unsigned status;
    std::string reply;
    bool registers_job;
  };
  const std::string hello = R"({"messages":[{"role":"user","content":"hi"}])";
  const Row rows[] = {
      {"translation failure", R"({"messages":[{"role":"robot"}]})", std::nullopt, true, 400,
       R"({"error":{"code":"invalid_request_error","message":"unsupported message role: robot","type":"invalid_request_error"}})",
       false},
      {"latch stays closed", hello + "}", std::nullopt, false, 503,
       R"({"error":{"code":"initializing","message":"daemon initializing: daemon is still initializing (startup seeding in progress); retry shortly","type":"initializing"}})",
       false},
      {"unavailable", hello + "}", ProviderError::unavailable("down"), true, 503,
       R"({"error":{"code":"service_unavailable","message":"unavailable: down","type":"service_unavailable"}})",
       true},
      {"unavailable, streamed", hello + R"(,"stream":true})", ProviderError::unavailable("down"),
       true, 503,
       R"({"error":{"code":"service_unavailable","message":"unavailable: down","type":"service_unavailable"}})",
       true},
      {"refused", hello + "}", ProviderError::refused("bad key"), true, 400,
       R"({"error":{"code":"invalid_request_error","message":"refused: bad key","type":"invalid_request_error"}})",
       true},
      {"transient, streamed", hello + R"(,"stream":true})", ProviderError::transient("oops"), true,
       500,
       R"({"error":{"code":"server_error","message":"transient: oops","type":"server_error"}})",
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = FakeProvider::make("claude-cli");
    if (r.provider_error) {
      // A pinned call is made once, so one scripted outcome is enough.
      p->script_complete(*r.provider_error);
      p->script_stream(*r.provider_error);
    }
    OpenAiHarness h({p}, r.latch_open);
    // The x-wm-provider header pins the call to the one scripted provider.
    auto res = h.post("/v1/chat/completions", r.body, {{"x-wm-provider", "claude-cli"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(*res->header("content-type"), "application/json");
    EXPECT_EQ(res->body, r.reply);
    EXPECT_EQ(h.state.jobs->size(), r.registers_job ? 1u : 0u);
  }
}

// The data of the first event of an activity stream whose head was read:
// each event is one chunk, so its "\n\n" is followed by the chunk's CRLF.
std::optional<std::string> first_call_event(RawConnection& conn) {
  // The response is chunked, so the event's blank line is followed by the chunk's CRLF. The
  // returned text runs from after the marker up to that blank line.
  auto got = conn.read_until("\n\n\r\n");
  if (!got) return std::nullopt;
  const std::string_view marker = "event: call\ndata: ";
  std::size_t start = got->find(marker);
  if (start == std::string::npos) return std::nullopt;
  start += marker.size();
  return got->substr(start, got->find("\n\n", start) - start);
}

// Three chat calls run first (whole, streamed, refused), then one messages call with known tokens.
// Only the messages call may reach the file, the list, the activity stream and the total.
TEST(RecentCallsRoutes, ChatCallsAreNeverRecorded) {
  auto p = FakeProvider::make("claude-cli");
  p->script_complete(FakeProvider::answer("whole chat"));
  p->script_stream(std::vector<StreamEvent>{ev::TextDelta{"s", 0}, ev::MessageStop{}});
  p->script_complete(ProviderError::refused("no"));
  MessageRecord m = FakeProvider::answer("messages answer");
  m.model = "claude-sonnet-4-6";
  m.input_tokens = 1000;
  m.output_tokens = 100;
  p->script_complete(m);
  OpenAiHarness h({p});

  // The subscription is opened before any call, so the first event it reads shows that nothing was
  // published for the chat calls.
  RawConnection activity(h.port());
  ASSERT_TRUE(activity.send(RawRequest{"GET", "/v1/activity/stream", {}, ""}.to_text(h.port())));
  auto head = activity.read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("text/event-stream"), std::string::npos);

  for (const char* body :
       {R"({"messages":[]})", R"({"stream":true,"messages":[]})", R"({"messages":[]})"}) {
    auto res = h.post("/v1/chat/completions", body, {{"x-wm-provider", "claude-cli"}});
    ASSERT_TRUE(res);
  }
  auto messages = h.post("/v1/messages", R"({"messages":[{"role":"user","content":"hi"}]})",
                         {{"x-wm-provider", "claude-cli"}});
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->status, 200u);

  // The stream's first event is the messages call, byte for byte its file line.
  auto data = first_call_event(activity);
  ASSERT_TRUE(data);
  std::string file = wm::test::read_raw(h.calls_file());
  // The event data plus a newline must equal the whole file, so the file holds that single line.
  EXPECT_EQ(*data + "\n", file);
  auto listed = h.get("/v1/recent-calls");
  ASSERT_TRUE(listed);
  Json calls = Json::parse(listed->body)["calls"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["id"], Json::parse(*data)["id"]);
  EXPECT_EQ(calls[0]["promptPreview"], "hi");
  // Sorted keys on the list, declaration order on the stream.
  EXPECT_EQ(listed->body.rfind(R"({"calls":[{"completedAt":)", 0), 0u) << listed->body;
  EXPECT_EQ(data->rfind(R"({"id":)", 0), 0u) << *data;

  auto total = h.get("/v1/cost-avoided-total");
  ASSERT_TRUE(total);
  // The total must equal the cost of the one messages call, using its model and 1000/100 tokens.
  EXPECT_EQ(total->body, dump_json(cost_total_json(call_cost_usd("claude-sonnet-4-6", 1000, 100))));

  // The subscription ends with its client, before the server goes away.
  activity.close();
  // eventually polls until the receiver count drops, since the server notices the closed client
  // asynchronously.
  EXPECT_TRUE(test::eventually([&] { return h.state.activity_tx.receiver_count() == 0; }));
}

TEST(RecentCallsRoutes, ClearWithTheFileMissingOrPresent) {
  auto p = FakeProvider::make("claude-cli");
  p->script_complete(FakeProvider::answer("a"));
  OpenAiHarness h({p});

  // Missing: stays missing, the total is still written.
  auto cleared = h.post("/v1/recent-calls/clear", "");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200u);
  EXPECT_EQ(cleared->body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(h.calls_file()));
  EXPECT_EQ(wm::test::read_raw(h.total_file()), "0\n");

  // Present: emptied, list emptied, total 0.
  h.state.call_files->record(CallRecord{}, 2.5);
  auto call = h.post("/v1/messages", R"({"messages":[{"role":"user","content":"x"}]})");
  ASSERT_TRUE(call);
  ASSERT_EQ(call->status, 200u);
  ASSERT_FALSE(wm::test::read_raw(h.calls_file()).empty());
  EXPECT_EQ(h.get("/v1/cost-avoided-total")->body, R"({"totalUsd":2.5})");
  for (int i = 0; i < 2; ++i) {  // a second clear leaves the same state
    SCOPED_TRACE(i);
    auto again = h.post("/v1/recent-calls/clear", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"ok":true})");
    EXPECT_TRUE(fs::exists(h.calls_file()));
    EXPECT_EQ(wm::test::read_raw(h.calls_file()), "");
    EXPECT_EQ(wm::test::read_raw(h.total_file()), "0\n");
    EXPECT_EQ(h.get("/v1/recent-calls")->body, R"({"calls":[]})");
    EXPECT_EQ(h.get("/v1/cost-avoided-total")->body, R"({"totalUsd":0.0})");
  }
}

TEST(RecentCallsRoutes, ActivityStreamEndsWithTheClient) {
  OpenAiHarness h({});
  {
    RawConnection activity(h.port());
    ASSERT_TRUE(activity.send(RawRequest{"GET", "/v1/activity/stream", {}, ""}.to_text(h.port())));
    ASSERT_TRUE(activity.read_until("\r\n\r\n"));
    EXPECT_TRUE(test::eventually([&] { return h.state.activity_tx.receiver_count() == 1; }));
  }
  EXPECT_TRUE(test::eventually([&] { return h.state.activity_tx.receiver_count() == 0; }));
}

// The latch is closed, yet counting still answers 200 without a provider call or a job. A
// non-object body counts as 0 tokens.
TEST(TokenCountRoute, AnswersWithoutAProvider) {
  auto p = FakeProvider::make("claude-cli");
  OpenAiHarness h({p}, false);
  auto res =
      h.post("/v1/messages/count_tokens",
             R"({"model":"m","system":"abcde","messages":[{"role":"user","content":"abcd"}]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, R"({"input_tokens":3})");
  EXPECT_EQ(h.post("/v1/messages/count_tokens", "[1,2]")->body, R"({"input_tokens":0})");
  EXPECT_EQ(p->calls(), 0);
  EXPECT_EQ(h.state.jobs->size(), 0u);
}

TEST(JobRoute, UnknownIdIsEchoedAfterDecoding) {
  OpenAiHarness h({});
  h.state.jobs->insert("a b/c", "s");
  // The path is percent-decoded before lookup, so %20 and %2F reach the registry as a space and a
  // slash.
  auto found = h.get("/v1/jobs/a%20b%2Fc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200u);
  EXPECT_EQ(Json::parse(found->body)["id"], "a b/c");

  // The 404 body echoes the decoded id, including the UTF-8 bytes produced from %C3%A9.
  auto missing = h.get("/v1/jobs/no%20such%2Fjob%C3%A9");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(*missing->header("content-type"), "application/json");
  EXPECT_EQ(
      missing->body,
      "{\"code\":\"job_not_found\",\"error\":\"unknown job id\",\"id\":\"no such/job\xC3\xA9\"}");
}

}  // namespace
}  // namespace wm::server
