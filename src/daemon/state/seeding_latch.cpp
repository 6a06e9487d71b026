/*
 * Turns a wait on the start-up latch into a Result: success when the latch is open or opens in
 * time, and one of two retry texts when the sender is dropped first or the limit passes.
 */
#include "daemon/state/seeding_latch.hpp"

#include <string>

namespace wm {

Task<Result<void>> wait_seeding_latch(LatchReceiver rx, std::chrono::milliseconds limit) {
  if (rx.is_open()) co_return Result<void>{};
  // Awaited outside any switch condition: g++ 12 miscompiles `switch (co_await ...)`.
  const LatchWait outcome = co_await rx.wait_until(Clock::now() + limit);
  if (outcome == LatchWait::Opened) co_return Result<void>{};
  if (outcome == LatchWait::SenderGone) {
    co_return unexpected(std::string("daemon initializing (seeding latch closed); retry shortly"));
  }
  co_return unexpected(
      std::string("daemon is still initializing (startup seeding in progress); retry shortly"));
}

void open_seeding_latch(LatchSender& tx) {
  tx.open();
}

}  // namespace wm
