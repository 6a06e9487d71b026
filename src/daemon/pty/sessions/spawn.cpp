#include "daemon/pty/sessions/spawn.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/sessions/find_bin.hpp"
#include "daemon/pty/sessions/mcp_files.hpp"
#include "daemon/pty/stream_json/stream_json.hpp"
#include "daemon/pty/terminal/screen.hpp"
#include "daemon/state/bound_port.hpp"
#include "daemon/state/pid_registry.hpp"
#include "daemon/state/settings.hpp"

extern char** environ;

namespace wm::pty {

namespace {

constexpr std::string_view kSelectionMark = "\xE2\x9D\xAF";  // ❯
constexpr std::string_view kArrowDown = "\x1b[B";
constexpr std::string_view kArrowUp = "\x1b[A";

bool is_ruler(std::string_view row) {
  constexpr std::string_view kRule = "\xE2\x94\x80";  // ─
  if (row.empty()) return false;
  while (!row.empty()) {
    if (row.substr(0, kRule.size()) != kRule) return false;
    row.remove_prefix(kRule.size());
  }
  return true;
}

// The first line of text a dialog shows (its title).
std::string dialog_title(std::string_view screen) {
  for (auto row : split_lines(screen)) {
    auto t = utf8::trim(row);
    if (!t.empty() && !is_ruler(t)) return std::string(t);
  }
  return {};
}

// The last few lines the CLI left on its screen.
std::string last_lines(std::string_view screen, std::size_t n = 3) {
  std::vector<std::string_view> kept;
  auto rows = split_lines(screen);
  for (auto it = rows.rbegin(); it != rows.rend() && kept.size() < n; ++it) {
    auto t = utf8::trim(*it);
    if (!t.empty() && !is_ruler(t)) kept.push_back(t);
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += " | ";
    out += *it;
  }
  return out.empty() ? "(nothing on the screen)" : out;
}

// A start-up dialog the daemon answers itself, and the option it picks.
struct KnownDialog {
  std::string_view name;
  std::string_view marker;  // text only this dialog shows
  std::string_view option;  // the option to confirm
};

constexpr KnownDialog kKnownDialogs[] = {
    // The numbered form ("1. Yes, I trust this folder") holds the same text.
    {"trust", "Yes, I trust this folder", "Yes, I trust this folder"},
    // The daemon chose bypass mode itself.
    {"bypass", "Bypass Permissions mode", "Yes, I accept"},
};

const KnownDialog* known_dialog(std::string_view screen) {
  for (const auto& d : kKnownDialogs)
    if (screen.find(d.marker) != std::string_view::npos &&
        screen.find(d.option) != std::string_view::npos)
      return &d;
  return nullptr;
}

// The keys that bring the selection one step towards `option`, or "\r" when
// it is selected (or the dialog shows no selection mark, as the numbered
// form may not).
std::string_view next_key(std::string_view screen, std::string_view option) {
  auto rows = split_lines(screen);
  std::optional<std::size_t> target, selected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!target && rows[i].find(option) != std::string_view::npos) target = i;
  }
  if (!target) return "\r";
  // The mark nearest the option is the dialog's selection.
  std::size_t best = SIZE_MAX;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (utf8::trim(rows[i]).substr(0, kSelectionMark.size()) != kSelectionMark) continue;
    std::size_t dist = i > *target ? i - *target : *target - i;
    if (dist < best) {
      best = dist;
      selected = i;
    }
  }
  if (!selected || *selected == *target) return "\r";
  return *selected < *target ? kArrowDown : kArrowUp;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool names_var(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
         entry[name.size()] == '=';
}

void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [&](const std::string& e) { return names_var(e, name); });
  env.push_back(std::string(name) + "=" + std::string(value));
}

// HOME of the environment the CLI gets, else the user database's.
std::optional<fs::path> home_of(const std::vector<std::string>& env) {
  for (const auto& e : env)
    if (names_var(e, "HOME") && e.size() > 5) return fs::path(e.substr(5));
  return resolve_home_folder();
}

std::vector<std::string> daemon_environment() {
  std::vector<std::string> out;
  for (char** p = environ; p && *p; ++p) out.emplace_back(*p);
  return out;
}

}  // namespace

std::vector<std::string> pty_cli_args(const fs::path& config_path, bool builtin_tools_enabled) {
  std::vector<std::string> args = {"--mcp-config",
                                   utf8::lossy(config_path.native()),
                                   "--strict-mcp-config",
                                   "--permission-mode",
                                   "bypassPermissions",
                                   "--settings",
                                   std::string(kCallEndSettings),
                                   "--disallowedTools"};
  std::string disallowed(kPtyDisallowedTools);
  if (!builtin_tools_enabled) disallowed = std::string(kDisallowedTools) + " " + disallowed;
  args.push_back(std::move(disallowed));
  return args;
}

std::vector<std::string> pty_cli_env(const std::vector<std::string>& daemon_env,
                                     const std::optional<std::string>& oauth_token) {
  std::vector<const char*> ptrs;
  ptrs.reserve(daemon_env.size() + 1);
  for (const auto& e : daemon_env) ptrs.push_back(e.c_str());
  ptrs.push_back(nullptr);
  std::vector<std::string> env = stream_json_env(ptrs.data());
  set_var(env, "TERM", "xterm-256color");
  set_var(env, "COLORTERM", "truecolor");
  set_var(env, "FORCE_COLOR", "1");
  if (oauth_token && !oauth_token->empty()) set_var(env, "CLAUDE_CODE_OAUTH_TOKEN", *oauth_token);
  return env;
}

fs::path pty_cli_cwd(const std::string& working_dir, const std::optional<fs::path>& home) {
  struct stat st;
  if (!working_dir.empty() && ::stat(working_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return working_dir;
  if (home) return *home;
  return {};  // the daemon's own
}

Task<Result<void>> wait_until_ready(SessionIo& io, TurnClock& clock, ReadyLimits limits) {
  const auto deadline = clock.now() + limits.ready;
  std::vector<std::string_view> confirmed;
  unsigned moves = 0;
  std::string previous;
  for (;;) {
    if (clock.now() >= deadline) {
      co_return unexpected("claude did not reach IDLE within " + seconds_text(limits.ready) + "s");
    }
    co_await clock.sleep(limits.poll);
    std::string screen = co_await io.snapshot();
    const bool alive = co_await io.alive();
    if (!alive) {
      // What the CLI printed last may still be on its way to the screen.
      co_await clock.sleep(limits.poll);
      screen = co_await io.snapshot();
      co_return unexpected("claude exited before it was ready: " + last_lines(screen));
    }
    if (const KnownDialog* d = known_dialog(screen)) {
      // The real CLI may draw a dialog again after its answer: answer it
      // again, a few times at most.
      if (std::count(confirmed.begin(), confirmed.end(), d->name) >= 3) continue;
      const std::string_view key = next_key(screen, d->option);
      // Confirm only a selection the CLI has stopped redrawing: an Enter that
      // meets a dialog drawn afresh (its first option selected) would choose
      // "No, exit".
      if (key == "\r" && screen != previous) {
        previous = std::move(screen);
        continue;
      }
      if (key != "\r" && ++moves > limits.max_moves) {
        co_return unexpected("claude start-up dialog did not select \"" + std::string(d->option) +
                             "\": " + dialog_title(screen));
      }
      auto w = co_await io.write(key);
      if (!w) co_return unexpected(w.error());
      if (key == "\r") {
        confirmed.push_back(d->name);
        moves = 0;
        co_await clock.sleep(limits.after_answer);
      }
      continue;
    }
    previous = screen;
    if (screen_has_dialog(screen)) {
      co_return unexpected("claude showed a start-up dialog: " + dialog_title(screen));
    }
    if (screen.find(kSelectionMark) != std::string::npos && !screen_is_busy(screen)) {
      co_return Result<void>{};
    }
  }
}

Task<Result<std::shared_ptr<PtySession>>> spawn_session_record(SharedSettings settings,
                                                               SeedingLatchReceiver latch,
                                                               SpawnOptions opts) {
  auto seeded = co_await wait_seeding_latch(latch, opts.limits.seeding);
  if (!seeded) co_return unexpected(seeded.error());

  const DaemonSettings snap = settings->snapshot();
  const std::string id = new_uuid_v4();
  const fs::path dir = opts.mcp_dir ? *opts.mcp_dir : mcp_state_dir();
  (void)ensure_mcp_state_dir(dir);
  const fs::path tools_path = tools_file_path(dir, id);
  const fs::path config_path = config_file_path(dir, id);
  (void)McpToolsFile(tools_path).clear();
  co_return std::make_shared<PtySession>(id, snap.working_dir, tools_path, config_path,
                                         snap.builtin_tools_enabled);
}

Task<Result<std::shared_ptr<PtySession>>> spawn_pty_session(SharedSettings settings,
                                                            SeedingLatchReceiver latch,
                                                            SpawnOptions opts) {
  auto record = co_await spawn_session_record(settings, latch, opts);
  if (!record) co_return unexpected(std::move(record.error()));
  std::shared_ptr<PtySession> session = std::move(*record);

  std::optional<fs::path> bin;
  if (opts.find_bin) {
    bin = co_await opts.find_bin(opts.limits.find_bin_seconds);
  } else {
    bin = co_await find_bin_with_timeout(opts.limits.find_bin_seconds);
  }
  if (!bin) co_return unexpected(std::string("claude binary not found or discovery timed out"));

  auto pair = open_pty(kScreenRows, kScreenCols);
  if (!pair) co_return unexpected("openpty failed: " + pair.error());

  // The tool server calls back into the daemon: only the bound port will do.
  const auto port = co_await wait_bound_port(opts.limits.bound_port);
  if (!port) co_return unexpected(std::string("daemon port not bound yet; retry shortly"));
  if (auto w = write_mcp_config(session->config_path, session->tools_path, session->id, *port);
      !w) {
    co_return unexpected(w.error());
  }

  process::SpawnOptions so;
  so.program = bin->string();
  so.args = pty_cli_args(session->config_path, session->builtin_tools_enabled);
  const std::vector<std::string> daemon_env =
      opts.environment ? *opts.environment : daemon_environment();
  so.cwd = pty_cli_cwd(session->working_dir, home_of(daemon_env));
  const DaemonSettings on_disk =
      load_settings(opts.settings_dir ? *opts.settings_dir : settings_dir());
  so.env = pty_cli_env(daemon_env, on_disk.claude_code_oauth_token);
  so.controlling_tty = pair->slave_path;
  so.die_with_parent = true;
  auto child = process::spawn(so);
  if (!child) co_return unexpected("spawn_command failed: " + child.error());

  std::shared_ptr<PidRegistry> registry =
      opts.registry ? opts.registry
                    : std::shared_ptr<PidRegistry>(std::shared_ptr<void>(), &pid_registry());
  const auto pid = static_cast<uint32_t>(child->pid());
  // Owned before recorded: a reaper pass reads the owned pids under the
  // registry lock, so no recorded CLI of ours is ever missing from them.
  std::shared_ptr<void> hold;
  if (opts.on_child_started) hold = opts.on_child_started(session, pid);
  registry->record(pid, "claude");
  // The pool lets the CLI go only after its registry entry: until then the
  // PTY reaper would take it for an orphan.
  auto forget = [registry, pid, hold = std::move(hold)]() mutable {
    registry->remove(pid);
    hold.reset();
  };

  auto proc = make_pty_process(std::move(pair->master), std::move(*child));
  if (!proc) {
    // The child was killed with its record; its entry goes too.
    BlockingPool::instance().submit(std::move(forget));
    co_return unexpected(proc.error());
  }
  // From here on, dropping the session kills and reaps the CLI, then drops its
  // registry entry.
  proc->after_reap = std::move(forget);
  {
    auto g = co_await session->pty.lock();
    g->emplace(std::move(*proc));
  }
  pair->slave.reset();

  TurnClock& clock = opts.clock ? *opts.clock : steady_turn_clock();
  {
    PtySessionIo io(session);
    auto ready = co_await wait_until_ready(io, clock, opts.limits.ready);
    if (!ready) co_return unexpected(ready.error());
  }

  const std::string screen = co_await screen_snapshot(*session);
  auto model = detect_model_from_screen(screen);
  {
    auto g = co_await session->pty.lock();
    if (*g) (*g)->model = std::move(model);
  }
  co_return session;
}

}  // namespace wm::pty
