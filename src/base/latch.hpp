#pragma once
// A one-way flag: closed until the sender opens it, then open for good.
// Receivers are cheap copies; any number may wait at once. The sender is a
// shared handle; when its last copy is gone with the latch still closed,
// waiters learn that it can no longer open.
#include <memory>
#include <utility>

#include "base/runtime.hpp"

namespace wm {

enum class LatchWait { Opened, SenderGone, TimedOut };

class LatchReceiver;

namespace detail {
struct LatchState;
struct LatchSenderCore;
}  // namespace detail

class LatchSender {
 public:
  LatchSender() = default;  // detached: open() does nothing
  // Opens the latch and wakes every waiter. Opening twice is harmless.
  void open();
  bool is_open() const;

 private:
  friend std::pair<LatchSender, LatchReceiver> make_latch();
  explicit LatchSender(std::shared_ptr<detail::LatchSenderCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::LatchSenderCore> core_;
};

class LatchReceiver {
 public:
  LatchReceiver() = default;  // detached: never opens, sender gone
  bool is_open() const;
  // Returns Opened at once when already open, else waits until the latch
  // opens, the sender is gone, or `deadline` passes. Cancellable (throws
  // operation_aborted). The returned task does not refer to this object.
  Task<LatchWait> wait_until(Clock::time_point deadline) { return wait_state(st_, deadline); }

 private:
  friend std::pair<LatchSender, LatchReceiver> make_latch();
  explicit LatchReceiver(std::shared_ptr<detail::LatchState> st) : st_(std::move(st)) {}
  static Task<LatchWait> wait_state(std::shared_ptr<detail::LatchState> st,
                                    Clock::time_point deadline);
  std::shared_ptr<detail::LatchState> st_;
};

// A new closed latch.
std::pair<LatchSender, LatchReceiver> make_latch();

}  // namespace wm
