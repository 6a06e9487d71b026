#pragma once
// Starting a CLI session: the `claude` CLI in a 50 x 200 pseudo-terminal of
// its own, with its MCP files, a fixed command line and the daemon's
// environment, waited for until its input box is ready. The start-up dialogs
// the daemon expects (folder trust, bypass-mode warning) are answered; any
// other dialog, or a CLI that exits, fails the spawn at once. A failed spawn
// leaves no CLI running.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/pty/terminal/session.hpp"
#include "daemon/pty/terminal/session_io.hpp"
#include "daemon/state/seeding_latch.hpp"
#include "daemon/state/settings_lock.hpp"

namespace wm {
class PidRegistry;
}

namespace wm::pty {

namespace fs = std::filesystem;

// The CLI's own tools, switched off unless built-in tools are enabled, and
// its question tool, whose dialog would stall a turn.
inline constexpr std::string_view kDisallowedTools =
    "Read Edit Write MultiEdit Glob Grep Bash BashOutput KillShell WebFetch WebSearch "
    "NotebookEdit TodoWrite Task Agent AskUserQuestion";

// Tools the terminal CLI never offers, whatever the built-in tools: its
// plan mode (the stream-json CLI has none; leaving it asks a person to pick
// the session's permission mode, and a session left in it stays there for
// the key's later calls), and its monitor, whose events start turns of the
// model's in the session after the call (the stream-json CLI ends with it).
inline constexpr std::string_view kPtyDisallowedTools = "EnterPlanMode ExitPlanMode Monitor";

struct ReadyLimits {
  std::chrono::milliseconds ready{30000};  // the whole wait
  std::chrono::milliseconds poll{100};     // between two looks at the screen
  // After a dialog's answer was confirmed, before the next look.
  std::chrono::milliseconds after_answer{2000};
  // Arrow keys sent to one dialog at most (a selection that never moves).
  unsigned max_moves = 8;
};

struct SpawnLimits {
  std::chrono::milliseconds seeding = kSeedingLatchLimit;
  unsigned find_bin_seconds = 10;
  // How long a spawn waits for the HTTP API to bind (the MCP tool server
  // must be pointed at the bound port).
  std::chrono::milliseconds bound_port{5000};
  ReadyLimits ready{};
};

// What a spawn takes from the process; tests give their own.
struct SpawnOptions {
  SpawnLimits limits{};
  // Locates the CLI within the given whole seconds (default: the search).
  std::function<Task<std::optional<fs::path>>(unsigned)> find_bin{};
  // The daemon's environment as "NAME=value" (default: the process's, read
  // at the spawn).
  std::optional<std::vector<std::string>> environment{};
  // Where settings.json is read afresh (default: the settings folder).
  std::optional<fs::path> settings_dir{};
  // Folder of the MCP files (default: the MCP state folder).
  std::optional<fs::path> mcp_dir{};
  // Default: the daemon's. Shared: a CLI's teardown may end after the spawn.
  std::shared_ptr<PidRegistry> registry{};
  TurnClock* clock = nullptr;  // default: the steady clock
  // Told the CLI's pid as soon as it runs, with the session being spawned
  // (the pool counts it as its own from then on), before the pid is
  // recorded in the PID registry. What it returns is held
  // until the CLI has been reaped and its registry entry removed, which may
  // be seconds after the session is gone: a CLI hung up goes on ending.
  std::function<std::shared_ptr<void>(const std::shared_ptr<PtySession>&, uint32_t pid)>
      on_child_started{};
};

// The CLI's arguments after the program.
std::vector<std::string> pty_cli_args(const fs::path& config_path, bool builtin_tools_enabled);

// The CLI's environment: the daemon's without TMUX, TMUX_PANE and the
// bridge's WM_BRIDGE_* variables, with the switches of stream_json_env, the
// terminal variables, and the OAuth token of settings.json when it holds one.
std::vector<std::string> pty_cli_env(const std::vector<std::string>& daemon_env,
                                     const std::optional<std::string>& oauth_token);

// The working folder: `working_dir` when it names a folder, else the home
// folder (else the daemon's own: an empty path).
fs::path pty_cli_cwd(const std::string& working_dir, const std::optional<fs::path>& home);

// Waits until the CLI's input box is ready, answering the folder-trust
// dialog ("Yes, I trust this folder") and the bypass-mode warning ("Yes, I
// accept"). Fails at once on any other dialog (with its first text line) or
// when the CLI has exited (with the last lines it showed); else after
// `limits.ready` with "claude did not reach IDLE within {}s".
Task<Result<void>> wait_until_ready(SessionIo& io, TurnClock& clock, ReadyLimits limits = {});

// A session without a CLI (the stream-json runner starts one per turn):
// seeding wait, settings snapshot, id and MCP files (the tools file empty).
Task<Result<std::shared_ptr<PtySession>>> spawn_session_record(SharedSettings settings,
                                                               SeedingLatchReceiver latch,
                                                               SpawnOptions opts = {});

// Creates a session: its record (as above), CLI search, terminal, CLI start,
// ready wait, model read from the banner.
Task<Result<std::shared_ptr<PtySession>>> spawn_pty_session(SharedSettings settings,
                                                            SeedingLatchReceiver latch,
                                                            SpawnOptions opts = {});

}  // namespace wm::pty
