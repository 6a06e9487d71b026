/*
 * Opens a pseudo-terminal pair, wraps a started child into a process record with a non-blocking
 * writer and a detached reader thread that feeds the screen, and tears the child down off-thread
 * when the record is destroyed. Keystrokes go through write_input, which refuses once the child
 * has exited, then write_all, which retries short and full-queue writes with a growing pause until
 * a deadline. Teardown moves the child, master and writer into a shared holder so the pool task
 * outlives the record.
 */
#include "daemon/pty/terminal/session.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "daemon/pty/terminal/screen.hpp"

namespace wm::pty {

// The deadline is fixed once per call, so `stall` bounds all waiting together, not each wait; a
// writer without a descriptor succeeds having written nothing.
Task<Result<void>> PtyWriter::write_all(std::string_view bytes, std::chrono::milliseconds stall) {
  if (!fd_) co_return Result<void>{};
  const auto deadline = Clock::now() + stall;
  auto pause = std::chrono::milliseconds(1);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // Any progress resets the backoff to its shortest pause.
      pause = std::chrono::milliseconds(1);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      co_return unexpected(files::errno_text(errno));
    // The terminal's input queue is full: the CLI is not reading. Wait on the
    // timer, not the thread.
    if (Clock::now() >= deadline) {
      co_return unexpected("timed out after " + std::to_string(stall.count()) + " ms");
    }
    co_await sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16 ms, then stay at 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  co_return Result<void>{};
}

Task<Result<void>> PtyProcess::write_input(std::string_view bytes, PtyWriteLimits limits) {
  // A child that has already exited would have the bytes silently dropped, so EIO is reported
  // instead of writing.
  if (child.try_wait()) co_return unexpected(files::errno_text(EIO));
  co_return co_await writer.write_all(bytes, limits.stall);
}

Result<PtyPair> open_pty(unsigned short rows, unsigned short cols) {
  PtyPair p;
  p.master = process::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return unexpected(files::errno_text(errno));
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) {
    return unexpected(files::errno_text(errno));
  }
  char name[128];
  // ptsname_r returns the error number rather than setting errno.
  if (int err = ::ptsname_r(p.master.get(), name, sizeof name); err != 0) {
    return unexpected(files::errno_text(err));
  }
  p.slave_path = name;
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  // The size is set before the slave is opened, so the child sees it from its start.
  if (::ioctl(p.master.get(), TIOCSWINSZ, &ws) != 0) return unexpected(files::errno_text(errno));
  p.slave = process::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return unexpected(files::errno_text(errno));
  return p;
}

Result<PtyProcess> make_pty_process(process::UniqueFd master, process::Child child) {
  PtyProcess p;
  if (child.pid() > 0) p.pid = static_cast<std::uint32_t>(child.pid());
  // Writes must never block a thread; the reader polls, so the shared
  // non-blocking flag suits it too.
  int flags = ::fcntl(master.get(), F_GETFL);
  // O_NONBLOCK belongs to the open file description, which the F_DUPFD duplicates below share, so
  // both writer and reader are non-blocking.
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return unexpected("take_writer failed: " + files::errno_text(errno));
  }
  process::UniqueFd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return unexpected("take_writer failed: " + files::errno_text(errno));
  process::UniqueFd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return unexpected("try_clone_reader failed: " + files::errno_text(errno));
  p.master = std::move(master);
  p.child = std::move(child);
  p.writer = PtyWriter(std::move(writer));
  p.screen = new_screen_parser();
  try {
    // If this throws, `p` is destroyed on return and its destructor queues the child's teardown.
    p.reader = std::thread(pty_reader_loop, std::move(reader), p.screen);
  } catch (const std::system_error& e) {
    return unexpected(std::string("reader thread failed: ") + e.what());
  }
  p.reader.detach();
  return p;
}

PtyProcess::~PtyProcess() {
  if (reader.joinable()) reader.detach();
  // A moved-from record has no pid and no master, so there is nothing to tear down.
  if (child.pid() <= 0 && !master.valid()) return;  // moved from
  struct Teardown {
    process::Child child;
    process::UniqueFd master;
    PtyWriter writer;
    std::function<void()> after_reap;
  };
  auto t = std::make_shared<Teardown>(
      Teardown{std::move(child), std::move(master), std::move(writer), std::move(after_reap)});
  // The task holds the shared holder, so the writer and master close only after the reap and
  // after_reap.
  BlockingPool::instance().submit([t] {
    auto& c = t->child;
    if (c.pid() > 0 && !c.try_wait()) {
      // The hang-up goes first; SIGKILL follows only if the group outlasts the grace.
      c.kill_group(SIGHUP);
      if (!c.wait_for(kPtyTeardownGrace)) c.kill_group(SIGKILL);
      c.wait();
    }
    if (t->after_reap) t->after_reap();
    t->writer = PtyWriter();
    t->master.reset();
  });
}

// `name` reads `id` after it is moved in, which relies on `id` being declared before `name`.
PtySession::PtySession(std::string id_, std::string working_dir_, std::filesystem::path tools_path_,
                       std::filesystem::path config_path_, bool builtin_tools_enabled_)
    : id(std::move(id_)),
      name("bw-" + id.substr(0, 8)),
      working_dir(std::move(working_dir_)),
      tools_path(std::move(tools_path_)),
      config_path(std::move(config_path_)),
      builtin_tools_enabled(builtin_tools_enabled_) {}

}  // namespace wm::pty
