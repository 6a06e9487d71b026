#pragma once
// A mutex that may be held across `co_await`: FIFO hand-off, RAII guard, and a
// lock wait that honours Asio cancellation. Safe on a multi-threaded context.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime.hpp"
#include "base/waiter.hpp"

namespace wm {

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    std::deque<detail::ParkedPtr> waiters;  // FIFO; non-empty only while locked
  };

 public:
  // Holds the lock; releases it on destruction (or unlock()). Movable. The
  // guard keeps the mutex's state alive, so it may outlive the AsyncMutex.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return st_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases early; the next waiter in line gets the lock.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  AsyncMutex();
  // Waits still queued end with operation_aborted.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits in line for the lock. A cancelled wait leaves the line, never gets
  // the lock, and throws boost::system::system_error(operation_aborted).
  // The returned task does not refer to this object.
  Task<Guard> lock() { return lock_state(st_); }
  // Takes the lock only when it is free and nobody waits.
  std::optional<Guard> try_lock();
  // Whether someone holds the lock now (a glance: it may change at once).
  bool locked() const;

 private:
  static Task<Guard> lock_state(std::shared_ptr<State> st);
  static void release(State& st);
  std::shared_ptr<State> st_;
};

}  // namespace wm
