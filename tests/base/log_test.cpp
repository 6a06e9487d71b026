/*
 * Tests the logger's directive filter, line format, colour choice and process-wide output.
 * Filter::parse turns a comma list of bare levels or target=level items into a filter in which the
 * longest matching target prefix decides. Filter::from_env falls back to fixed per-target defaults
 * when the value fails to parse. format_line builds the text of one line. The output tests run
 * init_logging and the log calls in a forked child and inspect its captured stdout and stderr.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace wm::log {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

TEST(LogFilter, Directives) {
  struct Case {
    const char* spec;
    std::string_view target;
    Level level;
    bool written;
  };
  const std::string_view app = target::daemon;  // wendmoor_app::daemon
  const Case cases[] = {
      // A bare level applies to every target.
      {"debug", app, Level::Debug, true},
      {"debug", target::http_server, Level::Debug, true},
      {"debug", "anything", Level::Trace, false},
      {"warn", app, Level::Info, false},
      {"warn", app, Level::Error, true},
      {"TRACE", app, Level::Trace, true},
      // Prefix match; an unmatched target is not written.
      {"wendmoor_app=info", app, Level::Info, true},
      {"wendmoor_app=info", target::bridge_transport, Level::Debug, false},
      {"wendmoor_app=info", target::http_server, Level::Error, false},
      {"wendmoor_app::daemon::bridge=trace", target::bridge_dispatcher, Level::Trace, true},
      {"wendmoor_app::daemon::bridge=trace", target::state, Level::Error, false},
      // The longest matching target decides, whatever the order.
      {"wendmoor_app=warn,wendmoor_app::daemon::state=debug", target::state, Level::Debug, true},
      {"wendmoor_app::daemon::state=debug,wendmoor_app=warn", target::state, Level::Debug, true},
      {"wendmoor_app::daemon::state=debug,wendmoor_app=warn", target::server, Level::Info, false},
      {"wendmoor_app::daemon::state=error,info", target::state, Level::Warn, false},
      {"wendmoor_app::daemon::state=error,info", target::server, Level::Info, true},
      {"info,wendmoor_app=off", app, Level::Error, false},
      // Empty items between commas are ignored; spaces around items too.
      {"info,", app, Level::Info, true},
      {" wendmoor_app = debug ", app, Level::Debug, true},
      // Set but empty: nothing at all.
      {"", app, Level::Error, false},
  };
  // ASSERT inside the loop stops at the first spec that fails to parse, since dereferencing an
  // empty result would be invalid.
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->admits(c.target, c.level), c.written)
        << "filter '" << c.spec << "' target " << c.target << " level "
        << static_cast<int>(c.level);
  }
}

// Each spec has an unknown level, a missing side or an extra '='. One bad item rejects the whole
// list: parse gives nothing and from_env uses the defaults, which admit daemon at Info but not at
// Debug.
TEST(LogFilter, BadDirectivesFallBackToDefaults) {
  for (const char* spec : {"verbose", "info,loud", "=info", "wendmoor_app=", "a=b=c",
                           "wendmoor_app=infoo", "debug,wendmoor_app=7"}) {
    EXPECT_FALSE(Filter::parse(spec)) << spec;
    Filter f = Filter::from_env(spec);
    EXPECT_TRUE(f.admits(target::daemon, Level::Info)) << spec;
    EXPECT_FALSE(f.admits(target::daemon, Level::Debug)) << spec;
  }
}

TEST(LogFilter, Defaults) {
  struct Case {
    std::string_view target;
    Level level;
    bool written;
  };
  // Defaults differ per target: daemon from Info, the bridge registry and HTTP server only from
  // Warn, and neither the HTTP client nor an unknown target even at Error.
  const Case cases[] = {
      {target::daemon, Level::Info, true},
      {target::daemon, Level::Debug, false},
      {target::bridge_registry, Level::Warn, true},
      {target::http_server, Level::Warn, true},
      {target::http_server, Level::Info, false},
      {target::http_client, Level::Error, false},
      {"other", Level::Error, false},
  };
  // An unset variable and values that fail to parse both produce the same defaults.
  for (const char* env : {static_cast<const char*>(nullptr), "\xff\xfe", "nonsense"}) {
    Filter f = Filter::from_env(env);
    for (const auto& c : cases)
      EXPECT_EQ(f.admits(c.target, c.level), c.written)
          << c.target << " " << static_cast<int>(c.level);
  }
  // A set but empty variable is a valid, empty filter that admits nothing, unlike an unset one.
  EXPECT_FALSE(Filter::from_env("").admits(target::daemon, Level::Error));
}

TEST(LogFormat, GoldenLineWithoutColour) {
  // 2026-12-10T15:09:21.123456Z
  auto at = system_clock::time_point(microseconds(1796915361123456LL));
  EXPECT_EQ(format_line(at, target::bridge, Level::Info,
                        "bridge: disabled (set WM_BRIDGE_ENABLED=true + WM_BRIDGE_URL + "
                        "WM_BRIDGE_DEVICE_TOKEN to enable)",
                        false),
            "2026-12-10T15:09:21.123456Z  INFO wendmoor_app::daemon::bridge: bridge: disabled "
            "(set WM_BRIDGE_ENABLED=true + WM_BRIDGE_URL + WM_BRIDGE_DEVICE_TOKEN to enable)\n");
}

TEST(LogFormat, LevelsAndFraction) {
  // The fraction is the microsecond remainder printed as six digits with leading zeros kept, so a
  // remainder of 7 shows as 000007.
  auto at = system_clock::time_point(microseconds(1796915361000007LL));
  struct Case {
    Level level;
    const char* text;
  };
  // Levels are padded to five characters, so WARN and INFO get a leading space, and a single
  // separator space always follows the timestamp.
  for (auto c :
       {Case{Level::Error, "ERROR"}, Case{Level::Warn, " WARN"}, Case{Level::Info, " INFO"},
        Case{Level::Debug, "DEBUG"}, Case{Level::Trace, "TRACE"}}) {
    EXPECT_EQ(format_line(at, "t", c.level, "m", false),
              std::string("2026-12-10T15:09:21.000007Z ") + c.text + " t: m\n");
  }
  // Sub-microsecond parts are cut, not rounded into the next second.
  auto late = system_clock::time_point(std::chrono::nanoseconds(1796915361999999999LL));
  // Only the first 27 characters, the timestamp itself, are compared.
  EXPECT_EQ(format_line(late, "t", Level::Info, "m", false).substr(0, 27),
            "2026-12-10T15:09:21.999999Z");
}

TEST(LogFormat, ColourWrapsTimestampLevelAndTarget) {
  auto at = system_clock::time_point(microseconds(1796915361123456LL));
  std::string line = format_line(at, target::daemon, Level::Warn, "hello", true);
  // Colour must add at least one escape sequence, which the strip below then removes.
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  // Stripped of the escape sequences it is the plain line.
  std::string plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_EQ(plain, format_line(at, target::daemon, Level::Warn, "hello", false));
  // The message itself is never coloured.
  EXPECT_EQ(line.substr(line.size() - 7), " hello\n");
}

// Colour stays on for an absent or empty NO_COLOR and for the third input. Each of the plain
// non-empty values turns it off, even 0, so the value is not read as a boolean.
TEST(LogColour, NoColorVariable) {
  EXPECT_TRUE(colour_from_env(nullptr));
  EXPECT_TRUE(colour_from_env(""));
  EXPECT_TRUE(colour_from_env("\xff"));
  EXPECT_FALSE(colour_from_env("1"));
  EXPECT_FALSE(colour_from_env("0"));
  EXPECT_FALSE(colour_from_env("yes"));
}

// Runs `body` in a child process whose stdout and stderr go to pipes (the
// logger is process-wide and reads the environment once). Returns the
// child's stdout and stderr.
struct Captured {
  // Everything the child wrote to each stream, read until end of file.
  std::string out, err;
  // Raw waitpid status; it stays -1 only if waitpid never fills it.
  int status = -1;
};

// The child points fds 1 and 2 at the pipe write ends and closes all four originals, so only the
// duplicated copies keep the pipes open. With close_stdout it then closes fd 1, which makes every
// stdout write fail. flush runs before _exit because _exit skips exit handlers and static
// destructors.
Captured run_in_child(const std::function<void()>& body, bool close_stdout = false) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    if (close_stdout) ::close(1);
    body();
    flush();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Both write ends are already closed in the parent, so each read below ends once the child exits
  // or closes its copies.
  Captured c;
  // stderr is small; read stdout fully first, then stderr.
  std::thread t([&] { c.err = test::read_fd_to_end(err[0]); });
  // stderr is drained on its own thread while stdout is read here. A child that fills the stderr
  // pipe therefore cannot block and stall the stdout read.
  c.out = test::read_fd_to_end(out[0]);
  t.join();
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(pid, &c.status, 0);
  return c;
}

// Splits on newlines without keeping a trailing empty piece. For "a\nb\n", start reaches the size
// 4 after the second piece, giving {"a", "b"}. An empty input gives no lines, and "a\n\nb" keeps
// the empty middle line.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    v.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

// Each case sets BW_LOG and NO_COLOR before init_logging, then logs one line per target and level.
// expected_targets lists, in order, the lines that must appear.
TEST(LogOutput, EnvironmentDrivesFilterAndColour) {
  struct Case {
    const char* bw_log;  // nullptr: unset
    const char* no_color;
    std::vector<std::string> expected_targets;
    bool coloured;
  };
  // With the defaults only the daemon info line and the HTTP server warning pass, and debug adds
  // the daemon debug and client lines. A bad item falls back to the defaults and an empty BW_LOG
  // writes nothing. curl=info matches only the client target by prefix. Colour is on when NO_COLOR
  // is empty or unset.
  const Case cases[] = {
      {nullptr, "1", {"wendmoor_app::daemon", "beast::server"}, false},
      {"debug",
       "1",
       {"wendmoor_app::daemon", "wendmoor_app::daemon", "beast::server", "curl::client"},
       false},
      {"debug,oops", "x", {"wendmoor_app::daemon", "beast::server"}, false},
      {"", "1", {}, false},
      {"curl=info", "", {"curl::client"}, true},
      {"curl=info", nullptr, {"curl::client"}, true},
  };
  for (const auto& c : cases) {
    Captured got = run_in_child([&] {
      if (c.bw_log)
        ::setenv("BW_LOG", c.bw_log, 1);
      else
        ::unsetenv("BW_LOG");
      if (c.no_color)
        ::setenv("NO_COLOR", c.no_color, 1);
      else
        ::unsetenv("NO_COLOR");
      init_logging();
      info(target::daemon, "info {}", 1);
      debug(target::daemon, "debug {}", 2);
      warn(target::http_server, "server warn");
      info(target::http_client, "client info");
    });
    auto lines = lines_of(got.out);
    ASSERT_EQ(lines.size(), c.expected_targets.size()) << got.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // With colour, the colon after the target is followed by the reset sequence and then the
      // space before the message.
      EXPECT_NE(lines[i].find(c.expected_targets[i] + (c.coloured ? ":\x1b[0m " : ": ")),
                std::string::npos)
          << lines[i];
      EXPECT_EQ(lines[i].find("\x1b[") != std::string::npos, c.coloured) << lines[i];
    }
    // Nothing may go to stderr while stdout is writable.
    EXPECT_EQ(got.err, "");
  }
}

// Four threads each log lines longer than PIPE_BUF, so the lines stay whole only if the logger
// keeps each complete line together on its way to stdout.
TEST(LogOutput, LinesOfThreadsNeverInterleave) {
  Captured got = run_in_child([] {
    ::setenv("BW_LOG", "trace", 1);
    ::setenv("NO_COLOR", "1", 1);
    init_logging();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        // Lines longer than a pipe's atomic write size.
        std::string body(5000 + t * 1000, static_cast<char>('a' + t));
        for (int i = 0; i < 100; ++i) info("thread", "{} {}", i, body);
      });
    }
    for (auto& th : threads) th.join();
  });
  auto lines = lines_of(got.out);
  // 4 threads times 100 lines each.
  ASSERT_EQ(lines.size(), 400u);
  // std::regex recurses per character, so only the head goes through it.
  const std::regex head(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO thread: \d+ )");
  for (const auto& l : lines) {
    std::smatch m;
    // The head is at most 45 characters (27 timestamp, 6 level, 9 for " thread: ", up to two
    // digits and a space), so the first 60 always hold it.
    auto prefix = l.substr(0, 60);
    ASSERT_TRUE(std::regex_search(prefix, m, head) && m.position(0) == 0) << prefix;
    std::string body = l.substr(static_cast<std::size_t>(m.length(0)));
    ASSERT_FALSE(body.empty());
    // The body's first letter names the thread as 'a' + t, so its expected length is 5000 + t *
    // 1000; for example, 'c' means thread 2 and 7000 characters.
    const int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < 4) << prefix;
    ASSERT_EQ(body.size(), static_cast<std::size_t>(5000 + t * 1000)) << prefix;
    // A body made of one repeated letter shows that no other thread's bytes landed inside it.
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "interleaved: " << prefix;
  }
}

// init_logging(false) keeps the logger off stdout even at trace level. enabled must then report
// false, or the child exits with 3 and the status check fails.
TEST(LogOutput, NothingReachesStdoutInToolServerMode) {
  Captured got = run_in_child([] {
    ::setenv("BW_LOG", "trace", 1);
    init_logging(false);
    error(target::daemon, "must not appear");
    write(target::daemon, Level::Error, "must not appear either");
    if (enabled(target::daemon, Level::Error)) ::_exit(3);
  });
  EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
}

// With fd 1 closed each write fails with EBADF. The logger reports this on stderr and carries on,
// so the child still exits 0 and stderr holds two lines, the first naming the error.
TEST(LogOutput, UnwritableLineIsReportedAndDropped) {
  Captured got = run_in_child(
      [] {
        ::unsetenv("BW_LOG");
        init_logging();
        error(target::daemon, "first");
        error(target::daemon, "second");
      },
      /*close_stdout=*/true);
  EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0);
  EXPECT_EQ(got.out, "");
  auto lines = lines_of(got.err);
  ASSERT_EQ(lines.size(), 2u) << got.err;
  EXPECT_EQ(lines[0], "log line dropped: Bad file descriptor");
}

}  // namespace
}  // namespace wm::log
