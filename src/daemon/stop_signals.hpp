#pragma once
// How the daemon stops: SIGTERM, SIGINT and SIGHUP are taken on a thread of
// its own, which ends every child process group the daemon started (the
// hang-up, a grace, then SIGKILL, as a dropped session's CLI is ended) and
// then ends the process with exit code 0. A SIGKILL of the daemon is covered
// by its CLIs' parent-death signal (the exec guard of the spawner).
#include <chrono>

namespace wm::daemon {

// The daemon exits within grace + killed of the signal, under 16 s; as soon
// as its CLIs have ended, well under a second on a quiet machine.
struct StopTimings {
  // From the hang-up to SIGKILL, over once all have exited. A hung-up CLI
  // (2.1.328) ends in about 0.35 s, but on two busy cores one that had just
  // drawn its prompt, still finishing its start-up, took up to 6.9 s. One
  // killed in its full-screen view counts a strike, and after two every
  // later CLI of that HOME, the user's own included, starts without that
  // view.
  std::chrono::milliseconds grace{15000};
  // For the killed to go.
  std::chrono::milliseconds killed{200};
};

// Blocks the three stop signals in the calling thread. Call before any other
// thread starts: threads inherit the mask, so only the stop thread takes
// them. Children start with an empty mask all the same.
void block_stop_signals();

// Starts the stop thread. False when it cannot be started: the calling
// thread then unblocks the signals, whose default actions end the daemon.
bool start_stop_thread(StopTimings timings = {});

// Ends every child the daemon started (see process::end_all_children) and
// logs how many there were.
void end_children(const char* why, StopTimings timings = {});

}  // namespace wm::daemon
