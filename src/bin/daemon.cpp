// Process entry: picks the daemon or the "--mcp" tool-server mode and maps
// their results to exit codes.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "daemon/daemon.hpp"
#include "daemon/mcp/mcp_server.hpp"
#include "daemon/stop_signals.hpp"

namespace {

constexpr const char* kDefaultDaemonUrl = "http://127.0.0.1:7421";

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !wm::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

bool mcp_requested(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--mcp") == 0) return true;
  }
  return false;
}

int run_mcp() {
  auto session_id = env_text("BW_SESSION_ID");
  if (!session_id) {
    write_stderr("--mcp requires BW_SESSION_ID env\n");
    return 2;
  }
  std::string daemon_url = env_text("BW_DAEMON_URL").value_or(kDefaultDaemonUrl);
  std::string tools_file = env_text("BW_TOOLS_FILE").value_or("");
  auto r =
      wm::mcp::run_mcp_stdio(std::move(*session_id), std::move(daemon_url), std::move(tools_file));
  if (!r) {
    write_stderr("MCP server error: " + r.error() + "\n");
    return 1;
  }
  return 0;
}

int run_daemon_mode(wm::Runtime& runtime) {
  // The CLIs end with the daemon even when it is killed: they start through
  // this executable as their exec guard.
  if (!wm::process::set_exec_guard("/proc/self/exe")) {
    wm::log::warn(wm::log::target::daemon,
                  "no exec guard: a killed daemon leaves its CLIs to the terminal hang-up");
  }
  wm::daemon::start_stop_thread();
  wm::Result<void> r;
  try {
    r = runtime.block_on(wm::daemon::start_daemon());
  } catch (const std::exception& e) {
    r = wm::unexpected(std::string(e.what()));
  }
  wm::daemon::end_children("daemon ended");
  if (!r) {
    write_stderr("daemon error: " + r.error() + "\n");
    return 1;
  }
  return 0;
}

int run_daemon(wm::Runtime& runtime, bool mcp) {
  // Standard output carries the JSON-RPC stream in the tool-server mode.
  wm::log::init_logging(!mcp);
  return mcp ? run_mcp() : run_daemon_mode(runtime);
}

}  // namespace

int main(int argc, char** argv) {
  // A CLI started through the exec guard becomes the CLI here, before
  // anything of ours touches its signals or descriptors.
  wm::process::run_exec_guard_if_asked(argc, argv);
  // Writes to a closed pipe or socket must fail with EPIPE, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  const bool mcp = mcp_requested(argc, argv);
  // Before any thread starts, so that only the daemon's stop thread takes
  // them. The tool-server mode keeps the default actions.
  if (!mcp) wm::daemon::block_stop_signals();
  // Before the threads: large blocks freed go back to the system at once.
  if (!mcp) wm::memory::pin_allocator_thresholds();
  wm::http_global_init();

  std::optional<wm::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    std::abort();
  }

  int code = run_daemon(*runtime, mcp) & 0xFF;
  wm::log::flush();
  // Detached tasks may still run: leave without static destructors.
  ::_exit(code);
}
