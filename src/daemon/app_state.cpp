/*
 * Keeps the recent-call list behind a shared mutex: writers push and trim under the exclusive
 * lock, and readers copy or count under the shared lock.
 */
#include "daemon/app_state.hpp"

#include <mutex>

namespace wm {

RecentCalls::RecentCalls(std::vector<CallRecord> initial, std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {
  // Going through push trims an oversized initial list down to its newest records.
  for (auto& r : initial) push(std::move(r));
}

void RecentCalls::push(CallRecord r) {
  push_then(std::move(r), {});
}

void RecentCalls::push_then(CallRecord r, const std::function<void()>& then) {
  std::unique_lock lk(mu_);
  calls_.push_back(std::move(r));
  while (calls_.size() > capacity_) calls_.pop_front();
  if (then) then();
}

std::vector<CallRecord> RecentCalls::snapshot() const {
  std::shared_lock lk(mu_);
  return {calls_.begin(), calls_.end()};
}

std::size_t RecentCalls::size() const {
  std::shared_lock lk(mu_);
  return calls_.size();
}

void RecentCalls::with_write_lock(const std::function<void(std::deque<CallRecord>&)>& f) {
  std::unique_lock lk(mu_);
  f(calls_);
}

}  // namespace wm
