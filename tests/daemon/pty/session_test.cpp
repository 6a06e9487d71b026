// A CLI session's records, screen and input over a real pseudo-terminal.
#include "daemon/pty/session.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "daemon/pty/screen.hpp"
#include "daemon/pty/session_io.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;

// Every test uses this fixed id, so the derived name is predictable: "bw-" plus the id's first
// eight characters.
std::shared_ptr<PtySession> new_session() {
  return std::make_shared<PtySession>("0123abcd-0000-4000-8000-000000000000", "/tmp",
                                      "/tmp/tools-0123abcd.json", "/tmp/config-0123abcd.json",
                                      false);
}

// Starts `script` under /bin/sh in a 50 x 200 terminal and installs it.
Task<Result<void>> start(PtySession& s, const test::TempDir& home, std::string script) {
  auto pair = open_pty(kScreenRows, kScreenCols);
  if (!pair) co_return unexpected(pair.error());
  process::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  // The environment is built from scratch, with home, settings and temp all inside the test's
  // folder, so the child never touches the real user's files.
  o.env = std::vector<std::string>{
      "HOME=" + home.path().string(), "BW_SETTINGS_DIR=" + home.path().string(),
      "TMPDIR=" + home.path().string(), "PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  o.controlling_tty = pair->slave_path;
  auto child = process::spawn(o);
  if (!child) co_return unexpected(child.error());
  auto proc = make_pty_process(std::move(pair->master), std::move(*child));
  if (!proc) co_return unexpected(proc.error());
  // The process is installed under the session lock. Until then snapshots are empty and writes
  // fail with "pty not started".
  auto g = co_await s.pty.lock();
  g->emplace(std::move(*proc));
  co_return Result<void>{};  // the slave closes here, after the install
}

// Polls the screen until it contains `needle`; returns the last text.
Task<std::string> wait_for_text(PtySession& s, std::string needle) {
  // A 10 s cap stops a missing needle from hanging the test. The caller then sees the failure as a
  // text mismatch.
  auto deadline = Clock::now() + 10s;
  std::string text;
  for (;;) {
    text = co_await screen_snapshot(s);
    if (text.find(needle) != std::string::npos || Clock::now() > deadline) co_return text;
    // The sleep is awaited, so the runtime's threads are not blocked between polls.
    co_await sleep_for(5ms);
  }
}

TEST(PtySession, NameAndNoProcessUntilInstalled) {
  Runtime rt(2);
  auto s = new_session();
  EXPECT_EQ(s->name, "bw-0123abcd");
  // Before a process is installed, both a real write and an empty write fail, so the empty-write
  // case does not hide the missing process.
  auto [snap, write, empty_write] =
      rt.block_on([&]() -> Task<std::tuple<std::string, Result<void>, Result<void>>> {
        auto snap = co_await screen_snapshot(*s);
        auto write = co_await pty_write(*s, "x");
        auto empty_write = co_await pty_write(*s, "");
        co_return std::tuple{snap, write, empty_write};
      }());
  EXPECT_EQ(snap, "");
  EXPECT_EQ(write.error(), "pty not started");
  EXPECT_EQ(empty_write.error(), "pty not started");
  PtySessionIo io(s);
  EXPECT_FALSE(rt.block_on(io.alive()));
}

TEST(PtySession, TypesIntoTheTerminalAndReadsTheScreenUntilAfterTheChildHasGone) {
  Runtime rt(2);
  test::TempDir home;
  auto s = new_session();
  PtySessionIo io(s);
  auto started = rt.block_on(start(*s, home, "printf 'ready> '; read x; printf 'got:%s' \"$x\""));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(rt.block_on(wait_for_text(*s, "ready>")), "ready> ");
  EXPECT_TRUE(rt.block_on(io.alive()));

  // With a process installed, an empty write succeeds without sending anything.
  ASSERT_TRUE(rt.block_on(io.write("")));  // nothing written, success
  // The terminal's line handling turns "\r" into the newline that ends `read`. The echoed "abc"
  // then shows up on screen before "got:abc".
  ASSERT_TRUE(rt.block_on(io.write("abc\r")));
  EXPECT_EQ(rt.block_on(wait_for_text(*s, "got:abc")), "ready> abc\ngot:abc");

  // The child has exited and nothing holds the slave side any more.
  auto deadline = Clock::now() + 10s;
  while (rt.block_on(io.alive()) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(rt.block_on(io.alive()));
  // With the child gone and no one holding the slave side, a write to the master fails with EIO,
  // reported as "Input/output error".
  auto w = rt.block_on(io.write("more\r"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "pty write failed: Input/output error");
  // The last screen stays readable after the child has exited.
  EXPECT_EQ(rt.block_on(io.snapshot()), "ready> abc\ngot:abc");
}

TEST(PtySession, WriteToATerminalNobodyReadsGivesUpAtItsLimit) {
  Runtime rt(2);
  test::TempDir home;
  auto s = new_session();
  ASSERT_TRUE(rt.block_on(start(*s, home, "stty raw -echo; printf ready; sleep 30")));
  rt.block_on(wait_for_text(*s, "ready"));
  // The shell never reads, so the terminal buffer fills and a 1 MiB write stalls. The 200 ms stall
  // limit turns this into a timeout error.
  auto w = rt.block_on(pty_write(*s, std::string(1 << 20, 'x'), PtyWriteLimits{.stall = 200ms}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "pty write failed: timed out after 200 ms");
}

TEST(PtySession, DroppingTheSessionEndsTheCliAndRunsTheReapHook) {
  Runtime rt(2);
  test::TempDir home;
  auto s = new_session();
  // The shell ignores nothing: the hang-up ends it.
  ASSERT_TRUE(rt.block_on(start(*s, home, "printf ready; sleep 30")));
  rt.block_on(wait_for_text(*s, "ready"));
  std::promise<void> reaped;
  pid_t pid = 0;
  {
    // `try_lock` is used because this runs on the test thread, not in a coroutine. The assert
    // checks that the lock is free.
    auto g = s->pty.try_lock();
    ASSERT_TRUE(g);
    // The pid is copied now, because the session and its process are gone after the drop.
    pid = static_cast<pid_t>(*(**g)->pid);
    (**g)->after_reap = [&reaped] { reaped.set_value(); };
  }
  auto start_drop = Clock::now();
  // Dropping the last reference hangs up the terminal, which ends the shell. The reap hook then
  // fulfils the promise, possibly on another thread.
  s.reset();
  ASSERT_EQ(reaped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start_drop, 5s);
  // Signal 0 only probes whether the pid exists. Failure means the process was reaped, not just
  // exited, since a zombie would still answer.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone
}

}  // namespace
}  // namespace wm::pty
