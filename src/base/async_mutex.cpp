#include "base/async_mutex.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace wm {

AsyncMutex::AsyncMutex() : st_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
  std::deque<detail::ParkedPtr> waiters;
  {
    std::lock_guard lk(st_->mu);
    waiters = detail::take_all(st_->waiters);
  }
  detail::wake_all(waiters, asio::error::operation_aborted);
}

void AsyncMutex::Guard::unlock() {
  if (!st_) return;
  auto st = std::move(st_);
  release(*st);
}

void AsyncMutex::release(State& st) {
  detail::ParkedPtr next;
  {
    std::lock_guard lk(st.mu);
    if (!st.locked) std::abort();  // a guard without the lock
    if (st.waiters.empty()) {
      st.locked = false;
    } else {
      // Hand the lock straight to the first in line, so nobody can barge in
      // between its wake-up and its resumption.
      next = std::move(st.waiters.front());
      st.waiters.pop_front();
      next->queued = false;
    }
  }
  if (next) next->complete({});
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(st_->mu);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

bool AsyncMutex::locked() const {
  std::lock_guard lk(st_->mu);
  return st_->locked;
}

Task<AsyncMutex::Guard> AsyncMutex::lock_state(std::shared_ptr<State> st) {
  bool got = false;
  {
    std::lock_guard lk(st->mu);
    if (!st->locked) got = st->locked = true;
  }
  if (got) co_return Guard(st);
  auto ec = co_await detail::park(
      st,
      [](State& s) {
        if (s.locked) return false;
        s.locked = true;
        return true;
      },
      [](State& s, detail::ParkedPtr p) { s.waiters.push_back(std::move(p)); },
      [](State& s, const detail::ParkedPtr& p) { std::erase(s.waiters, p); });
  // A wake-up without error means the lock was handed to us.
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(st);
}

}  // namespace wm
