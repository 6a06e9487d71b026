/*
 * Tests spawning and managing child processes. spawn starts a program from SpawnOptions and
 * returns a Child or an error text. run_capture runs a program to completion, collecting stdout,
 * stderr and status under CaptureLimits. end_all_children hangs up every live child and its group,
 * then closes a gate against new spawns. The tests cover exit statuses, descriptor and signal
 * hygiene in the child, stdio modes, group killing on timeout or drop, async waits, controlling
 * terminals and shutdown.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace wm::process {
namespace {

using namespace std::chrono_literals;

// Runs the script through /bin/sh -c, so shell syntax such as &, traps and redirections is
// available; every other field keeps its SpawnOptions default.
SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  // Checks every 2 ms and once more after the deadline, so a condition that turns true right at
  // the limit still counts.
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Gone, or a zombie waiting for a reaper that is not us.
bool process_dead(pid_t pid) {
  // kill with signal 0 only probes, and failure with ESRCH means the pid is gone; any other
  // failure counts as alive. For an existing pid, the state letter in /proc/<pid>/stat sits two
  // characters after the last ')', since the command name in parentheses may itself contain ')'. A
  // 'Z' there marks a zombie.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

using test::read_fd_to_end;

// ExitStatus is {code, signal}: a normal exit gives the code with signal 0, and a death by signal
// gives code -1 and the signal number.
TEST(Spawn, ExitStatus) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 255", {255, 0}},
      {"kill -TERM $$", {-1, SIGTERM}},
      {"kill -KILL $$", {-1, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto child = spawn(sh(c.script));
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), c.status) << c.script;
    // Reaped once; later waits repeat the status.
    EXPECT_EQ(child->try_wait(), c.status);
    // Once the child is reaped there is nothing left to signal, so kill returns false.
    EXPECT_FALSE(child->kill(SIGTERM));
  }
}

// Errors carry the system error text of the failing step. The cases are a missing path, a bare
// name not found on the search path, a missing working folder, and a file written without execute
// permission.
TEST(Spawn, Failures) {
  auto missing = spawn(SpawnOptions{.program = "/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(spawn(SpawnOptions{.program = "no-such-program-anywhere-xyz"}));
  auto bad_cwd = sh("exit 0");
  bad_cwd.cwd = "/nonexistent/folder";
  EXPECT_FALSE(spawn(bad_cwd));
  test::TempDir tmp;
  ASSERT_TRUE(files::write_private(tmp / "noexec", "#!/bin/sh\nexit 0\n"));
  auto denied = spawn(SpawnOptions{.program = (tmp / "noexec").string()});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied");
}

// open was called without O_CLOEXEC and dup2 copies never carry it, so all four descriptors would
// reach the child unless spawn closes them. fd 200 checks that closing is not limited to low
// numbers.
TEST(Spawn, ChildInheritsNoParentDescriptor) {
  // Descriptors opened without close-on-exec, low and high.
  int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  int high = ::dup2(low, 200);
  ASSERT_EQ(high, 200);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string script;
  for (int fd : {low, high, p[0], p[1]})
    script +=
        "test -e /proc/self/fd/" + std::to_string(fd) + " && echo open " + std::to_string(fd) + ";";
  script += "echo end";
  auto out = run_capture(sh(script));
  ::close(low);
  ::close(high);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(out) << out.error();
  // Only "end" may appear; any "open N" line means that descriptor reached the child.
  EXPECT_EQ(out->out, "end\n");
}

// Reads a hex mask line such as "SigIgn:\t0000000000001000" of the child.
uint64_t status_mask(const std::string& status, const std::string& name) {
  auto pos = status.find(name + ":");
  EXPECT_NE(pos, std::string::npos) << status;
  return std::stoull(status.substr(pos + name.size() + 1), nullptr, 16);
}

// The parent ignores SIGPIPE and blocks SIGUSR2 and SIGTERM. An ignored disposition and the
// blocked mask both survive exec, so the child starts with defaults only if spawn resets them.
TEST(Spawn, ChildGetsDefaultSignalsAndEmptyMask) {
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto out = run_capture(SpawnOptions{.program = "cat", .args = {"/proc/self/status"}});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(out) << out.error();
  // Signal n is bit n-1 of the mask, so SIGPIPE, 13 here, is bit 12.
  const uint64_t pipe_bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(status_mask(out->out, "SigIgn") & pipe_bit, 0u) << "SIGPIPE still ignored";
  // The whole blocked mask must be zero, not just the two bits set here.
  EXPECT_EQ(status_mask(out->out, "SigBlk"), 0u) << "signal mask inherited";
}

TEST(Spawn, EnvironmentArgv0AndFolder) {
  test::TempDir tmp;
  // $0 shows argv0, and ${HOME-unset} prints "unset" only when HOME is absent. pwd -P resolves
  // symlinks, hence the canonical path below.
  auto o = sh("printf '%s|%s|%s|%s' \"$0\" \"$FOO\" \"${HOME-unset}\" \"$(pwd -P)\"");
  o.argv0 = "custom-name";
  // env replaces the whole environment, so the parent's HOME does not reach the child.
  o.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  o.cwd = tmp.path();
  auto out = run_capture(o);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out,
            "custom-name|bar baz|unset|" + std::filesystem::canonical(tmp.path()).string());
  // Arguments reach the child as they are, no shell involved.
  auto args = run_capture(
      SpawnOptions{.program = "printf", .args = {"[%s]", "a b", "$HOME", "';rm -rf x'"}});
  // Each argument arrives as one word with $HOME and the quotes untouched, and printf repeats its
  // format once per argument.
  ASSERT_TRUE(args);
  EXPECT_EQ(args->out, "[a b][$HOME][';rm -rf x']");
}

TEST(Spawn, StdioChoices) {
  // Pipes both ways.
  auto o = sh("cat; echo err >&2");
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  {
    // take_stdin moves the parent's write end out of the Child, and the end of this scope closes
    // it.
    UniqueFd in = child->take_stdin();
    ASSERT_TRUE(in);
    ASSERT_EQ(::write(in.get(), "hello", 5), 5);
  }  // closing stdin ends cat
  // Taken after stdin is closed: cat then sees end of file, and both pipes reach end of file once
  // the shell exits.
  UniqueFd out = child->take_stdout(), err = child->take_stderr();
  EXPECT_EQ(read_fd_to_end(out.get()), "hello");
  EXPECT_EQ(read_fd_to_end(err.get()), "err\n");
  EXPECT_EQ(child->wait().code, 0);
  // A second take returns an empty descriptor.
  EXPECT_FALSE(child->take_stdout());  // taken once

  // /dev/null: reading ends at once, writing goes nowhere.
  auto n = sh("cat; echo gone; echo gone >&2; echo done > /proc/self/fd/3 2>/dev/null; exit 4");
  // With Null for all three streams, cat reads end of file at once and the echoes are discarded;
  // exit code 4 shows the script ran to its end.
  n.stdin_mode = n.stdout_mode = n.stderr_mode = Stdio::Null;
  auto c2 = spawn(n);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->wait_for(5000ms), (ExitStatus{4, 0}));
}

TEST(RunCapture, SeparatesStreamsAndHandlesLargeOutput) {
  // A million bytes is far more than a pipe holds, so this finishes only if run_capture keeps
  // draining stdout while the child runs, and stderr still arrives separately.
  auto out = run_capture(sh("head -c 1000000 /dev/zero | tr '\\0' a; echo oops >&2; exit 5"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status, (ExitStatus{5, 0}));
  EXPECT_EQ(out->out, std::string(1000000, 'a'));
  EXPECT_EQ(out->err, "oops\n");

  // max_output keeps only the first 10 bytes, yet the pipeline still exits successfully, so the
  // cap trims what is kept without ending the child early.
  auto capped =
      run_capture(sh("head -c 100000 /dev/zero | tr '\\0' b"), CaptureLimits{.max_output = 10});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->out, "bbbbbbbbbb");
  EXPECT_TRUE(capped->status.success());
}

TEST(RunCapture, TimeLimitKillsTheWholeGroup) {
  test::TempDir tmp;
  auto pidfile = tmp / "grandchild";
  auto start = Clock::now();
  auto out = run_capture(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"),
                         CaptureLimits{.timeout = 300ms});
  auto took = Clock::now() - start;
  // Hitting the time limit turns the result into an error whose text names the limit in
  // milliseconds.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "timed out after 300 ms");
  EXPECT_LT(took, 10s);
  // The shell wrote its background sleep's pid here, so checking that pid shows the kill reached
  // the whole group, not just the shell.
  auto text = files::read_file(pidfile);
  ASSERT_TRUE(text) << text.error();
  pid_t grandchild = std::stoi(*text);
  EXPECT_TRUE(eventually([&] { return process_dead(grandchild); })) << "grandchild survived";
}

TEST(RunCapture, EndsWithTheChildEvenWhenADescendantHoldsThePipe) {
  test::TempDir tmp;
  auto pidfile = tmp / "bg";
  auto start = Clock::now();
  // The background sleep inherits the stdout pipe and holds it open for 30 s, so run_capture must
  // stop when the shell exits rather than at end of file.
  auto out = run_capture(sh("echo hi; sleep 30 & echo $! > '" + pidfile.string() + "'"),
                         CaptureLimits{.timeout = 20s});
  ASSERT_TRUE(out) << out.error();
  // 15 s is well under the sleep's 30 s, which shows the pipe was not waited on.
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(out->out, "hi\n");
  EXPECT_TRUE(out->status.success());
  pid_t bg = std::stoi(files::read_file(pidfile).value());
  // The background process is ended afterwards as well, not left running.
  EXPECT_TRUE(eventually([&] { return process_dead(bg); })) << "background process survived";
}

TEST(Child, KillAndDrop) {
  auto child = spawn(SpawnOptions{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  // For a running child, wait_for gives nullopt after its 20 ms and try_wait returns at once.
  EXPECT_EQ(child->wait_for(20ms), std::nullopt);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  // kill returns true while the child is still there to signal.
  EXPECT_TRUE(child->kill(SIGTERM));
  EXPECT_EQ(child->wait(), (ExitStatus{-1, SIGTERM}));

  // Dropping a running child kills and reaps it (and its group).
  pid_t pid, grandchild;
  test::TempDir tmp;
  auto pidfile = tmp / "gc";
  {
    auto o = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
    // With its own group, dropping the Child can reach the shell and its background sleep
    // together.
    o.new_process_group = true;
    auto c = spawn(o);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->owns_group());
    pid = c->pid();
    // Waits for a full line, since the file can exist before echo has written the newline.
    ASSERT_TRUE(eventually([&] {
      auto t = files::read_file(pidfile);
      return t && !t->empty() && t->back() == '\n';
    }));
    grandchild = std::stoi(files::read_file(pidfile).value());
  }
  // Ours: reaped by the blocking pool, so it disappears entirely.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_TRUE(eventually([&] { return process_dead(grandchild); }));
}

// Writing the line first lets "read x" finish, so the shell exits with 7 while the coroutine
// awaits.
Task<ExitStatus> feed_and_wait(Child* c, int in_fd) {
  EXPECT_EQ(::write(in_fd, "x\n", 2), 2);
  co_return co_await c->wait_async();
}

TEST(Child, WaitAsync) {
  Runtime rt(2);
  auto o = sh("read x; exit 7");
  o.stdin_mode = Stdio::Pipe;
  auto c = spawn(o);
  ASSERT_TRUE(c) << c.error();
  UniqueFd in = c->take_stdin();
  EXPECT_EQ(rt.block_on(feed_and_wait(&*c, in.get())), (ExitStatus{7, 0}));

  // A wait that is pending when the child is killed.
  auto sleeper = spawn(SpawnOptions{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper);
  // The wait runs on the runtime's io context while the test thread keeps control, so it is still
  // pending when SIGKILL arrives.
  auto fut = asio::co_spawn(rt.io(), sleeper->wait_async(), asio::use_future);
  // 20 ms without a result confirms the wait is pending before the kill.
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(sleeper->kill(SIGKILL));
  EXPECT_EQ(fut.get(), (ExitStatus{-1, SIGKILL}));
}

TEST(Child, ControllingTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  UniqueFd m(master);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
  // The script checks that all three standard streams are the terminal and that /dev/tty opens,
  // which needs a controlling terminal. It also checks that field 6 of its stat, the session id,
  // equals its own pid, which makes it a session leader.
  auto o =
      sh("test -t 0 && test -t 1 && test -t 2 && echo tty-ok; "
         ": < /dev/tty && echo ctty-ok; "
         "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader-ok; exit 0");
  o.controlling_tty = name;
  auto c = spawn(o);
  ASSERT_TRUE(c) << c.error();
  // The child got the terminal as its controlling one and now leads its own group too.
  EXPECT_TRUE(c->owns_group());
  EXPECT_EQ(c->wait_for(10000ms), (ExitStatus{0, 0}));
  // The child has exited; read what it left in the terminal.
  std::string got;
  char buf[4096];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // n <= 0 ends the loop, whether there is no more data, end of file, or an error once nothing
  // holds the terminal open.
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("tty-ok"), std::string::npos) << got;
  EXPECT_NE(got.find("ctty-ok"), std::string::npos) << got;
  EXPECT_NE(got.find("leader-ok"), std::string::npos) << got;
}

// A leader that ignores the hang-up, with a child; a child in no group of its
// own; one already reaped. Ending all children kills the first two (with the
// group's member) and closes the gate. Returns what went wrong, if anything.
std::string end_all_children_scenario() {
  test::TempDir tmp;
  auto pidfile = tmp / "member";
  // The member sleep starts before the trap, so it keeps the default hang-up action. The ignored
  // HUP survives the exec into sleep 301, so the leader can only end by SIGKILL.
  auto lo = sh("sleep 300 & trap '' HUP; echo $! > '" + pidfile.string() + "'; exec sleep 301");
  lo.new_process_group = true;
  auto leader = spawn(lo);
  auto loner = spawn(SpawnOptions{.program = "sleep", .args = {"302"}});
  auto done = spawn(sh("exit 0"));
  if (!leader || !loner || !done) return "spawn failed";
  // Reaped before the shutdown, so it is not among the children end_all_children counts.
  done->wait();
  if (!eventually([&] {
        auto t = files::read_file(pidfile);
        return t && !t->empty() && t->back() == '\n';
      }))
    return "no member";
  const pid_t member = std::stoi(files::read_file(pidfile).value());

  const auto start = Clock::now();
  // Exactly two are expected: the leader's group and the loner.
  const std::size_t n = end_all_children(100ms, 100ms);
  if (n != 2) return "ended " + std::to_string(n) + " children, not 2";
  // With a 100 ms grace the whole shutdown must stay well under 2 s.
  if (Clock::now() - start > 2s) return "took too long";
  if (leader->wait_for(5s) != ExitStatus{-1, SIGKILL}) return "the leader was not killed";
  if (loner->wait_for(5s) != ExitStatus{-1, SIGHUP}) return "the loner did not get the hang-up";
  if (!eventually([&] { return process_dead(member); })) return "the member survived";
  auto late = spawn(sh("exit 0"));
  // After shutdown the gate stays closed, and spawn refuses with the text "shutting down".
  if (late || late.error() != "shutting down") return "a spawn passed the closed gate";
  return "";
}

// Runs a scenario of end_all_children in a process of its own, as the spawn
// gate stays closed after it; the fault it names fails the test.
void expect_in_own_process(std::string (*scenario)()) {
  // The threadsafe style re-runs the test binary for the death test, so the child starts without
  // the parent's threads or state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit skips destructors and exit handlers, so the fault text on stderr and the exit code are
  // the only result.
  EXPECT_EXIT(
      {
        const std::string fault = scenario();
        if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EndAllChildrenDeathTest, EndsEveryGroupAndClosesTheGate) {
  expect_in_own_process(end_all_children_scenario);
}

// Children that each need half a second to end once hung up, more of them
// than the grace holds one after another: all are hung up at once, every one
// ends by itself, and the wait is over as soon as they have.
std::string hang_up_scenario() {
  constexpr int kChildren = 6;
  constexpr auto kGrace = 2500ms;  // under kChildren * 0.5 s
  test::TempDir tmp;
  std::vector<Child> kids;
  for (int i = 0; i < kChildren; ++i) {
    // The sleep runs in the background and the shell blocks in wait, which a trapped signal
    // interrupts, so the HUP trap runs at once. The ready file named after the shell's pid shows
    // the trap is set.
    auto o = sh("trap 'sleep 0.5; exit 0' HUP; touch '" + (tmp / "ready.").string() +
                "'$$; sleep 300 & wait");
    o.new_process_group = true;
    auto c = spawn(o);
    if (!c) return "spawn failed: " + c.error();
    kids.push_back(std::move(*c));
  }
  // Each has set its trap.
  if (!eventually([&] {
        // Counts one ready file per child; they are the only entries in the folder.
        return std::distance(std::filesystem::directory_iterator(tmp.path()),
                             std::filesystem::directory_iterator{}) == kChildren;
      }))
    return "the children never got ready";

  const auto start = Clock::now();
  const std::size_t n = end_all_children(kGrace, 100ms);
  const auto took = Clock::now() - start;
  if (n != kChildren) return "ended " + std::to_string(n) + " children";
  for (auto& c : kids) {
    // Each child must exit 0 through its own trap, not by a kill after the grace.
    const auto status = c.wait_for(5s);
    if (status != ExitStatus{0, 0})
      return "a child did not end by itself: signal " + std::to_string(status ? status->signal : 0);
  }
  // Ending before the grace shows that end_all_children stops waiting as soon as every child has
  // ended.
  if (took >= kGrace) return "the whole grace was waited out";
  return "";
}

TEST(EndAllChildrenDeathTest, HangsUpAllAtOnceAndWaitsOnlyUntilTheyHaveEnded) {
  expect_in_own_process(hang_up_scenario);
}

}  // namespace
}  // namespace wm::process
