#pragma once
// What the benches that time calls through a built daemon share: waiting
// until its pool holds warm CLIs, the milliseconds between two moments, and
// the median and range of their figures.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/raw_http.hpp"

namespace wm::bench {

// Until the pool holds `idle` warm CLIs (at most a minute).
inline void wait_warm(unsigned short port, std::size_t idle) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto res = test::raw_http(port, test::RawRequest{"GET", "/v1/health", {}, ""});
    if (res) {
      auto j = parse_json(res->body);
      auto n = j ? json_u64(*j, "idle") : std::nullopt;
      if (n && *n >= idle) return;
    }
    std::this_thread::sleep_for(100ms);
  }
}

inline double ms_between(std::chrono::steady_clock::time_point a,
                         std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// "lo–hi", rounded to whole units; "-" when there is none.
inline std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f–%.0f", *lo, *hi);
  return buf;
}

}  // namespace wm::bench
