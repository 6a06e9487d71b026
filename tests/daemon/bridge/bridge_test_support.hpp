#pragma once
// Shared pieces of the bridge tests: a configuration pointing at the mock
// job service, virtual time for the result retries, and polling.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "daemon/bridge/endpoints.hpp"
#include "daemon/bridge/results.hpp"

namespace wm::test {

inline constexpr const char* kTestToken = "wmdt_secret-token-0123456789";

inline std::shared_ptr<const BridgeConfig> bridge_config(std::string url, uint64_t cap = 0) {
  auto c = std::make_shared<BridgeConfig>();
  c->url = std::move(url);
  c->token = kTestToken;
  c->max_concurrent_jobs = cap;
  return c;
}

// A clock that moves only when the code under test sleeps.
struct VirtualTime {
  std::mutex mu;
  Clock::time_point now{};
  std::vector<std::chrono::milliseconds> waits;

  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lk(mu);
    return waits;
  }
};

inline Task<void> virtual_sleep(std::shared_ptr<VirtualTime> vt, std::chrono::milliseconds d) {
  {
    std::lock_guard lk(vt->mu);
    vt->now += d;
    vt->waits.push_back(d);
  }
  co_return;
}

inline ResultRetry virtual_retry(const std::shared_ptr<VirtualTime>& vt) {
  ResultRetry r;
  r.now = [vt] {
    std::lock_guard lk(vt->mu);
    return vt->now;
  };
  r.sleep = [vt](std::chrono::milliseconds d) { return virtual_sleep(vt, d); };
  return r;
}

// Polls `pred` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace wm::test
