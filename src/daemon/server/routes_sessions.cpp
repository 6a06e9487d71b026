/*
 * Serves the health check and the routes that act on pty sessions by session key. health and
 * list_sessions report the pool's counters, which are all zero without a pool. delete_session
 * evicts the key's session, reset_session evicts and then acquires again, and clear_prompt settles
 * the CLI's input, drops the session's staged tool calls and deletes attachment files named on its
 * screen. delete_attachments_named_on_screen works through one directory descriptor, so every stat
 * and unlink is made relative to the directory it opened.
 */
#include "daemon/server/routes_sessions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "daemon/pty/sessions/pool.hpp"
#include "daemon/pty/terminal/screen.hpp"
#include "daemon/pty/terminal/session_io.hpp"
#include "daemon/pty/turn/prompt.hpp"
#include "daemon/server/port.hpp"
#include "daemon/server/routes_status.hpp"

namespace wm::server {

namespace {

std::string key_of(const Request& req) {
  // The :id path segment, or the empty string when it is absent.
  return req.param.value_or("");
}

Json error_body(std::string error, const std::string& key) {
  Json j = Json::object();
  j["error"] = std::move(error);
  j["session_id"] = key;
  return j;
}

}  // namespace

Task<Response> health(AppState state, Request) {
  uint64_t uptime = uptime_ms(state.started_at);
  pty::PoolCounters c;
  if (state.pty) c = pty::pool_counters(*state.pty);
  Json j = Json::object();
  j["idle"] = c.idle;
  j["in_flight_spawns"] = c.in_flight;
  // Reports daemon_port(), the base port serve_http starts from, and not bound_port(). The two
  // differ when the base port was taken.
  j["port"] = daemon_port();
  j["sessions"] = c.keyed;
  j["status"] = "healthy";
  j["uptime"] = uptime;
  co_return Response::json(200, j);
}

Task<Response> list_sessions(AppState state, Request) {
  pty::PoolCounters c;
  if (state.pty) c = pty::pool_counters(*state.pty);
  Json pool = Json::object();
  pool["active"] = c.keyed;
  pool["idle"] = c.idle;
  pool["spawning"] = c.in_flight;
  Json j = Json::object();
  j["pool"] = std::move(pool);
  // The sessions list is always empty; only the pool counts carry information.
  j["sessions"] = Json::array();
  co_return Response::json(200, j);
}

Task<Response> delete_session(AppState state, Request req) {
  const std::string key = key_of(req);
  bool removed = false;
  // The pool frees the session outside its lock (and starts a warm-up).
  if (state.pty) removed = co_await pty::evict_session(*state.pty, key);
  Json j = Json::object();
  j["ok"] = removed;
  j["session_id"] = key;
  // 404 when there is no pool or no session was bound to the key.
  co_return Response::json(removed ? 200 : 404, j);
}

Task<Response> reset_session(AppState state, Request req) {
  const auto start = Clock::now();
  const std::string key = key_of(req);
  if (!state.pty) co_return Response::json(500, error_body("no session pool", key));
  // Unbind the old session, then bind the key as any call would: an idle
  // session first, else a fresh spawn.
  co_await pty::evict_session(*state.pty, key);
  auto bound = co_await pty::acquire_session(*state.pty, key);
  if (!bound) co_return Response::json(500, error_body(bound.error(), key));
  Json j = Json::object();
  // uptime_ms over the start time measures how long the evict plus the acquire took.
  j["latency_ms"] = uptime_ms(start);
  j["ok"] = true;
  j["session_id"] = key;
  co_return Response::json(200, j);
}

std::size_t delete_attachments_named_on_screen(const std::filesystem::path& dir,
                                               const std::string& screen) {
  // O_NOFOLLOW refuses a directory path that is itself a symlink. Every later step goes through
  // dfd.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  // If fdopendir fails, the descriptor still has to be closed here; after success, closedir closes
  // it.
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  std::size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    // The lossy form is used only for matching. The raw d_name is what gets stat'ed and unlinked,
    // so the file removed is the one the directory actually lists.
    std::string name = utf8::lossy(e->d_name);
    if (!is_attachment_file_name(name)) continue;
    // A plain substring match: a name counts if it appears anywhere in the screen text.
    if (screen.find(name) == std::string::npos) continue;
    struct stat st {};
    // Links, directories and entries whose stat fails are all skipped.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A failed unlink is neither counted nor reported.
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Task<Response> clear_prompt(AppState state, Request req, pty::InputSettleTimings timings) {
  const std::string key = key_of(req);
  std::optional<pty::PooledSession> found;
  if (state.pty) found = pty::find_session(*state.pty, key);
  // An unknown key still answers 200, with zero counts and a note.
  if (!found) {
    Json cleared = Json::object();
    cleared["attachments"] = 0;
    cleared["prompt"] = false;
    cleared["staged"] = 0;
    Json j = Json::object();
    j["cleared"] = std::move(cleared);
    j["note"] = "no active session for this id";
    j["ok"] = true;
    j["session_id"] = key;
    co_return Response::json(200, j);
  }
  pty::PtySession& session = *found->session;
  // A stream-json session has no CLI between turns, so no prompt to clear.
  bool has_terminal = false;
  {
    // The pty lock is held only for this check and is released before input is settled.
    auto g = co_await session.pty.lock();
    has_terminal = g->has_value();
  }
  if (has_terminal) {
    // Keys only for what the screen shows (no Esc on an idle, empty box: a
    // second Esc there opens the CLI's rewind dialog), so the CLI is left
    // idle with an empty box and no dialog.
    pty::PtySessionIo io(found->session);
    auto settle = pty::settle_input(io, pty::steady_turn_clock(), timings);
    auto settled = co_await std::move(settle);
    if (!settled) co_return Response::json(500, error_body(settled.error(), key));
  }
  auto store = state.staged_tool_calls;
  // take removes the staged calls filed under session.id, and only their count is kept.
  std::size_t staged = (store ? *store : staged_tool_call_store()).take(session.id).size();
  // The screen is read after settling, so only attachment names still shown then are matched.
  std::string screen = co_await pty::screen_snapshot(session);
  std::size_t attachments = delete_attachments_named_on_screen(attachments_dir(), screen);

  Json cleared = Json::object();
  cleared["attachments"] = attachments;
  cleared["prompt"] = has_terminal;
  cleared["staged"] = staged;
  Json j = Json::object();
  j["cleared"] = std::move(cleared);
  j["ok"] = true;
  j["session_id"] = key;
  co_return Response::json(200, j);
}

}  // namespace wm::server
