/*
 * Adapts the session pool to the CLI provider: acquire borrows the key's session and packs its
 * files, terminal view, model view and turn lock into a CliCall, while bound, evict and rested
 * hand the call's session back to the pool. The views are reached through raw pointers, which stay
 * valid because the call's `hold` keeps the shared Lent alive.
 */
#include "daemon/pty/sessions/pool_sessions.hpp"

#include "daemon/pty/terminal/session_io.hpp"

namespace wm::pty {

namespace {

// What one call holds: its reference to the session and the views the turn
// reads and types through.
struct Lent {
  // `pooled` is declared first, so it is initialized before `io` and `model` copy
  // `pooled.session`.
  explicit Lent(PooledSession p)
      : pooled(std::move(p)), io(pooled.session), model(pooled.session) {}
  PooledSession pooled;
  PtySessionIo io;
  PtySessionModel model;
};

}  // namespace

// Runs `fn` on a copy of the fields with the lock held, then writes the copy back; false when the
// session has no process.
Task<bool> PtySessionModel::with_fields(const std::function<void(ModelFields&)>& fn) {
  auto g = co_await session_->pty.lock();
  if (!g->has_value()) co_return false;
  PtyProcess& p = **g;
  ModelFields fields{p.model, p.banner_timeouts};
  fn(fields);
  p.model = std::move(fields.model);
  p.banner_timeouts = fields.banner_timeouts;
  co_return true;
}

Task<Result<CliCall>> PoolCliSessions::acquire(std::string key, bool stateless) {
  auto got = co_await acquire_session(pool_, std::move(key), stateless);
  if (!got) co_return unexpected(std::move(got.error()));
  auto lent = std::make_shared<Lent>(std::move(*got));
  const PtySession& s = *lent->pooled.session;
  CliCall call;
  call.turn.files =
      TurnSession{s.id, s.working_dir, s.tools_path, s.config_path, s.builtin_tools_enabled};
  call.turn.io = &lent->io;
  call.turn.model = &lent->model;
  call.turn_lock = lent->pooled.turn;
  call.session = lent->pooled.session.get();
  call.hold = lent;
  co_return call;
}

bool PoolCliSessions::bound(const std::string& key, const CliCall& call) {
  return call.session && is_bound(pool_, key, *static_cast<const PtySession*>(call.session));
}

void PoolCliSessions::evict(const std::string& key, const CliCall& call) {
  if (call.session) unbind_session(pool_, key, *static_cast<const PtySession*>(call.session));
}

void PoolCliSessions::rested(const std::string& key, const CliCall& call) {
  if (call.session) {
    session_rested(pool_, key, *static_cast<const PtySession*>(call.session));
  } else {
    // With no session to rest, this only trims the pool's keyed sessions.
    trim_keyed_sessions(pool_);
  }
}

}  // namespace wm::pty
