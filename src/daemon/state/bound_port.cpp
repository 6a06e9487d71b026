/*
 * Publishes the port the HTTP server bound to through a process-wide atomic. Storing a non-zero
 * port opens a latch that was created on first use. daemon_port answers at once with the bound
 * port, else a parsed BW_DAEMON_PORT, else the default. wait_bound_port waits on the latch until a
 * deadline and then rereads the atomic.
 */
#include "daemon/state/bound_port.hpp"

#include <atomic>
#include <cstdlib>

#include "base/latch.hpp"

namespace wm {

namespace {

std::atomic<uint16_t> g_bound_port{0};

struct BoundLatch {
  LatchSender tx;
  LatchReceiver rx;
};

BoundLatch& bound_latch() {
  // Never destroyed: waiters may sit in detached tasks at process end.
  static BoundLatch* latch = [] {
    auto [tx, rx] = make_latch();
    return new BoundLatch{std::move(tx), std::move(rx)};
  }();
  return *latch;
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  // Example: "+080" parses as 80. A lone "+" becomes empty after the prefix is dropped and gives
  // nullopt, and "-1" fails on its first character.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v small: it is at most 65535 before the multiply, so at most
    // 655359, well within uint32_t. "70000" fails on its last digit.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

uint16_t bound_port() {
  return g_bound_port.load(std::memory_order_seq_cst);
}

void store_bound_port(uint16_t port) {
  g_bound_port.store(port, std::memory_order_seq_cst);
  // Storing 0 does not open the latch.
  if (port != 0) bound_latch().tx.open();
}

uint16_t daemon_port() {
  if (uint16_t p = bound_port(); p != 0) return p;
  // A value that does not parse falls through to kDefaultPort.
  if (const char* v = std::getenv("BW_DAEMON_PORT"))
    if (auto p = parse_port(v)) return *p;
  return kDefaultPort;
}

Task<std::optional<uint16_t>> wait_bound_port(std::chrono::milliseconds limit) {
  if (uint16_t p = bound_port(); p != 0) co_return p;
  // Waits on a copy of the shared receiver.
  LatchReceiver rx = bound_latch().rx;
  const LatchWait outcome = co_await rx.wait_until(Clock::now() + limit);
  (void)outcome;
  uint16_t p = bound_port();
  if (p == 0) co_return std::nullopt;
  co_return p;
}

}  // namespace wm
