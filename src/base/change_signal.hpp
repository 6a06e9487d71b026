#pragma once
// A counter that one side bumps (any thread, e.g. a reader thread) and
// coroutines wait on: "has anything changed since the count I last saw?".
// Waits are bounded by a deadline, so a missed bump costs at most that wait.
#include <cstdint>
#include <memory>

#include "base/runtime.hpp"

namespace wm {

namespace detail {
struct ChangeState;
}

class ChangeSignal {
 public:
  ChangeSignal();
  // Bumps the count and wakes every waiter. Never blocks for long.
  void notify();
  std::uint64_t count() const;
  // Returns once the count differs from `seen` (at once when it already
  // does) or `deadline` has passed: the count then. Cancellable (throws
  // operation_aborted). The task keeps the signal's state alive.
  Task<std::uint64_t> wait_past(std::uint64_t seen, Clock::time_point deadline) const;

 private:
  std::shared_ptr<detail::ChangeState> st_;
};

}  // namespace wm
