// A CLI session's records, screen and input over a real pseudo-terminal.
#include "daemon/pty/terminal/session.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "daemon/pty/terminal/screen.hpp"
#include "daemon/pty/terminal/session_io.hpp"
#include "support/pty_harness.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;

using test::new_test_session;
using test::wait_for_text;

// Runs the script with /bin/sh -c inside the session's pty, using an environment built around the
// temporary home directory.
Task<Result<void>> start(PtySession& s, const wm::test::TempDir& home, std::string script) {
  process::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.env = test::test_env(home);
  return test::start_in_pty(s, std::move(o));
}

// With no process installed, the snapshot is empty and every write fails, including an empty one.
// A started session instead treats an empty write as a successful no-op.
TEST(PtySession, NameAndNoProcessUntilInstalled) {
  Runtime rt(2);
  auto s = new_test_session();
  EXPECT_EQ(s->name, "bw-0123abcd");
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

// The screen shows the typed "abc" on its own line before the script's reply, because the terminal
// echoes it. Once the child has exited, a write fails with EIO, but the snapshot still returns the
// last screen.
TEST(PtySession, TypesIntoTheTerminalAndReadsTheScreenUntilAfterTheChildHasGone) {
  Runtime rt(2);
  wm::test::TempDir home;
  auto s = new_test_session();
  PtySessionIo io(s);
  auto started = rt.block_on(start(*s, home, "printf 'ready> '; read x; printf 'got:%s' \"$x\""));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(rt.block_on(wait_for_text(*s, "ready>")), "ready> ");
  EXPECT_TRUE(rt.block_on(io.alive()));

  ASSERT_TRUE(rt.block_on(io.write("")));  // nothing written, success
  ASSERT_TRUE(rt.block_on(io.write("abc\r")));
  EXPECT_EQ(rt.block_on(wait_for_text(*s, "got:abc")), "ready> abc\ngot:abc");

  // The child has exited and nothing holds the slave side any more.
  auto w = rt.block_on(test::wait_exit_then_write(io, "more\r"));
  EXPECT_FALSE(rt.block_on(io.alive()));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "pty write failed: Input/output error");
  EXPECT_EQ(rt.block_on(io.snapshot()), "ready> abc\ngot:abc");
}

// child_status moves from ("unknown", none) before start, to ("running", none) while read waits,
// to ("exited", 3) once the typed line lets the script reach exit 3.
TEST(PtySession, ChildStatusForFailureReports) {
  Runtime rt(2);
  wm::test::TempDir home;
  auto s = new_test_session();
  PtySessionIo io(s);
  EXPECT_EQ(rt.block_on(io.child_status()), (ChildStatus{"unknown", std::nullopt}));
  auto started = rt.block_on(start(*s, home, "read x; exit 3"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(rt.block_on(io.child_status()), (ChildStatus{"running", std::nullopt}));
  ASSERT_TRUE(rt.block_on(io.write("go\r")));
  (void)rt.block_on(test::wait_exit_then_write(io, ""));
  EXPECT_EQ(rt.block_on(io.child_status()), (ChildStatus{"exited", 3}));
}

// With raw mode set and a child that only sleeps, nothing drains the pty, so a 1 MiB write (1 <<
// 20 bytes) fills the buffer. The 200 ms stall limit then ends it with an error naming that limit.
TEST(PtySession, WriteToATerminalNobodyReadsGivesUpAtItsLimit) {
  Runtime rt(2);
  wm::test::TempDir home;
  auto s = new_test_session();
  ASSERT_TRUE(rt.block_on(start(*s, home, "stty raw -echo; printf ready; sleep 30")));
  rt.block_on(wait_for_text(*s, "ready"));
  auto w = rt.block_on(pty_write(*s, std::string(1 << 20, 'x'), PtyWriteLimits{.stall = 200ms}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "pty write failed: timed out after 200 ms");
}

// Dropping the last reference must hang up the pty, end the shell, reap it and run after_reap. The
// test waits up to 10s for the hook, requires it within 5s, and then checks that kill(pid, 0)
// fails because the pid no longer exists.
TEST(PtySession, DroppingTheSessionEndsTheCliAndRunsTheReapHook) {
  Runtime rt(2);
  wm::test::TempDir home;
  auto s = new_test_session();
  // The shell ignores nothing: the hang-up ends it.
  ASSERT_TRUE(rt.block_on(start(*s, home, "printf ready; sleep 30")));
  rt.block_on(wait_for_text(*s, "ready"));
  std::promise<void> reaped;
  pid_t pid = 0;
  {
    // try_lock must succeed because nothing else holds the pty yet. The guard's scope ends before
    // s.reset(), so the drop is not made while this test holds the lock.
    auto g = s->pty.try_lock();
    ASSERT_TRUE(g);
    // The pid is copied out now because the session and its pty are gone after the reset.
    pid = static_cast<pid_t>(*(**g)->pid);
    (**g)->after_reap = [&reaped] { reaped.set_value(); };
  }
  auto start_drop = Clock::now();
  s.reset();
  ASSERT_EQ(reaped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start_drop, 5s);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone
}

}  // namespace
}  // namespace wm::pty
