#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include "base/files.hpp"

extern char** environ;

namespace wm::process {

// Raw system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

namespace {

// RAII for the two posix_spawn helper objects.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Every child started and not yet reaped, and the gate spawns pass.
struct Tracked {
  UniqueFd pidfd;  // a duplicate: the Child's own may move or close
  bool group = false;
};
struct Children {
  // A leaf. Held across each reap, so that a child is forgotten only once
  // reaped and a signal sent under it never meets a recycled pid.
  std::mutex mu;
  std::condition_variable spawn_ended;
  std::unordered_map<pid_t, Tracked> live;
  unsigned spawning = 0;
  bool closing = false;
};

// Never destroyed: threads may still spawn or reap while the process exits.
Children& children() {
  static auto* c = new Children;
  return *c;
}

// Runs the spawns of children that die with this process: their parent
// thread must live as long as the process, which no pool thread does.
class SpawnThread {
 public:
  SpawnThread() {
    std::thread([this] { loop(); }).detach();
  }
  // Runs `fn` there and waits for it.
  void run(const std::function<void()>& fn) {
    Job job{&fn, false};
    std::unique_lock lk(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done;
  };
  void loop() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      (*job->fn)();
      {
        std::lock_guard lk(mu_);
        job->done = true;
      }
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

struct ExecGuard {
  std::string program;
  SpawnThread* thread;  // never destroyed
};
std::atomic<const ExecGuard*> g_exec_guard{nullptr};

std::optional<ExitStatus> reap_nohang(pid_t pid, int pidfd) {
  auto& kids = children();
  std::lock_guard lk(kids.mu);
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                 WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // ECHILD: someone reaped it behind our back (SIGCHLD ignored); the child
    // is gone all the same.
    if (errno == ECHILD) {
      kids.live.erase(pid);
      return ExitStatus{};
    }
    std::abort();
  }
  if (info.si_pid == 0) return std::nullopt;
  kids.live.erase(pid);
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

// A spawn passing the gate: counted while under way, then its child is
// tracked (under the same hold of the lock, so end_all_children sees it).
class SpawnSlot {
 public:
  SpawnSlot() = default;
  SpawnSlot(const SpawnSlot&) = delete;
  SpawnSlot& operator=(const SpawnSlot&) = delete;
  ~SpawnSlot() { close(nullptr); }
  // False once the process is ending its children.
  bool open() {
    auto& kids = children();
    std::lock_guard lk(kids.mu);
    if (kids.closing) return false;
    ++kids.spawning;
    open_ = true;
    return true;
  }
  void track(pid_t pid, Tracked t) { close(&t, pid); }

 private:
  void close(Tracked* t, pid_t pid = -1) {
    if (!open_) return;
    open_ = false;
    auto& kids = children();
    {
      std::lock_guard lk(kids.mu);
      --kids.spawning;
      if (t) kids.live.insert_or_assign(pid, std::move(*t));
    }
    kids.spawn_ended.notify_all();
  }
  bool open_ = false;
};

// How long end_all_children waits for spawns under way.
constexpr std::chrono::milliseconds kSpawnsUnderWayLimit{500};

// The path the guard executes: `program` when it names a path (checked here
// when absolute, so that a missing program fails the spawn as posix_spawn
// would), else the first executable of that name on this process's PATH,
// as posix_spawnp searches.
Result<std::string> guarded_program(const std::string& program) {
  auto check = [](const std::string& path) -> int {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EACCES;
    if (::access(path.c_str(), X_OK) != 0) return errno;
    return 0;
  };
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/') {
      if (int err = check(program); err != 0) return unexpected(files::errno_text(err));
    }
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (check(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return unexpected(files::errno_text(ENOENT));
}

// Waits until the pidfd reports the exit, at most `timeout_ms` (-1: forever).
bool poll_pidfd(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) std::abort();
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Child::~Child() {
  if (pid_ <= 0 || !pidfd_.valid()) return;
  {
    std::lock_guard lk(*mu_);
    if (status_) return;
  }
  // Still running (or an unreaped zombie): kill it and reap off this thread.
  if (owns_group_) ::kill(-pid_, SIGKILL);
  pidfd_send_signal(pidfd_.get(), SIGKILL);
  int fd = pidfd_.release();
  BlockingPool::instance().submit([pid = pid_, fd] {
    poll_pidfd(fd, -1);
    reap_nohang(pid, fd);
    ::close(fd);
  });
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      owns_group_(o.owns_group_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      mu_(std::exchange(o.mu_, std::make_unique<std::mutex>())),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));  // the previous child is dropped here
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    owns_group_ = o.owns_group_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    mu_ = std::exchange(o.mu_, std::make_unique<std::mutex>());
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lk(*mu_);
  if (status_) return status_;
  if (!pidfd_.valid()) return ExitStatus{};
  status_ = reap_nohang(pid_, pidfd_.get());
  return status_;
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto st = try_wait()) return *st;
    poll_pidfd(pidfd_.get(), -1);
  }
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto st = try_wait()) return st;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    poll_pidfd(pidfd_.get(), static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
  }
}

Task<ExitStatus> Child::wait_async() {
  if (auto st = try_wait()) co_return *st;
  int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) std::abort();
  asio::posix::stream_descriptor desc(co_await asio::this_coro::executor, dup);
  for (;;) {
    co_await desc.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    if (auto st = try_wait()) co_return *st;
  }
}

bool Child::kill(int sig) {
  {
    std::lock_guard lk(*mu_);
    if (status_ || !pidfd_.valid()) return false;
  }
  return pidfd_send_signal(pidfd_.get(), sig) == 0;
}

bool Child::kill_group(int sig) {
  if (pid_ <= 0) return false;
  if (owns_group_) return ::kill(-pid_, sig) == 0;
  return kill(sig);
}

Result<Child> spawn(const SpawnOptions& opts) {
  const ExecGuard* guard = opts.die_with_parent ? g_exec_guard.load() : nullptr;
  std::vector<std::string> argv_s;
  if (guard) {
    // The guard executes the program in place of itself: same pid, argv0,
    // arguments, environment, folder and descriptors.
    auto target = guarded_program(opts.program);
    if (!target) return unexpected(target.error());
    argv_s = {kExecGuardArgv0, std::to_string(::getpid()), std::move(*target)};
  }
  argv_s.push_back(opts.argv0.value_or(opts.program));
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    env_s = *opts.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  FileActions fa;
  SpawnAttr sa;
  UniqueFd parent_end[3];
  UniqueFd child_end[3];
  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  const bool tty = !opts.controlling_tty.empty();

  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, opts.cwd.c_str());
  if (tty) {
    // After setsid the first terminal opened without O_NOCTTY becomes the
    // controlling terminal.
    posix_spawn_file_actions_addopen(&fa.fa, 0, opts.controlling_tty.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa.fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa.fa, 0, 2);
  } else {
    for (int i = 0; i < 3; ++i) {
      switch (modes[i]) {
        case Stdio::Inherit:
          break;
        case Stdio::Null:
          posix_spawn_file_actions_addopen(&fa.fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
          break;
        case Stdio::Pipe: {
          int p[2];
          if (::pipe2(p, O_CLOEXEC) != 0) return unexpected(files::errno_text(errno));
          UniqueFd r(p[0]), w(p[1]);
          if (i == 0) {
            child_end[i] = std::move(r);
            parent_end[i] = std::move(w);
          } else {
            child_end[i] = std::move(w);
            parent_end[i] = std::move(r);
          }
          posix_spawn_file_actions_adddup2(&fa.fa, child_end[i].get(), i);
          break;
        }
      }
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t def, mask;
  sigfillset(&def);
  sigdelset(&def, SIGKILL);
  sigdelset(&def, SIGSTOP);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&sa.attr, &def);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  bool owns_group = false;
  if (tty || opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
    owns_group = true;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
    owns_group = true;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  SpawnSlot slot;
  if (!slot.open()) return unexpected(std::string("shutting down"));
  pid_t pid = -1;
  int rc = 0;
  auto start = [&] {
    if (guard) {
      rc = ::posix_spawn(&pid, guard->program.c_str(), &fa.fa, &sa.attr, argv.data(), env);
    } else if (opts.program.find('/') != std::string::npos) {
      rc = ::posix_spawn(&pid, opts.program.c_str(), &fa.fa, &sa.attr, argv.data(), env);
    } else {
      rc = ::posix_spawnp(&pid, opts.program.c_str(), &fa.fa, &sa.attr, argv.data(), env);
    }
  };
  if (guard) {
    guard->thread->run(start);
  } else {
    start();
  }
  for (auto& c : child_end) c.reset();
  if (rc != 0) return unexpected(files::errno_text(rc));

  // Safe against pid reuse: the child stays a zombie until we reap it.
  UniqueFd pfd(pidfd_open(pid));
  UniqueFd tracked;
  if (pfd) tracked = UniqueFd(::fcntl(pfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!tracked) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return unexpected(files::errno_text(err));
  }
  ::fcntl(pfd.get(), F_SETFD, FD_CLOEXEC);
  slot.track(pid, Tracked{std::move(tracked), owns_group});

  Child c;
  c.pid_ = pid;
  c.pidfd_ = std::move(pfd);
  c.owns_group_ = owns_group;
  c.stdin_ = std::move(parent_end[0]);
  c.stdout_ = std::move(parent_end[1]);
  c.stderr_ = std::move(parent_end[2]);
  return c;
}

bool set_exec_guard(std::filesystem::path program) {
  // Without /proc, say, every guarded spawn would fail: better none.
  if (::access(program.c_str(), X_OK) != 0) return false;
  static std::mutex mu;
  std::lock_guard lk(mu);
  static SpawnThread* thread = nullptr;
  if (thread == nullptr) {
    try {
      thread = new SpawnThread();
    } catch (const std::system_error&) {
      return false;
    }
  }
  // The previous guard stays readable: a spawn may be using it.
  g_exec_guard.store(new ExecGuard{program.string(), thread});
  return true;
}

void run_exec_guard_if_asked(int argc, char** argv) {
  if (argc < 4 || argv[0] == nullptr || std::strcmp(argv[0], kExecGuardArgv0) != 0) return;
  char* end = nullptr;
  errno = 0;
  const long parent = std::strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || parent <= 0) ::_exit(127);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
  // A parent that died before the line above sent no signal: do not start.
  if (::getppid() != static_cast<pid_t>(parent)) ::_exit(127);
  ::execv(argv[2], argv + 3);
  const std::string text =
      std::string("exec guard: ") + argv[2] + ": " + std::strerror(errno) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(127);
}

std::size_t end_all_children(std::chrono::milliseconds grace, std::chrono::milliseconds killed) {
  // The grace counts from here: waiting for spawns under way must not
  // stretch the stop.
  const auto hang_up_until = Clock::now() + grace;
  auto& kids = children();
  std::unique_lock lk(kids.mu);
  kids.closing = true;
  // posix_spawn returns within milliseconds; a child started meanwhile must
  // not escape the signals below.
  kids.spawn_ended.wait_for(lk, std::min(kSpawnsUnderWayLimit, grace),
                            [&] { return kids.spawning == 0; });
  // The lock stays held from here on: nothing is reaped (and so no pid or
  // group id recycled) while the signals go out.
  auto signal_all = [&](int sig) {
    for (const auto& [pid, t] : kids.live) {
      if (t.group) ::kill(-pid, sig);
      pidfd_send_signal(t.pidfd.get(), sig);
    }
  };
  auto wait_all = [&](Clock::time_point deadline) {
    std::vector<pollfd> waiting;
    for (const auto& [pid, t] : kids.live) waiting.push_back({t.pidfd.get(), POLLIN, 0});
    while (!waiting.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      int r = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()) + 1);
      if (r < 0 && errno != EINTR) return;
      std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
    }
  };
  // Every child is hung up before any is waited for: they end side by side.
  signal_all(SIGHUP);
  wait_all(hang_up_until);
  signal_all(SIGKILL);
  wait_all(Clock::now() + killed);
  return kids.live.size();
}

Result<Output> run_capture(SpawnOptions opts, CaptureLimits limits) {
  opts.stdin_mode = Stdio::Null;
  opts.stdout_mode = Stdio::Pipe;
  opts.stderr_mode = Stdio::Pipe;
  opts.controlling_tty.clear();
  if (!opts.new_session) opts.new_process_group = true;
  auto spawned = spawn(opts);
  if (!spawned) return unexpected(spawned.error());
  Child child = std::move(*spawned);
  UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
  Output out;
  std::string* bufs[2] = {&out.out, &out.err};
  const auto deadline = Clock::now() + limits.timeout;
  std::optional<ExitStatus> status;
  char buf[65536];
  while (fds[0] || fds[1] || !status) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      child.kill_group(SIGKILL);
      child.wait();
      return unexpected("timed out after " + std::to_string(limits.timeout.count()) + " ms");
    }
    pollfd p[3];
    int n = 0;
    int index[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]) {
        p[n] = {fds[i].get(), POLLIN, 0};
        index[n++] = i;
      }
    }
    if (!status) {
      p[n] = {child.pidfd(), POLLIN, 0};
      index[n++] = 2;
    }
    // Once the child has ended, only what is already buffered is read.
    const int wait_ms =
        status ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    int r = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (r == 0 && status) {
      // A descendant still holds a pipe open: it goes with the group.
      child.kill_group(SIGKILL);
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int i = index[k];
      if (i == 2) {
        status = child.try_wait();
        continue;
      }
      ssize_t got = ::read(fds[i].get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[i].reset();
        continue;
      }
      std::size_t room =
          limits.max_output > bufs[i]->size() ? limits.max_output - bufs[i]->size() : 0;
      bufs[i]->append(buf, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  out.status = *status;
  return out;
}

}  // namespace wm::process
