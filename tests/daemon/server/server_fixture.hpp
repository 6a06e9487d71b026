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
#include "daemon/server/http.hpp"
#include "support/mock_upstream.hpp"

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

}  // namespace wm::test
