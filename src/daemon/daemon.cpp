#include "daemon/daemon.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/latch.hpp"
#include "daemon/app_state.hpp"
#include "daemon/bridge/config.hpp"
#include "daemon/bridge/dispatcher.hpp"
#include "daemon/bridge/supervisor.hpp"
#include "daemon/providers/anthropic_api.hpp"
#include "daemon/providers/cascade.hpp"
#include "daemon/providers/ollama.hpp"
#include "daemon/providers/openai.hpp"
#include "daemon/pty/claude_cli.hpp"
#include "daemon/pty/sessions/pool.hpp"
#include "daemon/pty/sessions/pool_sessions.hpp"
#include "daemon/pty/stream_json/stream_json_turn.hpp"
#include "daemon/server/routes.hpp"
#include "daemon/startup.hpp"
#include "daemon/state/settings.hpp"

namespace wm::daemon {

namespace {

constexpr std::chrono::seconds kProviderRequestLimit{180};

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

HttpClient provider_client() {
  HttpClientConfig cfg;
  cfg.total_timeout = kProviderRequestLimit;
  return HttpClient(cfg);
}

}  // namespace

std::string anthropic_endpoint(const char* base_url) {
  if (base_url == nullptr || *base_url == '\0') return std::string(kAnthropicMessagesUrl);
  return without_trailing_slashes(base_url) + "/v1/messages";
}

std::string openai_endpoint(const char* base_url) {
  if (base_url == nullptr || *base_url == '\0') return std::string(kOpenAiChatUrl);
  return without_trailing_slashes(base_url) + "/chat/completions";
}

Task<Result<void>> start_daemon() {
  // Settings: the one settings lock of the process.
  const auto dir = settings_dir();
  auto settings = std::make_shared<SettingsLock>(load_settings(dir));

  // Seeding latch, closed until the start-up housekeeping has run.
  auto [seeding_tx, seeding_rx] = make_latch();

  // The session pool, and the claude-cli provider over it (kind 1: it heads
  // the cascade). The runner is chosen once: the stream-json runner starts a
  // CLI per turn, so its pool holds session records and warms no terminal.
  const Executor ex = co_await asio::this_coro::executor;
  auto seeding_sender = std::make_shared<SeedingLatchSender>(seeding_tx);
  const bool pty_runner = pty::use_pty_runner();
  pty::PtyPool pool(ex, settings, seeding_rx, seeding_sender,
                    pty_runner ? pty::PoolOptions{} : pty::session_record_pool());
  pty::ClaudeCliOptions cli;
  cli.use_pty = [pty_runner] { return pty_runner; };
  cli.pty.jobs = &job_status_store();
  cli.pty.staged = &staged_tool_call_store();
  cli.stream_json = pty::stream_json_turn_deps(job_status_store(), staged_tool_call_store());

  // Providers ordered by kind into the cascade.
  std::vector<ProviderPtr> providers;
  providers.push_back(std::make_shared<pty::ClaudeCliProvider>(
      std::make_shared<pty::PoolCliSessions>(pool), std::move(cli)));
  providers.push_back(std::make_shared<AnthropicApiProvider>(
      settings, provider_client(), anthropic_endpoint(std::getenv("ANTHROPIC_BASE_URL"))));
  providers.push_back(std::make_shared<OpenAiProvider>(
      settings, provider_client(), openai_endpoint(std::getenv("OPENAI_BASE_URL"))));
  providers.push_back(std::make_shared<OllamaProvider>(settings, provider_client()));

  AppState state;
  state.settings = settings;
  state.settings_dir = dir;
  state.providers = std::make_shared<const Cascade>(Cascade::ordered_by_kind(std::move(providers)));
  state.started_at = Clock::now();
  state.call_files = std::make_shared<CallRecordFiles>(dir);
  state.recent_calls = std::make_shared<RecentCalls>(state.call_files->load_recent());
  state.seeding_rx = seeding_rx;
  state.seeding_tx = seeding_sender;
  state.pty = pool;
  state.jobs = process_wide(job_status_store());
  state.idempotency = process_wide(idempotency_cache());
  state.staged_tool_calls = process_wide(staged_tool_call_store());

  // The bridge's configuration (the enabled or disabled line is logged now).
  std::shared_ptr<const BridgeConfig> bridge = bridge_config_from_env();

  // The start-up task runs once the port is ours: a second instance that is
  // refused there must never recycle the CLIs of the live one. The bridge
  // supervisor is started there too, so a refused instance never connects
  // to the job service under the live one's device token.
  server::ServeOptions serve;
  StartupOptions startup;
  startup.warm_up = [pool] { pty::spawn_warm_task(pool); };
  startup.start_idle_session_reaper = [ex, pool] {
    spawn(ex, pty::reap_idle_sessions(pool), "idle-session reaper");
  };
  startup.owned_pids = [pool] { return pty::owned_pids(pool); };
  serve.on_bound = [ex, state, bridge, startup] {
    spawn(ex, startup_task(state, startup), "start-up");
    if (bridge) {
      BridgeContext ctx;
      ctx.config = bridge;
      ctx.version = kDaemonVersion;
      ctx.run_job = [state, bridge](JobAssign job, JobRunPtr run) {
        return dispatch_job(state, bridge, std::move(job), std::move(run));
      };
      spawn(ex, run_bridge_supervisor(std::move(ctx)), "bridge supervisor");
    }
  };

  co_return co_await server::serve_http(std::move(state), std::move(serve));
}

}  // namespace wm::daemon
