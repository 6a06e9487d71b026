/*
 * Shares one mutex-guarded LatchState between a sender and its receivers. Opening, and the end of
 * the last sender copy, both go through change(), which edits the state under the lock and wakes
 * the parked waiters only after releasing it. A waiter checks the flags under the lock, then parks
 * with a predicate and the deadline, and checks the flags again after each wake until one of them
 * decides.
 */
#include "base/latch.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/waiter.hpp"

namespace wm {
namespace detail {

struct LatchState {
  std::mutex mu;
  bool open = false;
  bool sender_alive = true;
  std::vector<ParkedPtr> waiters;

  // Wakes every waiter after `change` ran under the mutex.
  template <class F>
  void change(F f) {
    std::vector<ParkedPtr> woken;
    {
      std::lock_guard lk(mu);
      f(*this);
      woken = take_all(waiters);
    }
    wake_all(woken);
  }
};

// Shared by every copy of a LatchSender; its end means the sender is gone.
struct LatchSenderCore {
  explicit LatchSenderCore(std::shared_ptr<LatchState> s) : st(std::move(s)) {}
  ~LatchSenderCore() {
    // Runs when the last LatchSender copy releases this core; waiters then see SenderGone unless
    // the latch opened first.
    st->change([](LatchState& s) { s.sender_alive = false; });
  }
  std::shared_ptr<LatchState> st;
};

}  // namespace detail

void LatchSender::open() {
  if (core_) core_->st->change([](detail::LatchState& s) { s.open = true; });
}

bool LatchSender::is_open() const {
  if (!core_) return false;
  std::lock_guard lk(core_->st->mu);
  return core_->st->open;
}

bool LatchReceiver::is_open() const {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  return st_->open;
}

Task<LatchWait> LatchReceiver::wait_state(std::shared_ptr<detail::LatchState> st,
                                          Clock::time_point deadline) {
  // A detached receiver has no state and reports SenderGone at once.
  if (!st) co_return LatchWait::SenderGone;
  bool expired = false;
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->open) co_return LatchWait::Opened;
      if (!st->sender_alive) co_return LatchWait::SenderGone;
    }
    // After a timed-out park the flags above were checked once more, so an open that raced the
    // timeout still returns Opened.
    if (expired || Clock::now() >= deadline) co_return LatchWait::TimedOut;
    auto ec = co_await detail::park(
        st, [](detail::LatchState& s) { return s.open || !s.sender_alive; },
        [](detail::LatchState& s, detail::ParkedPtr p) { s.waiters.push_back(std::move(p)); },
        [](detail::LatchState& s, const detail::ParkedPtr& p) { std::erase(s.waiters, p); },
        deadline);
    if (ec == asio::error::timed_out) {
      expired = true;
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
  }
}

std::pair<LatchSender, LatchReceiver> make_latch() {
  auto st = std::make_shared<detail::LatchState>();
  return {LatchSender(std::make_shared<detail::LatchSenderCore>(st)), LatchReceiver(st)};
}

}  // namespace wm
