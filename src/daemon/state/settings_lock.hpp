#pragma once
// The one settings record of the process, shared by the HTTP handlers, the
// providers and the session pool. Readers copy what they need under the
// shared lock; the lock is never held across a wait.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "daemon/state/settings.hpp"

namespace wm {

class SettingsLock {
 public:
  explicit SettingsLock(DaemonSettings s) : settings_(std::move(s)) {}
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

  DaemonSettings snapshot() const {
    std::shared_lock lk(mu_);
    return settings_;
  }
  // Runs `f(const DaemonSettings&)` under the read lock; `f` must not block.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(static_cast<const DaemonSettings&>(settings_));
  }
  // Runs `f(DaemonSettings&)` under the write lock; `f` must not block.
  template <class F>
  auto write(F&& f) {
    std::unique_lock lk(mu_);
    return std::forward<F>(f)(settings_);
  }

 private:
  mutable std::shared_mutex mu_;
  DaemonSettings settings_;
};

using SharedSettings = std::shared_ptr<SettingsLock>;

}  // namespace wm
