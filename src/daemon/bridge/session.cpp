/*
 * Runs one bridge session. It checks the token can be sent as a header, opens the SSE connect
 * stream, and on a 2xx answer starts a heartbeat loop that StopOnExit ends however the session
 * ends. Each chunk goes through the SSE parser, and each event goes to EventHandler. The handler
 * records the connection id in a slot shared with that loop, starts or refuses assigned jobs
 * against the registry's cap, and passes cancels on. A reconnect event, the end of the stream, or
 * reaching the client's total limit ends the session cleanly; transport, UTF-8 and parse failures
 * return an error text.
 */
#include "daemon/bridge/session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sse.hpp"
#include "base/utf8.hpp"
#include "daemon/bridge/cancel.hpp"
#include "daemon/bridge/event_upload.hpp"

namespace wm {

namespace {

constexpr std::string_view kTransport = log::target::bridge_transport;

// Stops the session's heartbeat loop however the session ends.
struct StopOnExit {
  std::function<void()> stop;
  // Runs when the session coroutine's frame is destroyed, so each co_return, an exception and an
  // abort of the session all stop the loop.
  ~StopOnExit() {
    if (stop) stop();
  }
};

class EventHandler {
 public:
  EventHandler(BridgeContext ctx, HttpClient client, std::shared_ptr<ConnectionIdSlot> slot,
               Executor ex)
      : ctx_(std::move(ctx)), client_(std::move(client)), slot_(std::move(slot)), ex_(ex) {}

  // True when the event ends the session cleanly.
  bool handle(const SseEvent& ev) {
    const std::string& name = ev.event;
    if (name == "connected") {
      log::info(kTransport, "bridge: connected — {}", excerpt(ev.data));
      // A connected event with a usable id also sends one heartbeat at once with that id, besides
      // filling the slot the loop reads.
      if (auto id = extract_connection_id(ev.data)) {
        slot_->set(*id);
        spawn(
            ex_,
            send_heartbeat(ctx_.config, ctx_.registry, client_, ctx_.version, *id, ctx_.heartbeat),
            "bridge heartbeat");
      }
    } else if (name == "heartbeat") {
      log::debug(kTransport, "bridge: <- heartbeat {}", excerpt(ev.data));
      // An event without an id leaves the slot as it was.
      if (auto id = extract_connection_id(ev.data)) slot_->set(std::move(*id));
    } else if (name == "reconnect") {
      log::info(kTransport, "bridge: server requested reconnect — {}", excerpt(ev.data));
      return true;
    } else if (name == "job_assign") {
      job_assign(ev.data);
    } else if (name == "cancel") {
      cancel(ev.data);
    } else {
      log::debug(kTransport, "bridge: unhandled event {} — {}", name, excerpt(ev.data));
    }
    return false;
  }

 private:
  // Event data may hold prompts and is never logged whole, nor the token.
  std::string excerpt(std::string_view text) const {
    return bridge_log_excerpt(text, ctx_.config->token);
  }

  void job_assign(const std::string& data) {
    // The cap is checked before the parse result is looked at, so an unparseable assign over the
    // cap is only logged and no refusal is posted. A cap of 0 means no cap; active 3 with cap 3 is
    // refused.
    const uint64_t active = ctx_.registry->size();
    const uint64_t cap = ctx_.config->max_concurrent_jobs;
    auto job = parse_job_assign(data);
    if (over_job_cap(active, cap)) {
      if (!job) {
        log::warn(kTransport, "bridge: refused-job parse failed: {}", excerpt(job.error()));
        return;
      }
      log::warn(kTransport, "bridge: job_assign job_id={} REFUSED — active={} cap={}", job->jobId,
                active, cap);
      std::string task = "bridge refusal " + job->jobId;
      // Runs as its own task, so handling the next event does not wait for the refusal's post.
      spawn(ex_,
            refuse_job_overloaded(ctx_.config, job->jobId, job->bridgeAttemptId,
                                  job->bridgeConnectionId, active, cap, ctx_.result_retry),
            std::move(task));
      return;
    }
    if (!job) {
      log::warn(kTransport, "bridge: job_assign parse failed: {} — data={}", excerpt(job.error()),
                excerpt(data));
      return;
    }
    std::string lane = job->lane.value_or(std::string(kDefaultLane));
    std::string id = job->jobId;
    std::optional<std::string> attempt = job->bridgeAttemptId;
    // Id, lane and attempt were copied out above because this lambda moves the whole assignment
    // into itself.
    JobBody body = [run_job = ctx_.run_job, assign = std::move(*job)](JobRunPtr run) {
      return run_job(assign, std::move(run));
    };
    start_registered_job(ex_, ctx_.registry, std::move(id), std::move(lane), std::move(attempt),
                         std::move(body));
  }

  void cancel(const std::string& data) {
    auto req = parse_cancel_request(data);
    if (!req) {
      log::warn(kTransport, "bridge: cancel parse failed: {} — data={}", excerpt(req.error()),
                excerpt(data));
      return;
    }
    handle_cancel(ex_, *ctx_.registry, ctx_.config, std::move(*req), ctx_.result_retry);
  }

  BridgeContext ctx_;
  HttpClient client_;
  std::shared_ptr<ConnectionIdSlot> slot_;
  Executor ex_;
};

std::string stream_error(std::string_view detail) {
  return fmt::format("bridge: SSE stream error — {}", detail);
}

}  // namespace

std::string connect_url(std::string_view base) {
  std::string url = fmt::format("{}/bridge/connect", base);
  // Joins the query with '&' when the formatted URL already has a '?', otherwise with '?'.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "capabilities=";
  url += kBridgeCapabilities;
  return url;
}

std::optional<std::string> extract_connection_id(std::string_view data) {
  auto v = parse_json(data);
  if (!v) return std::nullopt;
  const std::string* id = json_string(*v, "bridgeConnectionId");
  // An empty id counts as none, so the slot is never set to an empty string.
  if (id == nullptr || id->empty()) return std::nullopt;
  return *id;
}

Task<SessionResult> run_bridge_session(BridgeContext ctx) {
  const BridgeConfig& config = *ctx.config;
  HttpClientConfig cc;
  cc.connect_timeout = ctx.session.connect_timeout;
  cc.read_timeout = ctx.session.read_timeout;
  cc.total_timeout = ctx.session.total_timeout;
  const HttpClient client(cc);

  // Checked before any request is made, since the token goes into a header; a label that fails the
  // same check is left out instead of failing the session.
  if (!is_header_value_text(config.token))
    co_return unexpected(std::string("failed to parse header value"));
  HttpRequest req;
  req.method = "GET";
  req.url = connect_url(config.url);
  req.headers = {bearer_header(config),
                 {"X-WM-Daemon-Version", ctx.version},
                 {"X-WM2-Bridge-Capabilities", std::string(kBridgeCapabilities)}};
  if (config.label && is_header_value_text(*config.label))
    req.headers.push_back({"X-WM-Device-Label", *config.label});
  log::debug(kTransport, "bridge: opening SSE → {}", redact_token(req.url, config));

  const auto started = Clock::now();
  auto opened = co_await client.open(std::move(req));
  if (!opened) co_return unexpected(redact_token(opened.error().message, config));
  HttpStream stream = std::move(*opened);
  // A non-2xx answer is read to its end so its redacted body goes into the error; an unreadable
  // body is reported as empty.
  if (stream.status() < 200 || stream.status() > 299) {
    auto body = co_await stream.read_to_end();
    co_return unexpected(fmt::format("bridge: handshake HTTP {} — body: {}",
                                     bridge_status_text(stream.status()),
                                     redact_token(body ? *body : std::string(), config)));
  }

  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ConnectionIdSlot>();
  // Started only after a successful handshake, so a failed connect leaves no loop running.
  StopOnExit heartbeats{spawn_abortable(
      ex, heartbeat_loop(ctx.config, ctx.registry, client, ctx.version, slot, ctx.heartbeat),
      "bridge heartbeat loop")};
  EventHandler handler(ctx, client, slot, ex);
  SseParser parser;
  std::vector<SseEvent> events;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) {
      // The client's own total limit ends even a healthy stream: that is the
      // session's planned end, not a failure.
      auto elapsed = Clock::now() - started;
      // A timeout counts as the planned end within min(1 s, a tenth of the limit) of it. With a
      // 300 s limit the margin is 1 s, so a timeout at 299.5 s ends cleanly and one at 120 s is an
      // error.
      auto margin = std::min<std::chrono::milliseconds>(std::chrono::seconds(1),
                                                        ctx.session.total_timeout / 10);
      if (chunk.error().timed_out && elapsed >= ctx.session.total_timeout - margin) {
        log::info(
            kTransport, "bridge: session reached its {}s limit — reconnecting",
            std::chrono::duration_cast<std::chrono::seconds>(ctx.session.total_timeout).count());
        co_return SessionResult{};
      }
      co_return unexpected(
          stream_error("Transport error: " + redact_token(chunk.error().message, config)));
    }
    // An empty chunk means the stream ended, which is a clean end.
    if (!*chunk) co_return SessionResult{};
    events.clear();
    // Events parsed before a parse error are still checked and handled before that error ends the
    // session.
    auto fed = parser.feed(**chunk, events);
    for (const auto& ev : events) {
      // Name and data are both checked, so an invalid event ends the session before the handler
      // sees it.
      if (!utf8::is_valid(ev.event) || !utf8::is_valid(ev.data))
        co_return unexpected(stream_error("UTF8 error: invalid UTF-8 in an event"));
      if (handler.handle(ev)) co_return SessionResult{};
    }
    if (!fed) co_return unexpected(stream_error("Parse error: " + fed.error()));
  }
}

}  // namespace wm
