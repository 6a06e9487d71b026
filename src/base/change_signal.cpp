/*
 * Counts notifications in state shared by pointer, so a pending wait keeps it alive; a waiter
 * passes the count it last saw and parks until the count differs or its deadline passes, then
 * returns the current count.
 */
#include "base/change_signal.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/waiter.hpp"

namespace wm {
namespace detail {

struct ChangeState {
  std::mutex mu;
  std::uint64_t count = 0;
  std::vector<ParkedPtr> waiters;
};

}  // namespace detail

namespace {

Task<std::uint64_t> wait_state(std::shared_ptr<detail::ChangeState> st, std::uint64_t seen,
                               Clock::time_point deadline) {
  // Any notify since `seen` satisfies the wait, however many, so callers compare counts rather
  // than counting wake-ups.
  auto ready = [seen](detail::ChangeState& s) { return s.count != seen; };
  if (Clock::now() < deadline) {
    auto ec = co_await detail::park(
        st, ready,
        [](detail::ChangeState& s, detail::ParkedPtr p) { s.waiters.push_back(std::move(p)); },
        [](detail::ChangeState& s, const detail::ParkedPtr& p) { std::erase(s.waiters, p); },
        deadline);
    // Reaching the deadline is not an error: the caller gets the current count and can tell by
    // comparing it with `seen`, while cancellation still throws.
    if (ec && ec != asio::error::timed_out) throw boost::system::system_error(ec);
  }
  std::lock_guard lk(st->mu);
  co_return st->count;
}

}  // namespace

ChangeSignal::ChangeSignal() : st_(std::make_shared<detail::ChangeState>()) {}

void ChangeSignal::notify() {
  std::vector<detail::ParkedPtr> woken;
  {
    std::lock_guard lk(st_->mu);
    ++st_->count;
    woken = detail::take_all(st_->waiters);
  }
  // Waiters are woken after the mutex is released.
  detail::wake_all(woken);
}

std::uint64_t ChangeSignal::count() const {
  std::lock_guard lk(st_->mu);
  return st_->count;
}

Task<std::uint64_t> ChangeSignal::wait_past(std::uint64_t seen, Clock::time_point deadline) const {
  return wait_state(st_, seen, deadline);
}

}  // namespace wm
