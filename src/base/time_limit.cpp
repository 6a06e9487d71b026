/*
 * Turns a millisecond limit into a steady-clock deadline and refuses any limit whose end the
 * signed tick count cannot hold. limit_passed builds on this, so a limit that cannot be counted
 * never passes.
 */
#include "base/time_limit.hpp"

#include <limits>
#include <ratio>
#include <type_traits>

namespace wm {

static_assert(std::ratio_less_equal_v<std::chrono::steady_clock::period, std::milli>,
              "the steady clock counts at least milliseconds");

std::optional<std::chrono::steady_clock::time_point> limit_deadline(
    std::chrono::steady_clock::time_point from, uint64_t limit_ms) {
  using Ticks = std::chrono::steady_clock::duration;
  using Rep = Ticks::rep;
  using URep = std::make_unsigned_t<Rep>;
  constexpr URep kPerMs =
      static_cast<URep>(std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(1)).count());
  // What is left above `from`, counted unsigned: it fits whatever the sign
  // of `from` (an injected clock may start anywhere).
  const URep start = static_cast<URep>(from.time_since_epoch().count());
  const URep room = static_cast<URep>(std::numeric_limits<Rep>::max()) - start;
  // With nanosecond ticks, kPerMs is 1,000,000; the division compares without overflowing the
  // product.
  if (limit_ms > room / kPerMs) return std::nullopt;
  return std::chrono::steady_clock::time_point(Ticks(static_cast<Rep>(start + limit_ms * kPerMs)));
}

bool limit_passed(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point now, uint64_t limit_ms) {
  const auto deadline = limit_deadline(from, limit_ms);
  // The comparison is strict: at the deadline itself, the limit has not yet passed.
  return deadline && now > *deadline;
}

}  // namespace wm
