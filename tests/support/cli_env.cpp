/*
 * Sets up an isolated home, settings, temp and work directory for end-to-end runs of the CLI, and
 * builds the environment those runs see, optionally with a recording relay first on PATH. CliEnv
 * writes its seeded config files in the constructor; env() yields the variable list that
 * DaemonProcess hands to the spawned daemon, or that apply_to_process swaps into the test's own
 * environment until the destructor restores it. DaemonProcess reads the daemon's stdout until the
 * listening port appears, then a background thread keeps draining the pipe so output() can return
 * it. Other helpers build requests, pull text out of whole and streamed replies, and scan /proc
 * for processes carrying an environment entry so tests can wait for them or kill them.
 */
#include "support/cli_env.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/json.hpp"
#include "support/mock_upstream.hpp"

// Walked by current_env to copy every variable of this process.
extern char** environ;

namespace wm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the pinned CLI's bin directory only when its `claude` is executable; otherwise it
// records a non-fatal failure and returns nothing, which leaves bin_dir_ empty.
std::optional<fs::path> claude_cli_bin_dir() {
  fs::path bin = fs::path(WM_CLAUDE_CLI_DIR) / "bin";
  if (::access((bin / "claude").c_str(), X_OK) == 0) return bin;
  ADD_FAILURE() << "the pinned claude CLI is not installed in " << WM_CLAUDE_CLI_DIR
                << ": run `scripts/install-claude-cli.sh " << WM_CLAUDE_CLI_DIR
                << "` (make test and ctest do it first); these end-to-end tests need it";
  return std::nullopt;
}

CliEnv::CliEnv(CliEnvOptions options)
    : options_(std::move(options)),
      home_(dir_ / "home"),
      settings_(dir_ / "settings"),
      tmp_(dir_ / "tmp"),
      work_(dir_ / "work"),
      bin_dir_(claude_cli_bin_dir()) {
  // `home_ / ".claude"` is created here so that settings.json can be written into it further down.
  for (const auto& p : {home_, settings_, tmp_, work_, home_ / ".claude"})
    fs::create_directories(p);
  // A user of the daemon went through the CLI's first-run screens long ago.
  Json state = {{"hasCompletedOnboarding", true}};
  // Keyed by the work directory's path string, the same directory DaemonProcess later uses as the
  // daemon's cwd.
  if (options_.seed_trust) {
    state["projects"][work_.string()] = {{"hasTrustDialogAccepted", true}};
  }
  if (!options_.theme.empty()) state["theme"] = options_.theme;
  write_raw(home_ / ".claude.json", dump_json(state));
  if (options_.seed_bypass_accepted) {
    write_raw(home_ / ".claude" / "settings.json",
              R"({"skipDangerousModePermissionPrompt": true})");
  }
  // Installed only when the CLI was found and a record directory was given; after bin_dir_ is
  // replaced, env() puts the relay first on PATH, and the real binary is reached only through
  // WM_RELAY_REAL.
  if (bin_dir_ && !options_.record_dir.empty()) {
    // A `claude` of its own first on PATH: the relay in front of the real one.
    const fs::path relay_bin = dir_ / "relay-bin";
    // Two levels up from the fixtures directory: with fixtures at <root>/tests/fixtures this gives
    // <root>/scripts/record-cli-relay.py.
    const fs::path relay =
        fs::path(WM_FIXTURES_DIR).parent_path().parent_path() / "scripts" / "record-cli-relay.py";
    fs::create_directories(relay_bin);
    // `exec` replaces the shell with python, and "$@" passes the CLI's arguments on unchanged.
    write_raw(relay_bin / "claude", "#!/bin/sh\nWM_RELAY_REAL='" + (*bin_dir_ / "claude").string() +
                                        "' WM_RELAY_DIR='" + options_.record_dir.string() +
                                        "' exec python3 '" + relay.string() + "' \"$@\"\n");
    // Sets owner read, write and execute so the script can be run as `claude`.
    fs::permissions(relay_bin / "claude", fs::perms::owner_all);
    bin_dir_ = relay_bin;
  }
}

// Builds a fixed environment instead of inheriting the test's own. `extra` goes last, so in
// replace_env a later duplicate name overrides an earlier one.
std::vector<std::string> CliEnv::env(const std::vector<std::string>& extra) const {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // With the bin directory first, PATH finds the pinned CLI, or the relay, before any `claude` in
  // the system directories.
  if (bin_dir_) path = bin_dir_->string() + ":" + path;
  std::vector<std::string> e = {
      "PATH=" + path,
      "HOME=" + home_.string(),
      "BW_SETTINGS_DIR=" + settings_.string(),
      "TMPDIR=" + tmp_.string(),
      "LANG=C.UTF-8",
      "NO_COLOR=1",
      "IS_SANDBOX=1",
      "ANTHROPIC_BASE_URL=" + options_.base_url,
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "DISABLE_AUTOUPDATER=1",
      "DISABLE_TELEMETRY=1",
      "DISABLE_ERROR_REPORTING=1",
  };
  // An empty token leaves the variable out entirely rather than set to an empty value.
  if (!options_.oauth_token.empty()) e.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + options_.oauth_token);
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

namespace {

// Copies the strings because replace_env unsets variables while it works, which changes `environ`
// itself.
std::vector<std::string> current_env() {
  std::vector<std::string> out;
  for (char** p = environ; *p; ++p) out.emplace_back(*p);
  return out;
}

void replace_env(const std::vector<std::string>& entries) {
  // The snapshot is taken before the loop, so unsetting never disturbs the list being iterated.
  for (const auto& entry : current_env()) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace

// Restores the environment only if apply_to_process ran.
CliEnv::~CliEnv() {
  if (saved_env_) replace_env(*saved_env_);
}

void CliEnv::apply_to_process() {
  // Saves the environment only on the first call, so repeated calls still restore the test's
  // original environment and not one already applied.
  if (!saved_env_) saved_env_ = current_env();
  replace_env(env());
}

void CliEnv::write_settings(const std::string& json) const {
  write_raw(settings_ / "settings.json", json);
}

// Written into settings_, the directory env() passes as BW_SETTINGS_DIR.
void CliEnv::write_work_settings() const {
  write_settings(dump_json(Json{{"workingDir", work_.string()}}));
}

// Wraps `content` as the single user message; since it is Json, it can be a plain string or an
// array of blocks.
RawRequest cli_messages_request(const Json& content, const std::string& key, bool stream) {
  return cli_messages_post({{"model", "claude-sonnet-4-5"},
                            {"max_tokens", 200},
                            {"stream", stream},
                            {"messages", Json::array({{{"role", "user"}, {"content", content}}})}},
                           key);
}

// `Connection: close` makes the server end the connection after its response; call_cli's streamed
// path reads until that close.
RawRequest cli_messages_post(const Json& body, const std::string& key) {
  return RawRequest{"POST",
                    "/v1/messages",
                    {{"content-type", "application/json"},
                     {"x-wm-provider", "claude-cli"},
                     {"x-wm-session-id", key},
                     {"Connection", "close"}},
                    dump_json(body)};
}

// Joins the text of every block with a string "text" field, with no separator; a reply without a
// "content" array gives "".
std::string reply_text(const Json& reply) {
  std::string out;
  if (!reply.is_object() || !reply.contains("content") || !reply["content"].is_array()) return out;
  for (const auto& block : reply["content"])
    if (block.contains("text") && block["text"].is_string())
      out += block["text"].get<std::string>();
  return out;
}

std::string reply_text(const RawResponse& res) {
  auto reply = parse_json(res.body);
  return reply ? reply_text(*reply) : "";
}

// Takes each event payload from just after "data: " up to the next newline, or to the end when no
// newline follows; every event other than a text_delta content_block_delta is ignored.
std::string streamed_text(std::string_view sse) {
  std::string text;
  for (std::size_t at = sse.find("data: "); at != std::string_view::npos;
       at = sse.find("data: ", at + 6)) {
    const std::size_t end = sse.find('\n', at);
    auto ev = parse_json(sse.substr(at + 6, end == std::string_view::npos ? end : end - at - 6));
    if (ev && (*ev)["type"] == "content_block_delta" && (*ev)["delta"]["type"] == "text_delta")
      text += (*ev)["delta"]["text"].get<std::string>();
  }
  return text;
}

// Leaves no child when the environment is not ready or the spawn fails. Port 0 leaves the choice
// of port to the daemon, and the chosen port is parsed from its stdout.
DaemonProcess::DaemonProcess(const CliEnv& env, const std::vector<std::string>& extra_env,
                             std::chrono::milliseconds limit, const std::filesystem::path& exe) {
  if (!env.ready()) return;
  process::SpawnOptions o;
  o.program = exe.empty() ? std::string(WM_DAEMON_EXE) : exe.string();
  auto e = env.env(extra_env);
  e.push_back("BW_DAEMON_PORT=0");
  o.env = std::move(e);
  o.cwd = env.work();
  o.stdin_mode = process::Stdio::Null;
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Inherit;
  auto child = process::spawn(o);
  if (!child) {
    ADD_FAILURE() << "starting the daemon: " << child.error();
    return;
  }
  child_ = std::move(*child);
  out_ = child_.take_stdout();
  auto port = read_until_match(out_.get(), text_,
                               std::regex("daemon listening on 127\\.0\\.0\\.1:(\\d+)"), limit);
  if (!port) {
    ADD_FAILURE() << "the daemon did not start listening; it wrote:\n" << text_;
    return;
  }
  port_ = static_cast<unsigned short>(std::stoi((*port)[1]));
  // The drain starts only after the port is known, so until then text_ is written only by this
  // thread; output() relies on joinable() to tell the two cases apart.
  drain_ = std::thread([this] { drain(); });
}

// Stopping the child first lets the pipe reach end of file; stopping_ then ends the drain loop
// within one 100 ms poll, and join waits for it.
DaemonProcess::~DaemonProcess() {
  stop();
  stopping_ = true;
  if (drain_.joinable()) drain_.join();
}

// The 100 ms poll timeout means stopping_ is checked at least that often. The loop returns on end
// of file or on a hard read error, and it appends under mu_ because output() reads text_ at the
// same time.
void DaemonProcess::drain() {
  while (!stopping_) {
    pollfd p{out_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n < 0) continue;
    std::lock_guard lk(mu_);
    text_.append(buf, static_cast<std::size_t>(n));
  }
}

// try_wait reaps a daemon that has already exited without signalling it. Otherwise it sends
// SIGTERM and waits `limit`, then sends SIGKILL and waits 5 s more. Returns nothing when no child
// was ever spawned.
std::optional<process::ExitStatus> DaemonProcess::stop(std::chrono::milliseconds limit) {
  if (child_.pid() <= 0) return std::nullopt;
  if (auto done = child_.try_wait()) return done;
  child_.kill(SIGTERM);
  if (auto done = child_.wait_for(limit)) return done;
  child_.kill(SIGKILL);
  return child_.wait_for(5s);
}

std::string DaemonProcess::output() {
  // Without a drain thread, nothing else writes text_, so no lock is needed here.
  if (!drain_.joinable()) return text_;  // it never started listening
  // Let the drain take in what the daemon wrote just now.
  for (int i = 0; i < 20; ++i) {
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lk(mu_);
  return text_;
}

// An empty daemon_url writes an empty "mcpServers" object; otherwise one server, "bw", runs the
// daemon with --mcp and the given environment. Each call overwrites the same file in tmp_.
fs::path CliEnv::write_mcp_config(const std::string& daemon_url, const std::string& session_id,
                                  const fs::path& tools_file) const {
  Json servers = Json::object();
  if (!daemon_url.empty()) {
    servers["bw"] = {{"command", WM_DAEMON_EXE},
                     {"args", {"--mcp"}},
                     {"env",
                      {{"BW_SESSION_ID", session_id},
                       {"BW_DAEMON_URL", daemon_url},
                       {"BW_TOOLS_FILE", tools_file.string()}}}};
  }
  fs::path path = tmp_ / "mcp-config.json";
  write_raw(path, dump_json(Json{{"mcpServers", servers}}));
  return path;
}

// Matches each numeric /proc entry's `exe` link against the weakly canonical `exe`; a link that
// cannot be read is skipped without error.
std::vector<pid_t> pids_running(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  auto want = fs::weakly_canonical(exe, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    auto target = fs::read_symlink(entry.path() / "exe", ec2);
    if (!ec2 && target == want) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

namespace {

// A /proc file, or nothing when it cannot be read whole: a process that
// exits while it is read fails the read (ESRCH), and counts as gone.
std::optional<std::string> read_whole(const fs::path& p) {
  // O_CLOEXEC keeps the descriptor from leaking into children spawned at the same time.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<ProcessInfo> processes_with_env(const std::string& entry) {
  std::vector<ProcessInfo> out;
  // The trailing NUL stops "HOME=/a" from matching "HOME=/ab"; the check below rejects a match
  // inside another entry, such as "XHOME=/a".
  const std::string needle = entry + '\0';
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const auto name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto env_read = read_whole(dir.path() / "environ");
    if (!env_read) continue;
    const std::string& env = *env_read;
    // The entry must start at the beginning or right after another one.
    bool found = false;
    for (auto at = env.find(needle); at != std::string::npos && !found;
         at = env.find(needle, at + 1))
      found = at == 0 || env[at - 1] == '\0';
    if (!found) continue;
    const auto stat_read = read_whole(dir.path() / "stat");
    if (!stat_read) continue;
    const std::string& stat = *stat_read;
    // The command name in parentheses can itself hold spaces or ')', so parsing starts after the
    // last ')': the state, ppid and pgid fields follow.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::stoi(name));
    std::istringstream rest(stat.substr(close + 1));
    rest >> p.state >> p.ppid >> p.pgid;
    // Zombie and dead processes are left out, so waiting for none to remain ends once they have
    // exited.
    if (p.state == 'Z' || p.state == 'X') continue;
    auto cmdline = read_whole(dir.path() / "cmdline");
    if (!cmdline) continue;
    p.cmdline = std::move(*cmdline);
    // Arguments in cmdline are separated by NULs; turning them into spaces allows plain substring
    // searches.
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(std::move(p));
  }
  return out;
}

// Keeps the processes that have this environment's HOME and "--mcp-config" in their command line,
// and drops any whose command line contains "wendmoor".
std::vector<ProcessInfo> daemon_clis(const CliEnv& env) {
  auto all = processes_with_env("HOME=" + env.home().string());
  std::erase_if(all, [](const ProcessInfo& p) {
    return p.cmdline.find("--mcp-config") == std::string::npos ||
           p.cmdline.find("wendmoor") != std::string::npos;
  });
  return all;
}

// Polls every 20 ms until no process carries `entry` or the deadline passes, and returns what is
// left, which is empty when all are gone.
std::vector<ProcessInfo> wait_until_none_with_env(const std::string& entry,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = processes_with_env(entry);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(20ms);
  }
}

// Sends SIGKILL to every process still carrying entry_ when this guard goes out of scope.
KillLeftWithEnv::~KillLeftWithEnv() {
  for (const auto& p : processes_with_env(entry_)) ::kill(p.pid, SIGKILL);
}

}  // namespace wm::test
