#include "daemon/mcp/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.hpp"

namespace wm::mcp {

std::string relay_body(const RelayCall& call) {
  Json body = {
      {"input", call.input},
      {"name", call.name},
      {"session_id", call.session_id},
      {"tool_use_id", call.tool_use_id},
  };
  return dump_json(body);
}

Task<Result<void>> relay_tool_call(RelayCall call, std::chrono::milliseconds timeout) {
  HttpClientConfig config;
  config.total_timeout = timeout;
  // The daemon listens on this machine's loopback: a proxy named in the
  // CLI's environment could not reach it.
  config.use_env_proxy = false;
  HttpClient client(config);
  HttpRequest req;
  req.method = "POST";
  req.url = call.daemon_url + "/v1/internal/tool_call";
  req.headers.push_back({"content-type", "application/json"});
  req.body = relay_body(call);
  req.timeout = timeout;
  auto res = co_await client.request(std::move(req));
  if (!res) {
    co_return unexpected(fmt::format("daemon not reached: {}", res.error().message));
  }
  if (res->status < 200 || res->status > 299) {
    std::string reason = fmt::format("daemon answered {}", http_status_text(res->status));
    if (auto body = parse_json(res->body)) {
      if (const std::string* err = json_string(*body, "error")) reason += ": " + *err;
    }
    co_return unexpected(std::move(reason));
  }
  co_return Result<void>{};
}

namespace {

// The context the relays run on. It lives as long as the process: the HTTP
// client's engine thread may release a finished transfer, whose completion
// signal belongs to this context, a moment after the relay has returned.
asio::io_context& relay_context() {
  static asio::io_context* ctx = [] {
    auto* c = new asio::io_context();
    std::thread([c] {
      auto work = asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return *ctx;
}

}  // namespace

Result<void> relay_tool_call_blocking(RelayCall call, std::chrono::milliseconds timeout) {
  http_global_init();
  auto done =
      asio::co_spawn(relay_context(), relay_tool_call(std::move(call), timeout), asio::use_future);
  // The client enforces the limit; this wait only guards against a relay
  // that overruns it.
  if (done.wait_for(timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    return unexpected(std::string("daemon not reached: no answer in time"));
  }
  try {
    return done.get();
  } catch (const std::exception& e) {
    return unexpected(fmt::format("relay failed: {}", e.what()));
  }
}

}  // namespace wm::mcp
