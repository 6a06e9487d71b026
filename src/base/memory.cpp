#include "base/memory.hpp"

#include <malloc.h>

#include <atomic>

#include "base/runtime.hpp"

namespace wm::memory {

namespace {
// glibc's own defaults (M_MMAP_THRESHOLD, M_TRIM_THRESHOLD).
constexpr int kMapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;
}  // namespace

void pin_allocator_thresholds() {
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void release_free_memory() {
  static std::atomic<bool> queued{false};
  if (queued.exchange(true)) return;
  BlockingPool::instance().submit([] {
    // Cleared first: memory freed while this trim runs gets one of its own.
    queued.store(false);
    ::malloc_trim(0);
  });
}

}  // namespace wm::memory
