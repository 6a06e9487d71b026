// What the daemon adds to a /v1/messages call: the daemon (started in this
// process exactly as the executable starts it) in front of the tests' mock
// Messages API, against the same mock called directly. Whole calls are timed
// to the end of the reply, streamed calls to the first event's bytes.
//
//   bench_messages [--iterations N]   measure and print medians
//   bench_messages --serve            print "daemon=PORT mock=PORT" and serve
//                                     until killed (for wrk, see messages_wrk.sh)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "canned_reply.hpp"
#include "daemon/daemon.hpp"
#include "daemon/server/port.hpp"
#include "daemon/server/routes.hpp"
#include "support/fake_provider.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using wm::bench::kWholeReply;
using wm::test::MockResponse;
using wm::test::RawConnection;
using wm::test::RawRequest;

// Builds the event stream the mock sends for a streamed call: message_start, one text block of
// eight deltas, its stop, a message_delta giving 8 output tokens, then message_stop.
std::string stream_body() {
  std::string s =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_s\","
      "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-6\",\"content\":[],"
      "\"usage\":{\"input_tokens\":12,\"output_tokens\":0}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  // Eight deltas, matching the eight that InstantProvider::stream emits and the output_tokens of 8
  // below, so direct and daemon streams have the same shape.
  for (int i = 0; i < 8; ++i)
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"word \"}}\n\n";
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
       "\"end_turn\"},\"usage\":{\"output_tokens\":8}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

// Builds the one request used against every port. The mock's handler picks an event stream by
// finding the exact bytes "stream":true in the body, so that field must keep this spelling with no
// space.
RawRequest request(bool stream) {
  RawRequest r;
  r.method = "POST";
  r.path = "/v1/messages";
  r.headers = {{"Content-Type", "application/json"}, {"x-wm-provider", "anthropic-api"}};
  r.body = std::string(R"({"model":"claude-sonnet-4-6","max_tokens":64,)") +
           (stream ? R"("stream":true,)" : "") +
           R"("messages":[{"role":"user","content":"measure me"}]})";
  return r;
}

struct Stats {
  double median_us = 0;
  double p90_us = 0;
};

// Takes the samples by value and sorts that copy, then picks index size/2 and size*9/10. For
// example, 2000 samples give elements 1000 and 1800 as median and p90.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

double since_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Whole calls on one keep-alive connection, timed to the end of the reply.
std::vector<double> time_whole(uint16_t port, int n) {
  // One keep-alive connection serves all n calls, so connecting is paid once and is not in the
  // figures.
  RawConnection c(port);
  // The request text is built once, outside the timed loop.
  std::string text = request(false).to_text(port);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    // Any failed send or non-200 reply aborts the whole run rather than adding a bad sample.
    if (!c.send(text)) std::abort();
    auto r = c.read_response();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "whole call failed on port %u\n", port);
      std::abort();
    }
    out.push_back(since_us(t0));
  }
  return out;
}

// Streamed calls on one keep-alive connection, timed to the first event.
std::vector<double> time_first_event(uint16_t port, int n) {
  RawConnection c(port);
  std::string text = request(true).to_text(port);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    // The clock stops once the message_start bytes have been read, before the rest of the stream
    // arrives.
    if (!c.send(text) || !c.read_until("event: message_start")) std::abort();
    out.push_back(since_us(t0));
    // Reading the remainder leaves the keep-alive connection clean for the next request.
    auto r = c.read_response();  // drain the rest of this stream
    if (!r || r->status != 200) std::abort();
  }
  return out;
}

// Answers at once, so that only the daemon's own HTTP layer, handler and
// recording are measured.
class InstantProvider : public wm::Provider {
 public:
  std::string_view name() const override { return "anthropic-api"; }
  wm::ProviderKind kind() const override { return wm::ProviderKind::AnthropicApi; }
  // The probe always reports up, so health checks add no work.
  wm::Task<wm::ProviderHealth> probe() override { co_return wm::ProviderHealth::up(); }
  // Returns a fixed record with no I/O. The model is the one given to the constructor, not the
  // request's, which lets main choose between a priced and an unpriced model.
  wm::Task<wm::Result<wm::MessageRecord, wm::ProviderError>> complete(
      wm::ProviderRequest) override {
    wm::MessageRecord r;
    r.id = "msg_i";
    r.content.push_back(wm::TextBlock{"benchmark answer"});
    r.model = model_;
    r.stop_reason = "end_turn";
    r.provider = "anthropic-api";
    r.input_tokens = 12;
    r.output_tokens = 4;
    co_return r;
  }
  wm::Task<wm::Result<wm::EventStream, wm::ProviderError>> stream(wm::ProviderRequest) override {
    namespace ev = wm::ev;
    // Emits the same event sequence as stream_body, already complete, so the daemon waits on
    // nothing upstream.
    std::vector<wm::StreamEvent> events{ev::MessageStart{"msg_i", model_, "", 12},
                                        ev::TextBlockStart{0}};
    for (int i = 0; i < 8; ++i) events.push_back(ev::TextDelta{"word ", 0});
    events.push_back(ev::BlockStop{0});
    events.push_back(ev::MessageDelta{"end_turn", 8});
    events.push_back(ev::MessageStop{});
    co_return wm::test::make_ready_stream(std::move(events));
  }
  explicit InstantProvider(std::string model) : model_(std::move(model)) {}

 private:
  std::string model_;
};

// The HTTP server and messages handler over an instant provider.
uint16_t start_instant_server(wm::Runtime& rt, const std::filesystem::path& dir,
                              std::string model) {
  // Fills by hand each shared member of the state that build_router is given; the seeding latch is
  // opened before the router sees it.
  wm::AppState state;
  state.settings = std::make_shared<wm::SettingsLock>(wm::DaemonSettings{});
  state.providers = std::make_shared<const wm::Cascade>(
      wm::Cascade({std::make_shared<InstantProvider>(std::move(model))}));
  state.call_files = std::make_shared<wm::CallRecordFiles>(dir);
  state.recent_calls = std::make_shared<wm::RecentCalls>();
  auto [tx, rx] = wm::make_latch();
  state.seeding_rx = rx;
  state.seeding_tx = std::make_shared<wm::LatchSender>(tx);
  state.seeding_tx->open();
  state.jobs = std::make_shared<wm::JobStatusStore>();
  state.idempotency = std::make_shared<wm::IdempotencyCache>();
  state.staged_tool_calls = std::make_shared<wm::StagedToolCallStore>();
  // Port 0 lets the system choose a free loopback port; it is read back before the listener is
  // moved into the serving task.
  auto listener = wm::server::listen_loopback(0);
  if (!listener) std::abort();
  uint16_t port = listener->port();
  auto server = std::make_shared<wm::server::HttpServer>(wm::server::build_router(state),
                                                         wm::server::ServerOptions{});
  // The server and listener are passed as coroutine parameters, so they are stored in the
  // coroutine frame and outlive this function's return.
  wm::spawn(
      rt.executor(),
      [](std::shared_ptr<wm::server::HttpServer> s, wm::server::ListenSocket l) -> wm::Task<void> {
        co_await s->serve(std::move(l));
      }(server, std::move(*listener)),
      "instant-server");
  return port;
}

// Measures the four series in order, each on a fresh connection. "Added" is the difference of
// medians and the ratio their quotient: 300 µs via daemon against 200 µs direct prints 100.0 and
// 1.50.
void report(const char* label, uint16_t direct, uint16_t daemon, int iterations) {
  auto wd = stats(time_whole(direct, iterations));
  auto wv = stats(time_whole(daemon, iterations));
  auto sd = stats(time_first_event(direct, iterations));
  auto sv = stats(time_first_event(daemon, iterations));
  std::printf("\n%s\n", label);
  std::printf("%-28s %10s %10s\n", "", "median µs", "p90 µs");
  std::printf("%-28s %10.1f %10.1f\n", "whole call, mock direct", wd.median_us, wd.p90_us);
  std::printf("%-28s %10.1f %10.1f\n", "whole call, via daemon", wv.median_us, wv.p90_us);
  std::printf("%-28s %10.1f\n", "  added by the daemon", wv.median_us - wd.median_us);
  std::printf("%-28s %10.2f\n", "  ratio daemon / direct", wv.median_us / wd.median_us);
  std::printf("%-28s %10.1f %10.1f\n", "first event, mock direct", sd.median_us, sd.p90_us);
  std::printf("%-28s %10.1f %10.1f\n", "first event, via daemon", sv.median_us, sv.p90_us);
  std::printf("%-28s %10.1f\n", "  added by the daemon", sv.median_us - sd.median_us);
  std::printf("%-28s %10.2f\n", "  ratio daemon / direct", sv.median_us / sd.median_us);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A trailing --iterations with no value is ignored; a non-numeric value becomes 0 through atoi.
  int iterations = 2000;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0) serve = true;
    if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc)
      iterations = std::atoi(argv[++i]);
  }

  // mkdtemp replaces the XXXXXX in this buffer in place, which is why it is a writable array.
  char tmpl[] = "/tmp/wm-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path dir(tmpl);
  // The key is written into the directory that BW_SETTINGS_DIR is set to below.
  std::ofstream(dir / "settings.json") << R"({"anthropicApiKey":"sk-bench"})";

  wm::test::MockUpstream upstream;
  // The handler answers streamed and whole calls on the same path by looking at the raw body.
  upstream.on("POST", "/v1/messages", [](const wm::test::MockRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos)
      return MockResponse::events({stream_body()});
    return MockResponse::json(200, kWholeReply);
  });

  ::setenv("BW_SETTINGS_DIR", dir.c_str(), 1);
  ::setenv("BW_DAEMON_PORT", "0", 1);
  ::setenv("BW_LOG", "warn", 1);
  ::setenv("ANTHROPIC_BASE_URL", upstream.url().c_str(), 1);
  // Global HTTP and logging setup happen before the runtime and the daemon task start.
  wm::http_global_init();
  wm::log::init_logging(true);
  wm::Runtime rt;
  wm::spawn(
      rt.executor(), []() -> wm::Task<void> { co_await wm::daemon::start_daemon(); }(), "daemon");
  while (wm::server::bound_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // BW_DAEMON_PORT=0 lets the daemon bind any free port; the loop above polls until it has
  // published it.
  const uint16_t daemon_port = wm::server::bound_port();

  // Serve mode never returns: the process sleeps in pause until a signal kills it.
  if (serve) {
    std::printf("daemon=%u mock=%u\n", daemon_port, upstream.port());
    std::fflush(stdout);
    for (;;) ::pause();
  }

  // Warm every path (connections, allocations) before measuring.
  for (uint16_t p : {upstream.port(), daemon_port}) {
    // Fifty calls of each kind per port warm connections and allocations; their timings are
    // discarded.
    time_whole(p, 50);
    time_first_event(p, 50);
  }
  report("daemon with the anthropic-api provider (libcurl) in front of the mock", upstream.port(),
         daemon_port, iterations);

  // The daemon's own part: HTTP server, handler and recording, with a
  // provider that answers at once. A model of no known family records no
  // cost; a priced one also rewrites the lifetime total on every call.
  for (const char* model : {"bench-model", "claude-sonnet-4-6"}) {
    // Each model gets its own directory, so the call records and totals of the two runs do not
    // mix.
    auto sub = dir / model;
    std::filesystem::create_directories(sub);
    // A new server is started per model on the same runtime; the earlier one keeps serving until
    // the process exits.
    uint16_t port = start_instant_server(rt, sub, model);
    time_whole(port, 50);
    time_first_event(port, 50);
    std::string label = std::string("daemon HTTP layer with an instant provider, model ") + model;
    // The baseline stays the mock called directly, so "added" here is the daemon's own layer minus
    // nothing upstream.
    report(label.c_str(), upstream.port(), port, iterations);
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing before exit.
  std::filesystem::remove_all(dir, ec);
  ::_exit(0);  // the daemon task never ends
}
