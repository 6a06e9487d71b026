// /v1/health and the session routes over real HTTP, on a pool whose spawns
// make session records without a CLI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "base/json.hpp"
#include "daemon/pty/sessions/pool.hpp"
#include "daemon/pty/turn/prompt.hpp"
#include "daemon/server/routes.hpp"
#include "daemon/server/routes_sessions.hpp"
#include "daemon/state/bound_port.hpp"
#include "server_fixture.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

struct SessionRoutes : ::testing::Test {
  Runtime pool_rt{2};  // outlives the pool in `state`
  TempDir dir;
  AppState state = test_app_state(dir.path(), {}, true, 10ms);
  std::atomic<int> spawned{0};
  std::optional<std::string> fail;

  void make_pool() {
    pty::PoolOptions o;
    o.spawner = [this](const pty::PtyPool&,
                       std::function<void(const std::shared_ptr<pty::PtySession>&, uint32_t)>)
        -> Task<Result<std::shared_ptr<pty::PtySession>>> { return spawn_record(this); };
    o.alive = [](pty::PtySession&) { return true; };
    state.pty.emplace(pool_rt.executor(), state.settings, state.seeding_rx, state.seeding_tx,
                      std::move(o));
  }
  static Task<Result<std::shared_ptr<pty::PtySession>>> spawn_record(SessionRoutes* self) {
    int n = ++self->spawned;
    if (self->fail) co_return unexpected(*self->fail);
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", n);
    co_return std::make_shared<pty::PtySession>(id, "/w", "/t", "/c", false);
  }

  RawResponse call(uint16_t port, std::string method, std::string path) {
    RawRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    auto res = raw_http(port, req);
    EXPECT_TRUE(res.has_value());
    return res ? *res : RawResponse{};
  }
};

TEST_F(SessionRoutes, PoolRoutesAsOneTable) {
  make_pool();
  ServerRunner live(server::build_router(state));
  const uint16_t port = live.port();

  struct Row {
    const char* method;
    std::string path;
    unsigned status;
    std::string body;  // exact, or empty: checked below
  };
  const Row rows[] = {
      {"GET", "/v1/sessions", 200, R"({"pool":{"active":0,"idle":0,"spawning":0},"sessions":[]})"},
      {"DELETE", "/v1/sessions/never", 404, R"({"ok":false,"session_id":"never"})"},
      {"POST", "/v1/sessions/k1/clear-prompt", 200,
       R"({"cleared":{"attachments":0,"prompt":false,"staged":0},)"
       R"("note":"no active session for this id","ok":true,"session_id":"k1"})"},
      {"POST", "/v1/sessions/k1/reset", 200, ""},
      // A bound session without a terminal (the stream-json runner's): no
      // prompt to clear, nothing typed.
      {"POST", "/v1/sessions/k1/clear-prompt", 200,
       R"({"cleared":{"attachments":0,"prompt":false,"staged":0},"ok":true,"session_id":"k1"})"},
      {"DELETE", "/v1/sessions/k1", 200, R"({"ok":true,"session_id":"k1"})"},
      {"DELETE", "/v1/sessions/k1", 404, R"({"ok":false,"session_id":"k1"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto res = call(port, r.method, r.path);
    EXPECT_EQ(res.status, r.status) << res.body;
    if (!r.body.empty()) {
      EXPECT_EQ(res.body, r.body);
    } else {
      auto j = parse_json(res.body);
      ASSERT_TRUE(j.has_value());
      EXPECT_EQ((*j)["ok"], true);
      EXPECT_EQ((*j)["session_id"], "k1");
      EXPECT_TRUE((*j)["latency_ms"].is_number_unsigned());
    }
  }
}

TEST_F(SessionRoutes, ResetWhoseSpawnFailsLeavesTheKeyUnbound) {
  make_pool();
  ServerRunner live(server::build_router(state));
  fail = "seeding latch not open";
  auto res = call(live.port(), "POST", "/v1/sessions/k2/reset");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, R"({"error":"seeding latch not open","session_id":"k2"})");
  auto c = pty::pool_counters(*state.pty);
  EXPECT_EQ(c.keyed, 0u);
  EXPECT_EQ(c.in_flight, 0u);
}

TEST_F(SessionRoutes, HealthReportsTheBoundPortAndCounters) {
  make_pool();
  ServerRunner live(server::build_router(state));
  auto res = call(live.port(), "GET", "/v1/health");
  ASSERT_EQ(res.status, 200u);
  auto j = parse_json(res.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["status"], "healthy");
  EXPECT_EQ((*j)["sessions"], 0);
  EXPECT_EQ((*j)["idle"], 0);
  EXPECT_EQ((*j)["in_flight_spawns"], 0);
  EXPECT_EQ((*j)["port"], server::daemon_port());
  EXPECT_TRUE((*j)["uptime"].is_number_unsigned());
  EXPECT_EQ(j->size(), 6u);
}

// Changes HOME: ctest runs every test in a process of its own.
TEST_F(SessionRoutes, TokenChangeReplacesTheIdleSessions) {
  ::setenv("HOME", dir.path().c_str(), 1);
  make_pool();
  pty::spawn_warm_task(*state.pty);
  ASSERT_TRUE(eventually([&] { return pty::pool_counters(*state.pty).idle == 2; }));
  ServerRunner live(server::build_router(state));
  RawRequest req{"PATCH",
                 "/v1/settings",
                 {{"content-type", "application/json"}},
                 R"({"claudeCodeOauthToken":"tok-new"})"};
  auto res = raw_http(live.port(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_TRUE(eventually([&] { return spawned == 4 && pty::pool_counters(*state.pty).idle == 2; }));
  // The same token again: no drain.
  res = raw_http(live.port(), req);
  ASSERT_TRUE(res);
  EXPECT_FALSE(eventually([&] { return spawned > 4; }, 300ms));
}

TEST(ClearPromptAttachments, OnlyOurOwnRegularFilesNamedOnTheScreen) {
  TempDir dir;
  const std::string on_screen = "bw-attachment-0b5e1c3a-6f4e-4c1e-9d2a-7a1b2c3d4e5f.png";
  const std::string off_screen = "bw-attachment-1b5e1c3a-6f4e-4c1e-9d2a-7a1b2c3d4e5f.png";
  const std::string link = "bw-attachment-2b5e1c3a-6f4e-4c1e-9d2a-7a1b2c3d4e5f.png";
  const std::string foreign = "notes.txt";
  ASSERT_TRUE(is_attachment_file_name(on_screen));
  write_raw(dir.path() / on_screen, "x");
  write_raw(dir.path() / off_screen, "x");
  write_raw(dir.path() / foreign, "x");
  write_raw(dir.path() / "target", "keep");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / link);
  std::string screen = "> look at " + on_screen + " and " + link + " and " + foreign;

  EXPECT_EQ(server::delete_attachments_named_on_screen(dir.path(), screen), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / on_screen));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / off_screen));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / foreign));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / link));
  EXPECT_EQ(read_raw(dir.path() / "target"), "keep");
  EXPECT_EQ(server::delete_attachments_named_on_screen(dir.path() / "missing", screen), 0u);
}

}  // namespace
}  // namespace wm::test
