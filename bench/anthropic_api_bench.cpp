// What the anthropic-api provider adds on top of the HTTP client: time to the
// first streamed item and the whole-call time, each against the same request
// made directly with the same client to the same local mock server.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "base/sse.hpp"
#include "daemon/providers/anthropic_api.hpp"
#include "support/mock_upstream.hpp"

namespace {

using namespace wm;
using test::MockResponse;
using test::MockUpstream;

// One SSE event as text: its event line, its data line, and the blank line that ends it.
std::string sse(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// Set up once for every bench: the mock's two routes, the settings that hold the key, and the
// runtime and client the benches share.
struct Fixture {
  Fixture() {
    http_global_init();
    std::vector<std::string> events = {
        sse("message_start",
            R"({"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":5}}})"),
        sse("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
    };
    // Fifty text deltas of "word " each, so the streamed text matches the 250 characters of the
    // /whole reply.
    for (int i = 0; i < 50; ++i) {
      events.push_back(sse(
          "content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word "}})"));
    }
    events.push_back(sse("content_block_stop", R"({"type":"content_block_stop","index":0})"));
    events.push_back(sse(
        "message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":50}})"));
    // The stream ends with message_stop, after the message_delta that carries the stop reason.
    events.push_back(sse("message_stop", R"({"type":"message_stop"})"));
    mock.on("POST", "/stream", MockResponse::events(events));

    // The same 250 characters as one text block; the doubled braces are literal braces in fmt's
    // format string.
    std::string text;
    for (int i = 0; i < 50; ++i) text += "word ";
    mock.on("POST", "/whole",
            MockResponse::json(200,
                               fmt::format(R"({{"id":"msg_1","model":"m","stop_reason":"end_turn",)"
                                           R"("usage":{{"input_tokens":5,"output_tokens":50}},)"
                                           R"("content":[{{"type":"text","text":"{}"}}]}})",
                                           text)));
    // The key here and the x-api-key header in direct() are the same, so both paths reach the mock
    // with the same credentials.
    DaemonSettings s;
    s.anthropic_api_key = "sk-bench";
    settings = std::make_shared<SettingsLock>(s);
  }

  // A fresh provider aimed at one of the mock's two routes, sharing the fixture's client and
  // settings.
  ProviderPtr provider(const char* path) {
    return std::make_shared<AnthropicApiProvider>(settings, client, mock.url(path));
  }

  // The request both paths send: model "m", at most 100 tokens, one user message "hello".
  ProviderRequest request() {
    ProviderRequest r;
    r.params.model = "m";
    r.params.max_tokens = 100;
    r.params.messages.push_back({"user", Json("hello")});
    return r;
  }

  // The same request as the provider sends, built by hand.
  HttpRequest direct(const char* path, bool stream) {
    HttpRequest r;
    r.method = "POST";
    r.url = mock.url(path);
    r.headers = {{"x-api-key", "sk-bench"},
                 {"anthropic-version", "2023-06-01"},
                 {"content-type", "application/json"}};
    if (stream) r.headers.push_back({"accept", "text/event-stream"});
    // The body comes from the same params through create_params_to_value, with the stream flag set
    // from the caller's choice.
    Json body = create_params_to_value(request().params);
    body["stream"] = stream;
    r.body = dump_json(body);
    return r;
  }

  MockUpstream mock;
  Runtime rt{2};
  // A long total time-out, so no call in a bench is cut short.
  HttpClient client{HttpClientConfig{.total_timeout = std::chrono::seconds(180)}};
  SharedSettings settings;
};

// Built on first use and never freed, so the mock, runtime and client outlive every bench and are
// not torn down at exit.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// True once the parser yields at least one event; false on a failed open, an error or the stream's
// end before any event, or a parse failure.
Task<bool> direct_first_event(HttpClient client, HttpRequest req) {
  auto s = co_await client.open(std::move(req));
  if (!s) co_return false;
  SseParser parser;
  std::vector<SseEvent> events;
  while (events.empty()) {
    auto c = co_await s->next_chunk();
    if (!c || !*c) co_return false;
    if (!parser.feed(**c, events)) co_return false;
  }
  co_return true;
}

// The provider's counterpart: true when its stream's first item arrives.
Task<bool> provider_first_event(ProviderPtr p, ProviderRequest req) {
  auto s = co_await p->stream(std::move(req));
  if (!s) co_return false;
  auto e = co_await s->next();
  co_return e.has_value();
}

// A whole call counts only when it answers 200 with a body that parses as JSON.
Task<bool> direct_whole(HttpClient client, HttpRequest req) {
  auto r = co_await client.request(std::move(req));
  if (!r || r->status != 200) co_return false;
  co_return parse_json(r->body).has_value();
}

Task<bool> provider_whole(ProviderPtr p, ProviderRequest req) {
  auto r = co_await p->complete(std::move(req));
  co_return r.has_value();
}

// block_on runs each coroutine to its end on the fixture's runtime, so an iteration spans the
// whole open-to-first-event path.
void BM_FirstEvent_Direct(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.rt.block_on(direct_first_event(f.client, f.direct("/stream", true)))) {
      state.SkipWithError("request failed");
    }
  }
}

void BM_FirstEvent_Provider(benchmark::State& state) {
  auto& f = fixture();
  // Made once, outside the loop, so building the provider is left out of the timing.
  auto p = f.provider("/stream");
  for (auto _ : state) {
    if (!f.rt.block_on(provider_first_event(p, f.request()))) state.SkipWithError("stream failed");
  }
}

void BM_WholeCall_Direct(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.rt.block_on(direct_whole(f.client, f.direct("/whole", false)))) {
      state.SkipWithError("request failed");
    }
  }
}

void BM_WholeCall_Provider(benchmark::State& state) {
  auto& f = fixture();
  auto p = f.provider("/whole");
  for (auto _ : state) {
    if (!f.rt.block_on(provider_whole(p, f.request()))) state.SkipWithError("call failed");
  }
}

// Wall-clock time, since the work runs on the runtime's threads rather than the bench's own.
BENCHMARK(BM_FirstEvent_Direct)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstEvent_Provider)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeCall_Direct)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeCall_Provider)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
