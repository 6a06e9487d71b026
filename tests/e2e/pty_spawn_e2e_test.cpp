// The PTY session spawn against the real claude CLI in a fresh home: the
// folder-trust dialog and the bypass-mode warning (both with "No, exit"
// selected first) are answered, and a CLI that refuses to start fails the
// spawn at once with what it printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "daemon/pty/sessions/spawn.hpp"
#include "daemon/state/bound_port.hpp"
#include "daemon/state/pid_registry.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"

namespace wm::pty {
namespace {

using namespace std::chrono_literals;
using test::CliEnv;
using test::MockMessagesApi;

// The spawn's own wait for a ready CLI: a spawn that waited on a dialog, or
// on a CLI that had gone, would end no sooner. A cold start on two busy
// cores takes a good part of it.
const auto kReadyLimit = SpawnLimits{}.ready.ready;

class PtySpawnRealCli : public ::testing::Test {
 protected:
  Result<std::shared_ptr<PtySession>> spawn(const CliEnv& env,
                                            std::vector<std::string> environment) {
    store_bound_port(7421);
    DaemonSettings s;
    s.working_dir = env.work().string();
    auto [tx, rx] = make_latch();
    tx.open();
    SpawnOptions o;
    o.find_bin = [](unsigned) -> Task<std::optional<fs::path>> {
      co_return *test::claude_cli_bin_dir() / "claude";
    };
    o.environment = std::move(environment);
    o.settings_dir = env.settings_dir();
    o.mcp_dir = env.settings_dir() / "mcp-state";
    o.registry = registry_ = std::make_shared<PidRegistry>(env.settings_dir(), "run-e2e");
    return rt_.block_on(spawn_pty_session(std::make_shared<SettingsLock>(s), rx, std::move(o)));
  }

  Runtime rt_{2};
  MockMessagesApi api_;
  std::shared_ptr<PidRegistry> registry_;
};

TEST_F(PtySpawnRealCli, StartUpDialogsAnsweredUntilReady) {
  CliEnv env({.base_url = api_.base_url(), .seed_trust = false, .seed_bypass_accepted = false});
  if (!env.ready()) return;
  auto t0 = Clock::now();
  auto r = spawn(env, env.env());
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(Clock::now() - t0, kReadyLimit);
  std::optional<std::string> model;
  rt_.block_on([&]() -> Task<void> {
    auto g = co_await (*r)->pty.lock();
    model = (*g)->model;
  }());
  EXPECT_EQ(model, "sonnet");  // "Sonnet 5.5 · Claude API": logged in by token
  r = Result<std::shared_ptr<PtySession>>{};
  auto deadline = Clock::now() + 10s;
  while (!registry_->read().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(registry_->read().empty());
}

TEST_F(PtySpawnRealCli, RefusedBypassModeFailsFastWithItsText) {
  if (::geteuid() != 0) GTEST_SKIP() << "the CLI refuses bypass mode only to root";
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  auto environment = env.env();
  std::erase_if(environment, [](const std::string& e) { return e.rfind("IS_SANDBOX=", 0) == 0; });
  auto t0 = Clock::now();
  auto r = spawn(env, environment);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("claude exited before it was ready: ", 0), 0u) << r.error();
  EXPECT_LT(Clock::now() - t0, kReadyLimit);
  auto deadline = Clock::now() + 10s;
  while (!registry_->read().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(registry_->read().empty());
}

}  // namespace
}  // namespace wm::pty
