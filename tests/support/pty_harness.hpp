#pragma once
// Runs a program in a session's pseudo-terminal the way the spawn does
// (50 x 200, controlling terminal, process record installed), without the
// spawn's own steps, plus small waits on the screen.
#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "daemon/pty/terminal/screen.hpp"
#include "daemon/pty/terminal/session.hpp"
#include "daemon/pty/terminal/session_io.hpp"
#include "support/temp_dir.hpp"

namespace wm::pty::test {

inline std::shared_ptr<PtySession> new_test_session() {
  return std::make_shared<PtySession>("0123abcd-0000-4000-8000-000000000000", "/tmp",
                                      "/tmp/tools-0123abcd.json", "/tmp/config-0123abcd.json",
                                      false);
}

// A clean environment in `home`: HOME, BW_SETTINGS_DIR and TMPDIR point there.
inline std::vector<std::string> test_env(const wm::test::TempDir& home,
                                         std::vector<std::string> extra = {}) {
  std::vector<std::string> env{
      "HOME=" + home.path().string(), "BW_SETTINGS_DIR=" + home.path().string(),
      "TMPDIR=" + home.path().string(), "PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `o` on a new terminal and installs the process in `s`.
inline Task<Result<void>> start_in_pty(PtySession& s, process::SpawnOptions o) {
  auto pair = open_pty(kScreenRows, kScreenCols);
  if (!pair) co_return unexpected(pair.error());
  o.controlling_tty = pair->slave_path;
  auto child = process::spawn(o);
  if (!child) co_return unexpected(child.error());
  auto proc = make_pty_process(std::move(pair->master), std::move(*child));
  if (!proc) co_return unexpected(proc.error());
  auto g = co_await s.pty.lock();
  g->emplace(std::move(*proc));
  co_return Result<void>{};  // our slave handle closes here, after the install
}

// Polls the screen until `done(text)` holds or 10 s pass; returns the last text.
template <class Pred>
Task<std::string> wait_for_screen(PtySession& s, Pred done) {
  using namespace std::chrono_literals;
  auto deadline = Clock::now() + 10s;
  std::string text;
  for (;;) {
    text = co_await screen_snapshot(s);
    if (done(text) || Clock::now() > deadline) co_return text;
    co_await sleep_for(5ms);
  }
}

inline Task<std::string> wait_for_text(PtySession& s, std::string needle) {
  return wait_for_screen(
      s, [needle](const std::string& t) { return t.find(needle) != std::string::npos; });
}

// Waits (10 s at most) for the session's CLI to have exited; then a write
// must fail as it does on a dead session. Returns the write's result.
inline Task<Result<void>> wait_exit_then_write(SessionIo& io, std::string bytes) {
  using namespace std::chrono_literals;
  auto deadline = Clock::now() + 10s;
  for (;;) {
    bool alive = co_await io.alive();
    if (!alive || Clock::now() > deadline) break;
    co_await sleep_for(5ms);
  }
  co_return co_await io.write(bytes);
}

}  // namespace wm::pty::test
