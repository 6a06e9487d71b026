#pragma once
// The one child-process spawner. Children start through posix_spawn with argv
// and envp built beforehand; they inherit no descriptor beyond 0, 1 and 2,
// start with default signal dispositions and an empty signal mask, and are
// waited for through a pidfd only (never waitpid(-1)). Every child not yet
// reaped is known, so that a stopping process can end them all.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm::process {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  // A path, or a bare name looked up in the daemon's PATH.
  std::string program{};
  // argv[1..]; argv[0] is `argv0` when set, else `program`.
  std::vector<std::string> args{};
  std::optional<std::string> argv0{};
  // The child's whole environment as "NAME=value" entries; nullopt inherits
  // the daemon's environment.
  std::optional<std::vector<std::string>> env{};
  // Working folder of the child; empty keeps the daemon's.
  std::filesystem::path cwd{};
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child leads a new process group (so the group can be signalled).
  bool new_process_group = false;
  // The child starts a new session (and thereby a new process group).
  bool new_session = false;
  // Non-empty: the path of a pseudo-terminal slave. The child starts a new
  // session and opens it as fd 0, making it the controlling terminal, then
  // dups it to 1 and 2; the Stdio choices are ignored.
  std::string controlling_tty{};
  // The child is killed (SIGKILL) when this process dies, however it dies.
  // It starts through the exec guard (see set_exec_guard), from one thread
  // that lives as long as the process: the kernel's parent-death signal
  // follows the spawning thread, not the process. Without a guard set, the
  // child starts as any other.
  bool die_with_parent = false;
};

struct ExitStatus {
  int code = -1;   // exit code when the child exited normally, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Move-only. Dropping a child that has not been reaped kills
// it (its whole group when it leads one) and reaps it on the blocking pool,
// so nothing is left running and the destructor never blocks.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // True when the child leads its own process group.
  bool owns_group() const { return owns_group_; }

  // The parent's ends of the pipes chosen with Stdio::Pipe (taken once;
  // an invalid fd otherwise). Close-on-exec, blocking.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps the child when it has ended; nullopt while it runs.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends (call from the blocking pool, not a worker).
  ExitStatus wait();
  // Blocks at most `limit`; nullopt when the child still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Waits without blocking a thread; honours cancellation. The Child must
  // outlive the wait.
  Task<ExitStatus> wait_async();

  // Signals the child (through its pidfd: never a recycled pid). False when
  // it has already been reaped or the signal failed.
  bool kill(int sig);
  // Signals the child's process group when it leads one (its descendants
  // too), else the child alone.
  bool kill_group(int sig);

 private:
  friend Result<Child> spawn(const SpawnOptions& opts);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool owns_group_ = false;
  UniqueFd stdin_, stdout_, stderr_;
  // Guards the reap so concurrent waiters see one status.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::optional<ExitStatus> status_;
};

// pidfd_open(2) and pidfd_send_signal(2): -1 with errno on failure. A pidfd
// names one process, so a signal sent through it never reaches a recycled pid.
int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int sig);

// Starts a child. Errors: the OS error text of the failed step (for example
// "No such file or directory" when the program does not exist), or "shutting
// down" once end_all_children has run.
Result<Child> spawn(const SpawnOptions& opts);

// argv[0] of the exec guard's command line, which marks it.
inline constexpr const char* kExecGuardArgv0 = "wendmoor-exec-guard";

// The program that starts children spawned with die_with_parent: an
// executable whose main begins with run_exec_guard_if_asked (the daemon's
// own: "/proc/self/exe"). Starts the thread those spawns run on; false when
// the program is not executable or the thread cannot be started (such
// children then start without the guard).
bool set_exec_guard(std::filesystem::path program);

// The exec guard's entry, first thing in main. When argv is a guard's
// command line it never returns: it asks for SIGKILL at its parent's death,
// makes sure that parent still lives, and executes the real program (exit
// 127 when it cannot). Otherwise it returns at once and changes nothing.
void run_exec_guard_if_asked(int argc, char** argv);

// Ends every child this process has started and not reaped, with its
// process group when it leads one: spawns from now on fail and the ones under
// way are waited for; then all get SIGHUP (the hang-up) at once and may exit
// until `grace` after the call (the wait ends as soon as every one has);
// then SIGKILL (their groups too: members may outlive their leader), and up
// to `killed` for those to go. Returns how many children there were.
// Blocking; for a process that is about to end.
std::size_t end_all_children(std::chrono::milliseconds grace, std::chrono::milliseconds killed);

struct CaptureLimits {
  std::chrono::milliseconds timeout{10000};
  // Output beyond this many bytes per stream is read and discarded.
  std::size_t max_output = 16 * 1024 * 1024;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a command to its end with stdin from /dev/null and stdout/stderr
// captured (the Stdio choices of `opts` are overridden). The child leads a
// new process group; when the time limit passes the whole group is killed
// and the error is "timed out after {} ms". Blocks: call from the blocking
// pool.
Result<Output> run_capture(SpawnOptions opts, CaptureLimits limits = {});

}  // namespace wm::process
