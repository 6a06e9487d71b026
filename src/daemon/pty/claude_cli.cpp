#include "daemon/pty/claude_cli.hpp"

#include <cstdlib>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "daemon/pty/turn/job_updates.hpp"
#include "daemon/state/job_status.hpp"

namespace wm::pty {

namespace {

JobStatusStore& jobs_of(const ClaudeCliOptions& o) {
  return o.pty.jobs ? *o.pty.jobs : job_status_store();
}

// Armed for the length of a call: dropped armed (the call was abandoned), it
// evicts the key's session, which may be half-way through a turn.
class CallGuard {
 public:
  CallGuard(std::shared_ptr<CliSessions> sessions, std::string key, Executor ex)
      : sessions_(std::move(sessions)), key_(std::move(key)), ex_(std::move(ex)) {}
  CallGuard(CallGuard&& o) noexcept
      : sessions_(std::move(o.sessions_)), key_(std::exchange(o.key_, std::nullopt)), ex_(o.ex_) {}
  CallGuard& operator=(CallGuard&&) = delete;
  ~CallGuard() {
    if (!key_ || !sessions_) return;
    log::warn(kClaudeCliLogTarget,
              "pty: call dropped without complete() — evicting session {} (client cancel / "
              "disconnect / panic)",
              *key_);
    wm::spawn(ex_, evict(sessions_, *key_), "claude-cli evict");
  }
  void disarm() { key_.reset(); }

  static Task<void> evict(std::shared_ptr<CliSessions> sessions, std::string key) {
    co_await sessions->evict(std::move(key));
  }

 private:
  std::shared_ptr<CliSessions> sessions_;
  std::optional<std::string> key_;
  Executor ex_;
};

// A failed upstream call leaves its prompt in the CLI's conversation: the
// CLI would send it again with the next one.
bool upstream_failed(const ClaudeCliOptions& o, const std::string& call_id) {
  auto job = jobs_of(o).get(call_id);
  return job && job->error && job->error->code == "daemon_api_error";
}

Task<AsyncMutex::Guard> lock_turn(const CliCall& call) {
  if (!call.turn_lock) co_return AsyncMutex::Guard();
  co_return co_await call.turn_lock->lock();
}

// The streaming turn, detached from the call: it runs to its end even when
// the client is gone.
Task<void> stream_turn_task(CliCall call, ProviderRequest request, StreamSink sink, bool pty,
                            ClaudeCliOptions options, std::shared_ptr<CliSessions> sessions) {
  auto turn = co_await lock_turn(call);
  if (pty) {
    co_await pty_stream_turn(call.turn, request, std::move(sink), options.pty);
  } else {
    co_await stream_json_stream_turn(call.turn.files, request, std::move(sink),
                                     options.stream_json);
  }
  turn.unlock();
  if (pty && upstream_failed(options, request.call_id))
    co_await sessions->evict(request.session_id);
}

// What the caller reads: the turn's events, unchanged. Its end disarms the
// guard (and evicts a stateless call's session); dropped early, the guard
// evicts.
Task<void> forward_stream(EventStream inner, CallGuard guard, bool stateless,
                          std::shared_ptr<CliSessions> sessions, std::string key, StreamSink out) {
  for (;;) {
    auto next = co_await inner.next();
    if (!next) break;
    out.send(std::move(*next));
  }
  guard.disarm();
  if (stateless) co_await sessions->evict(std::move(key));
}

}  // namespace

bool use_pty_runner(const char* value) {
  if (!value || !utf8::is_valid(value)) return true;
  std::string v(value);
  for (auto& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(v == "sj" || v == "json" || v == "streamjson" || v == "stream-json" ||
           v == "stream_json");
}

bool use_pty_runner() {
  return use_pty_runner(std::getenv("BW_DAEMON_RUNNER"));
}

ClaudeCliProvider::ClaudeCliProvider(std::shared_ptr<CliSessions> sessions,
                                     ClaudeCliOptions options)
    : sessions_(std::move(sessions)), options_(std::move(options)) {
  if (!options_.stream_json.jobs) options_.stream_json.jobs = options_.pty.jobs;
  if (!options_.stream_json.staged) options_.stream_json.staged = options_.pty.staged;
}

Task<ProviderHealth> ClaudeCliProvider::probe() {
  co_return ProviderHealth::up();
}

Task<Result<MessageRecord, ProviderError>> ClaudeCliProvider::complete(ProviderRequest request) {
  auto ex = co_await asio::this_coro::executor;
  auto acquired = co_await sessions_->acquire(request.session_id);
  if (!acquired)
    co_return unexpected(ProviderError::unavailable("pool acquire: " + acquired.error()));
  CliCall call = std::move(*acquired);
  set_job_call_settings(jobs_of(options_), request.call_id, false, request.render_mode,
                        request.stateless, "claude-cli");
  CallGuard guard(sessions_, request.session_id, ex);
  bool pty = options_.use_pty();

  Result<MessageRecord> record = unexpected(std::string("no turn"));
  {
    auto turn = co_await lock_turn(call);
    if (pty) {
      record = co_await pty_complete_turn(call.turn, request, options_.pty);
    } else {
      record = co_await stream_json_complete_turn(call.turn.files, request, options_.stream_json);
    }
  }
  guard.disarm();
  bool evict = request.stateless || (pty && upstream_failed(options_, request.call_id));
  if (evict) co_await sessions_->evict(request.session_id);
  if (!record) co_return unexpected(ProviderError::transient(record.error()));
  co_return std::move(*record);
}

Task<Result<EventStream, ProviderError>> ClaudeCliProvider::stream(ProviderRequest request) {
  auto ex = co_await asio::this_coro::executor;
  auto acquired = co_await sessions_->acquire(request.session_id);
  if (!acquired)
    co_return unexpected(ProviderError::unavailable("pool acquire: " + acquired.error()));
  set_job_call_settings(jobs_of(options_), request.call_id, true, request.render_mode,
                        request.stateless, "claude-cli");
  bool pty = options_.use_pty();
  auto [sink, inner] = make_stream_pair();
  wm::spawn(
      ex,
      stream_turn_task(std::move(*acquired), request, std::move(sink), pty, options_, sessions_),
      "claude-cli turn");
  CallGuard guard(sessions_, request.session_id, ex);
  auto forward = [inner = std::make_shared<EventStream>(std::move(inner)),
                  guard = std::make_shared<CallGuard>(std::move(guard)), sessions = sessions_,
                  stateless = request.stateless,
                  key = request.session_id](StreamSink out) mutable -> Task<void> {
    return forward_stream(std::move(*inner), std::move(*guard), stateless, sessions, key,
                          std::move(out));
  };
  co_return make_event_stream(ex, std::move(forward), "claude-cli stream");
}

}  // namespace wm::pty
