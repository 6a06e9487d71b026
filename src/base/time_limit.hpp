#pragma once
// A caller's time limit on a call: whole milliseconds, unsigned, as the
// header x-wm-timeout-ms gives it. The steady clock counts in signed
// nanoseconds, so a limit it cannot count from where the limit starts is no
// limit: it never passes. Both CLI runners measure a call's limit by this.
#include <chrono>
#include <cstdint>
#include <optional>

namespace wm {

// The instant a limit of `limit_ms` set at `from` ends (it has passed at
// any later instant); nullopt when that is past what the clock can count.
std::optional<std::chrono::steady_clock::time_point> limit_deadline(
    std::chrono::steady_clock::time_point from, uint64_t limit_ms);

// Whether a limit of `limit_ms` set at `from` has passed at `now`.
bool limit_passed(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point now, uint64_t limit_ms);

}  // namespace wm
