#pragma once
// Runs an HttpServer on 127.0.0.1 with a port chosen by the system, on a
// runtime of its own, and stops it again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/server/http.hpp"
#include "support/mock_upstream.hpp"
#include "support/raw_http.hpp"

namespace wm::test {

class ServerRunner {
 public:
  ServerRunner(server::Router router, server::ServerOptions opts = {}) : rt_(2) {
    clear_proxy_env();
    auto listener = server::listen_loopback(0);
    if (!listener) std::abort();
    port_ = listener->port();
    server_ = std::make_unique<server::HttpServer>(std::move(router), std::move(opts));
    done_ = asio::co_spawn(rt_.executor(), server_->serve(std::move(*listener)), asio::use_future);
  }
  ~ServerRunner() {
    server_->stop();
    done_.wait();
  }
  uint16_t port() const { return port_; }
  Runtime& runtime() { return rt_; }

 private:
  Runtime rt_;
  uint16_t port_ = 0;
  std::unique_ptr<server::HttpServer> server_;
  std::future<Result<void>> done_;
};

// One request to a fresh server over `router` (a JSON body when given).
inline RawResponse call_once(server::Router router, std::string method, std::string path,
                             std::string json_body = {}) {
  ServerRunner server(std::move(router));
  RawRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  if (!json_body.empty()) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = std::move(json_body);
  }
  auto res = raw_http(server.port(), req);
  EXPECT_TRUE(res.has_value());
  return res ? *res : RawResponse{};
}

// Polls `pred` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Fresh stores in `dir` and a cascade of `providers` with 1 ms retries; the
// seeding latch open unless asked otherwise.
inline AppState test_app_state(const std::filesystem::path& dir, std::vector<ProviderPtr> providers,
                               bool latch_open, std::chrono::milliseconds seeding_wait) {
  using namespace std::chrono_literals;
  AppState state;
  state.settings = std::make_shared<SettingsLock>(DaemonSettings{});
  state.settings_dir = dir;
  state.recent_calls = std::make_shared<RecentCalls>();
  state.providers =
      std::make_shared<const Cascade>(Cascade(std::move(providers), CascadeRetryDelays{1ms, 1ms}));
  auto [tx, rx] = make_latch();
  state.seeding_rx = rx;
  state.seeding_tx = std::make_shared<SeedingLatchSender>(tx);
  if (latch_open) state.seeding_tx->open();
  state.seeding_wait = seeding_wait;
  state.jobs = std::make_shared<JobStatusStore>();
  state.idempotency = std::make_shared<IdempotencyCache>();
  state.call_files = std::make_shared<CallRecordFiles>(dir);
  state.staged_tool_calls = std::make_shared<StagedToolCallStore>();
  return state;
}

}  // namespace wm::test
