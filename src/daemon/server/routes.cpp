/*
 * Builds the daemon's route table and runs the HTTP server on it. build_router registers each
 * method and path pattern, whether the body is taken as JSON, and a handler; most handlers hold
 * their own copy of the AppState. serve_http builds the router, binds the port, publishes it,
 * calls on_bound, fills in allowed origins from the environment when none were given, and then
 * hands the listener to HttpServer. It returns only when serving ends.
 */
#include "daemon/server/routes.hpp"

#include "base/log.hpp"
#include "daemon/server/messages.hpp"
#include "daemon/server/routes_calls.hpp"
#include "daemon/server/routes_jobs.hpp"
#include "daemon/server/routes_openai.hpp"
#include "daemon/server/routes_sessions.hpp"
#include "daemon/server/routes_settings.hpp"
#include "daemon/server/routes_status.hpp"
#include "daemon/server/token_count.hpp"
#include "daemon/server/tool_call.hpp"

namespace wm::server {

namespace {

// A free coroutine, not a capturing coroutine lambda: its frame owns the state.
Task<Response> tool_call_route(AppState state, Request req) {
  // A state without its own store falls back to staged_tool_call_store(), the shared default.
  auto store = state.staged_tool_calls;
  co_return stage_tool_call(store ? *store : staged_tool_call_store(), req.json);
}

}  // namespace

Router build_router(const AppState& state) {
  Router r;
  // Unpacks a Route into the Router's add call, so the table below can be written as Route
  // literals.
  auto add = [&r](Route route) {
    r.add(std::move(route.method), std::move(route.pattern), route.body, std::move(route.handler));
  };
  // Shorthand for routes declared with BodyKind::Json, whose handlers read req.json.
  auto json_route = [](std::string method, std::string path, Handler h) {
    return Route{std::move(method), std::move(path), BodyKind::Json, std::move(h)};
  };

  // Each lambda captures state by value, so a handler keeps its own copy after build_router
  // returns and its reference parameter is gone.
  add(Route{"GET", "/v1/health", BodyKind::None,
            [state](Request req) { return health(state, std::move(req)); }});
  add(Route{"GET", "/v1/version", BodyKind::None,
            [state](Request req) { return get_version(state, std::move(req)); }});
  add(Route{"GET", "/v1/sessions", BodyKind::None,
            [state](Request req) { return list_sessions(state, std::move(req)); }});
  add(Route{"DELETE", "/v1/sessions/:id", BodyKind::None,
            [state](Request req) { return delete_session(state, std::move(req)); }});
  add(Route{"GET", "/v1/recent-calls", BodyKind::None,
            [state](Request req) { return list_recent_calls(state, std::move(req)); }});
  add(Route{"POST", "/v1/recent-calls/clear", BodyKind::None,
            [state](Request req) { return clear_recent_calls(state, std::move(req)); }});
  add(Route{"GET", "/v1/cost-avoided-total", BodyKind::None,
            [state](Request req) { return get_cost_avoided_total(state, std::move(req)); }});
  add(Route{"GET", "/v1/activity/stream", BodyKind::None,
            [state](Request req) { return activity_stream(state, std::move(req)); }});
  add(Route{"GET", "/v1/availability", BodyKind::None,
            [state](Request req) { return get_availability(state, std::move(req)); }});
  add(json_route("POST", "/v1/messages",
                 [state](Request req) { return handle_messages(state, std::move(req)); }));
  // count_tokens, clear_conversation, warmup and the event routes are passed as plain handlers
  // that take only the Request, with no AppState.
  add(json_route("POST", "/v1/messages/count_tokens", count_tokens));
  add(json_route("POST", "/v1/chat/completions",
                 [state](Request req) { return chat_completions(state, std::move(req)); }));
  add(Route{"GET", "/v1/providers", BodyKind::None,
            [state](Request req) { return list_providers(state, std::move(req)); }});
  add(Route{"GET", "/v1/settings", BodyKind::None,
            [state](Request req) { return get_settings(state, std::move(req)); }});
  add(json_route("PATCH", "/v1/settings",
                 [state](Request req) { return patch_settings(state, std::move(req)); }));
  add(Route{"POST", "/v1/conversations/:id/clear", BodyKind::None, clear_conversation});
  add(Route{"POST", "/v1/sessions/:id/clear-prompt", BodyKind::None,
            [state](Request req) { return clear_prompt(state, std::move(req)); }});
  add(Route{"POST", "/v1/sessions/:id/reset", BodyKind::None,
            [state](Request req) { return reset_session(state, std::move(req)); }});
  add(Route{"POST", "/v1/warmup", BodyKind::None, warmup});
  add(Route{"GET", "/v1/events", BodyKind::None, list_events});
  add(Route{"POST", "/v1/events/clear", BodyKind::None, clear_events});
  add(json_route("POST", "/v1/internal/tool_call",
                 [state](Request req) { return tool_call_route(state, std::move(req)); }));
  add(Route{"GET", "/v1/debug-bundle", BodyKind::None,
            [state](Request req) { return debug_bundle(state, std::move(req)); }});
  add(Route{"GET", "/v1/jobs/:id", BodyKind::None,
            [state](Request req) { return get_job(state, std::move(req)); }});
  return r;
}

Task<Result<void>> serve_http(AppState state, ServeOptions options) {
  // The router is built before the bind, so a refused bind still returns before anything is
  // served.
  Router router = build_router(state);
  const uint16_t base = daemon_port();
  auto listener = co_await bind_daemon_port(base, options.bind);
  // A refused bind, including a live daemon already holding the port, ends serve_http before
  // on_bound runs.
  if (!listener) co_return unexpected(std::move(listener.error()));
  // A listener that reports port 0 is published as base instead.
  store_bound_port(listener->port() != 0 ? listener->port() : base);
  log::info(log::target::server, "daemon listening on 127.0.0.1:{}", bound_port());
  // Runs after the port is published, so on_bound and anything it starts see the real value of
  // bound_port().
  if (options.on_bound) options.on_bound();
  if (options.server.allowed_origins.empty())
    options.server.allowed_origins = ServerOptions::origins_from_env();
  HttpServer server(std::move(router), std::move(options.server));
  auto served = co_await server.serve(std::move(*listener));
  if (!served) co_return unexpected(std::move(served.error()));
  // Even a successful return from serve is reported as an error, since serve_http has no normal
  // end.
  co_return unexpected(std::string("HTTP server stopped"));
}

}  // namespace wm::server
