#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>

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

std::optional<ExitStatus> reap_nohang(int pidfd) {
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
    if (errno == ECHILD) return ExitStatus{};
    std::abort();
  }
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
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
  BlockingPool::instance().submit([fd] {
    poll_pidfd(fd, -1);
    reap_nohang(fd);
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
  status_ = reap_nohang(pidfd_.get());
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
  std::vector<std::string> argv_s;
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

  pid_t pid = -1;
  int rc;
  if (opts.program.find('/') != std::string::npos) {
    rc = ::posix_spawn(&pid, opts.program.c_str(), &fa.fa, &sa.attr, argv.data(), env);
  } else {
    rc = ::posix_spawnp(&pid, opts.program.c_str(), &fa.fa, &sa.attr, argv.data(), env);
  }
  for (auto& c : child_end) c.reset();
  if (rc != 0) return unexpected(files::errno_text(rc));

  // Safe against pid reuse: the child stays a zombie until we reap it.
  int pfd = pidfd_open(pid);
  if (pfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return unexpected(files::errno_text(err));
  }
  ::fcntl(pfd, F_SETFD, FD_CLOEXEC);

  Child c;
  c.pid_ = pid;
  c.pidfd_ = UniqueFd(pfd);
  c.owns_group_ = owns_group;
  c.stdin_ = std::move(parent_end[0]);
  c.stdout_ = std::move(parent_end[1]);
  c.stderr_ = std::move(parent_end[2]);
  return c;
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
