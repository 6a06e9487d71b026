#include "daemon/pty/claude_cli.hpp"

#include <cstdlib>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "daemon/pty/turn/job_updates.hpp"
#include "daemon/pty/turn/prompt_blocked.hpp"
#include "daemon/state/job_status.hpp"

namespace wm::pty {

namespace {

JobStatusStore& jobs_of(const ClaudeCliOptions& o) {
  return o.pty.jobs ? *o.pty.jobs : job_status_store();
}

// A call's turn on its key's session. Taken (`begin`), it holds the
// session's turn lock for the whole turn. Dropped before `end` (the call was
// abandoned: client gone, cancelled), it takes the session off the key and
// only then lets the lock go, so a call waiting in line never types into the
// CLI the abandoned turn left half-used; the turn itself has stopped already,
// it ran on the dropped task. The session's CLI goes with its last holder.
class CallTurn {
 public:
  CallTurn(std::shared_ptr<CliSessions> sessions, std::string key, bool stateless, CliCall call,
           JobStatusStore& jobs, std::string call_id)
      : sessions_(std::move(sessions)),
        key_(std::move(key)),
        stateless_(stateless),
        call_(std::move(call)),
        jobs_(&jobs),
        call_id_(std::move(call_id)) {}
  CallTurn(const CallTurn&) = delete;
  CallTurn& operator=(const CallTurn&) = delete;
  ~CallTurn() {
    if (!armed_) return;
    // A call given up while still in line never touched the CLI: the turn
    // ahead of it keeps the session.
    if (begun_) {
      log::warn(kClaudeCliLogTarget,
                "pty: call dropped without complete() — evicting session {} (client cancel / "
                "disconnect / panic)",
                key_);
      sessions_->evict(key_, call_);
    }
    mark_job_error(*jobs_, call_id_, "daemon_call_abandoned",
                   "the call was given up before its turn ended; the turn was stopped");
  }

  // Waits in line for the turn. A session that left the key meanwhile (an
  // abandoned or failed turn before this one took it off) takes no more
  // turns: the key's session of now is acquired instead. Errors: the pool's.
  Task<Result<void>> begin() {
    for (;;) {
      auto lock = co_await lock_turn();
      if (sessions_->bound(key_, call_)) {
        lock_ = std::move(lock);
        begun_ = true;
        co_return Result<void>{};
      }
      lock.unlock();
      log::info(kClaudeCliLogTarget,
                "pty: the session of {} left its key while a call waited for it; taking the "
                "key's session anew",
                key_);
      auto again = co_await sessions_->acquire(key_, stateless_);
      if (!again) co_return unexpected(std::move(again.error()));
      call_ = std::move(*again);
    }
  }

  const CliCall& call() const { return call_; }

  // The turn is over: its session stays with the key, or leaves it first
  // when `evict`; then the lock goes.
  void end(bool evict) {
    armed_ = false;
    if (evict) sessions_->evict(key_, call_);
    lock_.unlock();
    if (!evict) sessions_->rested(key_, call_);
  }

 private:
  Task<AsyncMutex::Guard> lock_turn() const {
    if (!call_.turn_lock) co_return AsyncMutex::Guard();
    co_return co_await call_.turn_lock->lock();
  }

  std::shared_ptr<CliSessions> sessions_;
  std::string key_;
  bool stateless_;
  CliCall call_;
  JobStatusStore* jobs_;
  std::string call_id_;
  AsyncMutex::Guard lock_;  // released after the destructor's body
  bool armed_ = true;
  bool begun_ = false;
};

// Whether the session must leave its key once the turn is over. A failed
// pseudo-terminal turn leaves its CLI in no state to serve the key: still
// busy with it (a time limit), on a screen the turn could not read, or
// holding a failed upstream call's prompt that it would send again with the
// next one.
bool evict_after(const ProviderRequest& r, bool pty, bool failed) {
  return r.stateless || (pty && failed);
}

// The CLI's own words for a failed turn (an upstream failure's line, a time
// limit) stay in the log beside the job status, whatever the caller makes of it:
// one line per failed turn, whichever the runner, whole or streamed.
void log_turn_failure(const ProviderRequest& r, const std::string& error) {
  log::warn(kClaudeCliLogTarget, "pty: the turn of call {} on {} failed: {}", r.call_id,
            r.session_id, error);
}

// A turn that returned although its call was given up (a wait that took
// the cancellation for its end) counts as abandoned all the same.
Task<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// The streamed call's producer: the turn runs here, its events go straight
// to the caller's stream, and dropping the stream stops it.
Task<void> stream_turn(std::shared_ptr<CallTurn> turn, ProviderRequest request, bool pty,
                       ClaudeCliOptions options, StreamSink out) {
  auto began = co_await turn->begin();
  if (!began) {
    turn->end(false);
    auto e = split_turn_error("pool acquire: " + began.error());
    mark_job_error(jobs_of(options), request.call_id, e.code, e.message);
    out.send(ev::Error{e.code, e.message});
    out.send(ev::MessageStop{});
    co_return;
  }
  const CliCall& call = turn->call();
  Result<void> ran;
  if (pty) {
    auto run = pty_stream_turn(call.turn, request, out, options.pty);
    ran = co_await std::move(run);
  } else {
    auto run = stream_json_stream_turn(call.turn.files, request, out, options.stream_json);
    ran = co_await std::move(run);
  }
  if (!ran) log_turn_failure(request, ran.error());
  co_await throw_if_cancelled();
  turn->end(evict_after(request, pty, !ran));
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
  auto acquired = co_await sessions_->acquire(request.session_id, request.stateless);
  if (!acquired)
    co_return unexpected(ProviderError::unavailable("pool acquire: " + acquired.error()));
  set_job_call_settings(jobs_of(options_), request.call_id, false, request.render_mode,
                        request.stateless, "claude-cli");
  CallTurn turn(sessions_, request.session_id, request.stateless, std::move(*acquired),
                jobs_of(options_), request.call_id);
  bool pty = options_.use_pty();
  auto began = co_await turn.begin();
  if (!began) {
    turn.end(false);
    co_return unexpected(ProviderError::unavailable("pool acquire: " + began.error()));
  }

  Result<MessageRecord> record = unexpected(std::string("no turn"));
  if (pty) {
    record = co_await pty_complete_turn(turn.call().turn, request, options_.pty);
  } else {
    record =
        co_await stream_json_complete_turn(turn.call().turn.files, request, options_.stream_json);
  }
  co_await throw_if_cancelled();
  turn.end(evict_after(request, pty, !record));
  if (!record) {
    log_turn_failure(request, record.error());
    auto e = split_turn_error(record.error());
    if (e.code == kPromptBlockedCode) co_return unexpected(ProviderError::refused(e.message));
    co_return unexpected(ProviderError::transient(record.error()));
  }
  co_return std::move(*record);
}

Task<Result<EventStream, ProviderError>> ClaudeCliProvider::stream(ProviderRequest request) {
  auto ex = co_await asio::this_coro::executor;
  auto acquired = co_await sessions_->acquire(request.session_id, request.stateless);
  if (!acquired)
    co_return unexpected(ProviderError::unavailable("pool acquire: " + acquired.error()));
  set_job_call_settings(jobs_of(options_), request.call_id, true, request.render_mode,
                        request.stateless, "claude-cli");
  bool pty = options_.use_pty();
  auto turn = std::make_shared<CallTurn>(sessions_, request.session_id, request.stateless,
                                         std::move(*acquired), jobs_of(options_), request.call_id);
  auto producer = [turn = std::move(turn), request = std::move(request), pty,
                   options = options_](StreamSink out) mutable -> Task<void> {
    return stream_turn(std::move(turn), std::move(request), pty, std::move(options),
                       std::move(out));
  };
  co_return make_event_stream(ex, std::move(producer), "claude-cli turn");
}

}  // namespace wm::pty
