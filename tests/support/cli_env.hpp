#pragma once
// Running the real claude CLI, or the built daemon that drives it, offline
// against a local mock of the Messages API: a temporary HOME, settings
// folder, TMPDIR and work folder, the pinned CLI first on PATH, and an
// environment built from scratch (nothing named CLAUDE*, ANTHROPIC_* or TMUX*
// comes from the outer shell).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "daemon/stop_signals.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm::test {

// The folder holding the pinned CLI's `claude` (the build tree's
// claude-cli/bin). Fails the calling test with a clear message, and returns
// nullopt, when the CLI is not installed there.
std::optional<std::filesystem::path> claude_cli_bin_dir();

struct CliEnvOptions {
  std::string base_url;  // ANTHROPIC_BASE_URL (the mock)
  // Login for the CLI: put in the environment as CLAUDE_CODE_OAUTH_TOKEN
  // when not empty.
  std::string oauth_token = "sk-ant-oat01-wendmoor-test-token";
  // Seeds for a CLI run directly (the daemon seeds trust itself): the work
  // folder trusted, and the bypass-mode warning accepted.
  bool seed_trust = true;
  bool seed_bypass_accepted = true;
  // The CLI's theme ("light-ansi"), as a user's ~/.claude.json sets it;
  // empty: the CLI's default.
  std::string theme = {};
  // Not empty: the CLI runs behind scripts/record-cli-relay.py, which keeps
  // every byte it writes in this folder (fixtures of the real CLI).
  std::filesystem::path record_dir = {};
};

class CliEnv {
 public:
  explicit CliEnv(CliEnvOptions options);
  ~CliEnv();  // puts back the environment apply_to_process() replaced
  CliEnv(const CliEnv&) = delete;
  CliEnv& operator=(const CliEnv&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& settings_dir() const { return settings_; }
  const std::filesystem::path& tmp() const { return tmp_; }
  const std::filesystem::path& work() const { return work_; }
  // False when the CLI is missing (the test has failed already).
  bool ready() const { return bin_dir_.has_value(); }

  // The whole environment for a child: the CLI on PATH, the temporary
  // folders, IS_SANDBOX=1, the mock's address and the switches that keep the
  // CLI offline, then `extra` ("NAME=value").
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
  // Makes this process's environment that one (for code under test that
  // hands its own environment to the CLI) until this object is gone. Not for
  // tests that run threads of their own meanwhile.
  void apply_to_process();

  // Writes settings.json in the settings folder.
  void write_settings(const std::string& json) const;
  // Settings that make the work folder the daemon's working folder.
  void write_work_settings() const;

  // An MCP configuration naming the built executable's tool server "bw"
  // (relaying to `daemon_url`, serving the tools of `tools_file`), or no
  // server at all when `daemon_url` is empty. Returns its path.
  std::filesystem::path write_mcp_config(const std::string& daemon_url = "",
                                         const std::string& session_id = "",
                                         const std::filesystem::path& tools_file = {}) const;

 private:
  CliEnvOptions options_;
  TempDir dir_;
  std::filesystem::path home_, settings_, tmp_, work_;
  std::optional<std::filesystem::path> bin_dir_;
  std::optional<std::vector<std::string>> saved_env_;
};

// A /v1/messages call with `body` pinned to the CLI provider on session key
// `key`, its connection closed after the answer.
RawRequest cli_messages_post(const Json& body, const std::string& key);
// The same for one user message, its content a text or an array of blocks.
RawRequest cli_messages_request(const Json& content, const std::string& key, bool stream);

// The text blocks of a whole /v1/messages reply, joined; "" for anything else.
std::string reply_text(const Json& reply);
std::string reply_text(const RawResponse& res);
// The text deltas of a streamed /v1/messages reply (its bytes as sent), joined.
std::string streamed_text(std::string_view sse);

// How long a stopped daemon may take to exit: the grace for its CLIs, the
// wait for the killed, and some room for the signal and the exit on a loaded
// machine (a sanitizer build checks for leaks on its way out).
inline constexpr std::chrono::milliseconds kDaemonStopBound =
    daemon::StopTimings{}.grace + daemon::StopTimings{}.killed + std::chrono::seconds(3);

// The built daemon started in a CliEnv, on a port of the system's choosing.
class DaemonProcess {
 public:
  // Starts it and waits (at most `limit`) for "daemon listening on ...";
  // fails the test when it does not come. `exe`: another build of the
  // daemon (benchmarks compare one).
  DaemonProcess(const CliEnv& env, const std::vector<std::string>& extra_env = {},
                std::chrono::milliseconds limit = std::chrono::seconds(20),
                const std::filesystem::path& exe = {});
  ~DaemonProcess();  // stops the daemon (SIGTERM, then SIGKILL)

  bool started() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // Sends `sig` to the daemon; false when it has already been reaped.
  bool signal(int sig) { return child_.kill(sig); }
  // Its exit status once it has ended, waiting at most `limit`.
  std::optional<process::ExitStatus> wait_for(std::chrono::milliseconds limit) {
    return child_.wait_for(limit);
  }
  // Stops it now; its exit status. SIGKILL comes only after `limit`: a
  // sooner one would cut its CLIs' grace.
  std::optional<process::ExitStatus> stop(std::chrono::milliseconds limit = kDaemonStopBound);
  // What the daemon wrote so far.
  std::string output();

 private:
  void drain();

  process::Child child_;
  process::UniqueFd out_;
  std::mutex mu_;
  std::string text_;  // under mu_ once the drain runs
  // Reads the daemon's output as it comes, so a full pipe never stalls it.
  std::thread drain_;
  std::atomic<bool> stopping_{false};
  unsigned short port_ = 0;
};

// Keeps the CLI off its alternate screen (its classic view), as a user may:
// for the daemon's environment, which its CLIs inherit.
inline constexpr const char* kClassicViewEnv = "CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN=1";

// The client tool of the end-to-end cases, as a tools file lists it:
// get_weather(city).
inline constexpr const char* kWeatherToolsJson =
    R"([{"name":"get_weather","description":"Weather of a city",)"
    R"("input_schema":{"type":"object","properties":{"city":{"type":"string"}}}}])";

// Pids of the processes whose executable is `exe` (by /proc/PID/exe).
std::vector<pid_t> pids_running(const std::filesystem::path& exe);

// A live process (zombies are left out) as /proc shows it.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  std::string cmdline;  // arguments joined by spaces
};

// Every live process started with `entry` ("NAME=value") in its environment,
// however it was reparented: with the HOME of a CliEnv, the daemon run in it,
// its CLIs and everything they started.
std::vector<ProcessInfo> processes_with_env(const std::string& entry);

// The claude CLIs a daemon run in `env` started (their tool servers, the
// daemon's own executable, left out).
std::vector<ProcessInfo> daemon_clis(const CliEnv& env);

// Polls until no such process is left, at most `limit`; what is left then.
std::vector<ProcessInfo> wait_until_none_with_env(const std::string& entry,
                                                  std::chrono::milliseconds limit);

// Kills (SIGKILL) every such process when it goes out of scope, so that
// nothing a test started outlives it.
class KillLeftWithEnv {
 public:
  explicit KillLeftWithEnv(std::string entry) : entry_(std::move(entry)) {}
  ~KillLeftWithEnv();
  KillLeftWithEnv(const KillLeftWithEnv&) = delete;
  KillLeftWithEnv& operator=(const KillLeftWithEnv&) = delete;

 private:
  std::string entry_;
};

}  // namespace wm::test
