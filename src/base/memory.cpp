#include "base/memory.hpp"

#include <malloc.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"

namespace wm::memory {

namespace {

// glibc's own defaults (M_MMAP_THRESHOLD, M_TRIM_THRESHOLD).
constexpr int kMapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;

// A trim holds each arena's lock while it walks it (up to hundreds of
// milliseconds after a body of many small parts), so they are spaced.
constexpr std::chrono::seconds kTrimGap{1};

struct Trims {
  std::mutex mu;
  bool wanted = false;   // a trim is asked for and has not started
  bool running = false;  // the one trim job is on the blocking pool
  Clock::time_point last{};
};

Trims& trims() {
  static Trims* t = new Trims;  // never destroyed: a late job may still use it
  return *t;
}

void trim_job() {
  Trims& t = trims();
  for (;;) {
    Clock::time_point not_before;
    {
      std::lock_guard lk(t.mu);
      if (!t.wanted) {
        t.running = false;
        return;
      }
      not_before = t.last + kTrimGap;
    }
    std::this_thread::sleep_until(not_before);
    {
      // Cleared before the trim: memory freed while it runs is trimmed next.
      std::lock_guard lk(t.mu);
      t.wanted = false;
    }
    ::malloc_trim(0);
    std::lock_guard lk(t.mu);
    t.last = Clock::now();
  }
}

}  // namespace

void pin_allocator_thresholds() {
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void release_free_memory() {
  Trims& t = trims();
  {
    std::lock_guard lk(t.mu);
    t.wanted = true;
    if (t.running) return;
    t.running = true;
  }
  BlockingPool::instance().submit(trim_job);
}

}  // namespace wm::memory
