// Runs the built executable with different arguments and environments and
// checks exit codes and the exact texts on standard error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;

// Answers every connection with 200 and "{}": to the daemon mode it looks
// like a live daemon on its base port, so that mode ends at once.
class HealthyPeer {
 public:
  HealthyPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HealthyPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const char* reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      [[maybe_unused]] ssize_t w = ::write(c, reply, std::strlen(reply));
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct EnvVar {
  std::string name;
  std::string value;
};

// A fresh HOME, settings folder and TMPDIR, no proxy variables, and the
// healthy peer's port as the daemon's base port.
class EntryTest : public testing::Test {
 protected:
  process::Output run(std::optional<std::string> argv0, std::vector<std::string> args,
                      const std::vector<EnvVar>& extra) {
    for (auto sub : {"home", "settings", "tmp"}) std::filesystem::create_directories(tmp_ / sub);
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + (tmp_ / "home").string(),
        "BW_SETTINGS_DIR=" + (tmp_ / "settings").string(),
        "TMPDIR=" + (tmp_ / "tmp").string(),
        "BW_DAEMON_PORT=" + std::to_string(peer_.port()),
    };
    for (const auto& e : extra) env.push_back(e.name + "=" + e.value);
    process::SpawnOptions o;
    o.program = WM_DAEMON_EXE;
    o.argv0 = std::move(argv0);
    o.args = std::move(args);
    o.env = std::move(env);
    o.cwd = tmp_.path();
    auto r = process::run_capture(o, process::CaptureLimits{.timeout = 60s});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : process::Output{};
  }

  test::TempDir tmp_;
  HealthyPeer peer_;
};

enum class Mode { McpMissingId, Daemon };

struct ArgCase {
  const char* name;
  std::optional<std::string> argv0;
  std::vector<std::string> args;
  Mode mode;
};

TEST_F(EntryTest, ModeSelection) {
  const ArgCase cases[] = {
      {"only", {}, {"--mcp"}, Mode::McpMissingId},
      {"first", {}, {"--mcp", "x", "y"}, Mode::McpMissingId},
      {"last", {}, {"a", "b", "--mcp"}, Mode::McpMissingId},
      {"among", {}, {"a", "--mcp", "b"}, Mode::McpMissingId},
      {"twice", {}, {"--mcp", "--mcp"}, Mode::McpMissingId},
      {"program name", std::string("--mcp"), {}, Mode::McpMissingId},
      {"none", {}, {}, Mode::Daemon},
      {"upper case", {}, {"--MCP"}, Mode::Daemon},
      {"with value", {}, {"--mcp=1"}, Mode::Daemon},
      {"contained", {}, {"x--mcp"}, Mode::Daemon},
      {"trailing space", {}, {"--mcp "}, Mode::Daemon},
      {"single dash", {}, {"-mcp"}, Mode::Daemon},
      {"not utf-8", {}, {"\xff--mcp", "\xc3"}, Mode::Daemon},
      {"exec guard name without a program",
       std::string(process::kExecGuardArgv0),
       {"1"},
       Mode::Daemon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // BW_LOG set but empty: no log line, so standard output stays empty in
    // both modes.
    auto r = run(c.argv0, c.args, {{"BW_LOG", ""}});
    EXPECT_EQ(r.out, "");
    if (c.mode == Mode::McpMissingId) {
      EXPECT_EQ(r.status, (process::ExitStatus{2, 0}));
      EXPECT_EQ(r.err, "--mcp requires BW_SESSION_ID env\n");
    } else {
      EXPECT_EQ(r.status, (process::ExitStatus{1, 0}));
      EXPECT_EQ(r.err.rfind("daemon error: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
  }
}

TEST_F(EntryTest, ToolServerEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> session_id;
    std::optional<std::string> tools_file;
    // The tool server's first line; empty when the mode must not start.
    std::string started;
  };
  const std::string tools = (tmp_ / "tools-8a5c7c52.json").string();
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, ""},
      {"not utf-8", std::string("\xff\xfe"), tools, ""},
      {"empty", std::string(""), std::nullopt, "[bw-mcp-host] started, session=, tools_file=\n"},
      {"set", std::string("8a5c7c52-6c1b-4f5e-9d2a-1b2c3d4e5f60"), tools,
       "[bw-mcp-host] started, session=8a5c7c52-6c1b-4f5e-9d2a-1b2c3d4e5f60, tools_file=" + tools +
           "\n"},
      {"tools file not utf-8", std::string("s"), std::string("/tmp/\xff.json"),
       "[bw-mcp-host] started, session=s, tools_file=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EnvVar> env = {{"BW_LOG", "trace"}, {"NO_COLOR", "1"}};
    if (c.session_id) env.push_back({"BW_SESSION_ID", *c.session_id});
    if (c.tools_file) env.push_back({"BW_TOOLS_FILE", *c.tools_file});
    // Standard input is /dev/null: a running tool server sees its end at once.
    auto r = run({}, {"--mcp"}, env);
    // The tool-server mode never logs to standard output, whatever BW_LOG says.
    EXPECT_EQ(r.out, "");
    if (c.started.empty()) {
      EXPECT_EQ(r.status, (process::ExitStatus{2, 0}));
      EXPECT_EQ(r.err, "--mcp requires BW_SESSION_ID env\n");
    } else {
      EXPECT_EQ(r.status, (process::ExitStatus{0, 0})) << r.err;
      EXPECT_EQ(r.err.rfind(c.started, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find("--mcp requires BW_SESSION_ID env"), std::string::npos) << r.err;
    }
  }
}

// The tool-server mode keeps the default actions of the daemon's stop
// signals: they end it at once.
TEST_F(EntryTest, ToolServerEndsOnStopSignals) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    process::SpawnOptions o;
    o.program = WM_DAEMON_EXE;
    o.args = {"--mcp"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.path().string(),
                                     "BW_SESSION_ID=s", "BW_LOG=trace", "NO_COLOR=1"};
    o.stdin_mode = process::Stdio::Pipe;  // kept open: the mode runs until the signal
    o.stdout_mode = process::Stdio::Null;
    o.stderr_mode = process::Stdio::Pipe;
    auto child = process::spawn(o);
    ASSERT_TRUE(child) << child.error();
    process::UniqueFd in = child->take_stdin(), err = child->take_stderr();
    std::string text;
    ASSERT_TRUE(test::read_until_match(err.get(), text, std::regex("started"), 20s)) << text;
    ASSERT_TRUE(child->kill(sig));
    EXPECT_EQ(child->wait_for(10s), (process::ExitStatus{-1, sig}));
  }
}

TEST_F(EntryTest, DaemonLogLinesHaveTheLineFormat) {
  auto r = run({}, {}, {{"BW_LOG", "trace"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status.code, 1);
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [^ ]+: .*)");
  std::size_t start = 0;
  while (start < r.out.size()) {
    auto nl = r.out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    std::string l = r.out.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    start = nl + 1;
  }
}

// Children that must die with the daemon start through the executable as
// their exec guard, which becomes the program in place.
class ExecGuard : public testing::Test {
 protected:
  ExecGuard() { EXPECT_TRUE(process::set_exec_guard(WM_DAEMON_EXE)); }

  static process::SpawnOptions guarded(std::string script) {
    process::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    o.die_with_parent = true;
    return o;
  }

  test::TempDir tmp_;
};

TEST_F(ExecGuard, TheProgramRunsAsSpawned) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  auto o = guarded(
      "printf '%s|%s|%s|%s|' \"$0\" \"$FOO\" \"$(pwd -P)\" \"$$\"; "
      "grep -E '^(SigIgn|SigBlk)' /proc/self/status");
  o.argv0 = "custom-name";
  o.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  o.cwd = tmp_.path();
  o.stdout_mode = process::Stdio::Pipe;
  auto child = process::spawn(o);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(child) << child.error();
  process::UniqueFd out = child->take_stdout();
  const std::string text = test::read_fd_to_end(out.get());
  EXPECT_EQ(child->wait(), (process::ExitStatus{0, 0}));
  // Same pid: the guard executed the program in its own place.
  const std::string head = "custom-name|bar baz|" +
                           std::filesystem::canonical(tmp_.path()).string() + "|" +
                           std::to_string(child->pid()) + "|";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  // Default actions and an empty mask reach the program: the guard runs
  // before the executable ignores SIGPIPE.
  const auto at = text.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << text;
  const uint64_t ignored = std::stoull(text.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
}

TEST_F(ExecGuard, AMissingProgramFailsTheSpawn) {
  process::SpawnOptions o;
  o.program = "/nonexistent/program";
  o.die_with_parent = true;
  auto missing = process::spawn(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  o.program = "no-such-program-anywhere-xyz";
  EXPECT_FALSE(process::spawn(o));
  o.program = tmp_.path().string();
  auto folder = process::spawn(o);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Permission denied");
  // A guard that cannot run is not taken; the one set stays.
  EXPECT_FALSE(process::set_exec_guard("/nonexistent/guard"));
  // A bare name is looked up on PATH.
  o.program = "true";
  auto found = process::spawn(o);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->wait(), (process::ExitStatus{0, 0}));
}

// The kernel sends the parent-death signal when the spawning thread ends:
// a thread that leaves must not take the child along.
TEST_F(ExecGuard, TheChildOutlivesTheThreadThatSpawnedIt) {
  std::optional<process::Child> child;
  std::thread([&] {
    auto c = process::spawn(guarded("exec sleep 30"));
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for(300ms), std::nullopt);
  EXPECT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait(), (process::ExitStatus{-1, SIGKILL}));
}

// A guard whose parent is not the one it was started for (that parent died
// before the guard asked for its signal) starts nothing.
TEST_F(ExecGuard, NothingStartsForAParentThatIsNotItsOwn) {
  process::SpawnOptions o;
  o.program = WM_DAEMON_EXE;
  o.argv0 = process::kExecGuardArgv0;
  o.args = {"1", "/bin/echo", "echo", "started"};
  auto r = process::run_capture(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, (process::ExitStatus{127, 0}));
  EXPECT_EQ(r->out, "");
}

}  // namespace
}  // namespace wm
