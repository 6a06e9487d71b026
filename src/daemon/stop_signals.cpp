/*
 * Waits for SIGTERM, SIGINT or SIGHUP on a detached thread of its own, ends the daemon's children,
 * then exits with code 0. sigwaitinfo only takes these signals if they are blocked in every
 * thread, so block_stop_signals must run before any other thread starts. When the thread cannot
 * start, the signals are unblocked in the caller so that their default actions end the process.
 */
#include "daemon/stop_signals.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"

namespace wm::daemon {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void stop_on_signal(StopTimings timings) {
  const sigset_t set = stop_signals();
  int sig;
  do {
    // EXITNTR from an interrupting signal handler just retries; any other error returns and leaves
    // the process running.
    sig = ::sigwaitinfo(&set, nullptr);
  } while (sig < 0 && errno == EINTR);
  if (sig < 0) return;
  const char* name = ::sigabbrev_np(sig);
  const std::string why = std::string("SIG") + (name ? name : "?");
  end_children(why.c_str(), timings);
  log::info(log::target::daemon, "stopped by {}", why);
  // _exit skips destructors and stdio flushing, so the log must be flushed here first.
  log::flush();
  ::_exit(0);
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_stop_thread(StopTimings timings) {
  try {
    std::thread([timings] { stop_on_signal(timings); }).detach();
  } catch (const std::system_error& e) {
    // Taken by this thread instead, with their default actions: the daemon
    // still stops, its CLIs going through their parent-death signal.
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    log::warn(log::target::daemon, "stop thread not started: {}", e.what());
    return false;
  }
  return true;
}

void end_children(const char* why, StopTimings timings) {
  const std::size_t n = process::end_all_children(timings.grace, timings.killed);
  if (n > 0) log::info(log::target::daemon, "{}: ended {} child process(es)", why, n);
}

}  // namespace wm::daemon
