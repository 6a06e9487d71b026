#pragma once
// Giving the allocator's free memory back to the system, for a process that
// runs for weeks beside the user's other work and now and then handles a
// request of tens of megabytes.

namespace wm::memory {

// Keeps glibc's thresholds for giving a large block a mapping of its own and
// for trimming the top of a heap at their defaults, instead of letting them
// rise with the largest block freed so far. Once risen, every block below the
// new threshold comes from a thread's arena, and the free top of an arena
// other than the main one goes back to the system neither on free nor by
// malloc_trim. Called once at start, before the threads.
void pin_allocator_thresholds();

// Gives the free memory of every arena back to the system (malloc_trim), on
// the blocking pool since it walks each arena under that arena's lock. One
// trim at a time, at most one a second; calls made before a trim starts share
// it, a call made while one runs gets the next.
void release_free_memory();

}  // namespace wm::memory
