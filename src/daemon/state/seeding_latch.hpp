#pragma once
// The latch that keeps requests away from the CLI until the start-up
// housekeeping has prepared the CLI's files.
#include <chrono>

#include "base/latch.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm {

using SeedingLatchSender = LatchSender;
using SeedingLatchReceiver = LatchReceiver;

// The limit every caller waits for the latch.
inline constexpr std::chrono::milliseconds kSeedingLatchLimit{5000};

// Success at once when the latch is open, else waits up to `limit` for it to
// open. Fails with a text fit for a 503 reply when the limit passes or the
// sender is gone with the latch still closed.
Task<Result<void>> wait_seeding_latch(LatchReceiver rx, std::chrono::milliseconds limit);

// Opens the latch for good, waking every waiter.
void open_seeding_latch(LatchSender& tx);

}  // namespace wm
