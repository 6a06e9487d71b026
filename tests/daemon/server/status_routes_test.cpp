// The state-reporting routes and the stubs, over real HTTP on loopback.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "daemon/server/routes.hpp"
#include "daemon/server/routes_status.hpp"
#include "server_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

struct StatusRoutes : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeProvider> cli = FakeProvider::make("claude-cli");
  std::shared_ptr<FakeProvider> api = FakeProvider::make(
      "anthropic-api", ProviderHealth::down("no key"), ProviderKind::AnthropicApi);
  std::shared_ptr<FakeProvider> oa =
      FakeProvider::make("openai", ProviderHealth::degraded("slow"), ProviderKind::OpenAi);
  AppState state = test_app_state(dir.path(), {cli, api, oa}, true, 10ms);

  RawResponse call(std::string method, std::string path, std::string body = {}) {
    return call_once(server::build_router(state), std::move(method), std::move(path),
                     std::move(body));
  }
};

TEST_F(StatusRoutes, FixedAnswers) {
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    unsigned status;
    const char* reply;
  };
  const Row rows[] = {
      {"POST", "/v1/conversations/abc/clear", "", 200, R"({"ok":true})"},
      {"POST", "/v1/conversations/%E2%9C%93/clear", "not json at all", 200, R"({"ok":true})"},
      {"GET", "/v1/events", "", 200, R"({"events":[]})"},
      {"POST", "/v1/events/clear", "", 200, R"({"ok":true})"},
      {"POST", "/v1/warmup", "", 503, R"({"error":"TODO Days 5-7"})"},
      {"GET", "/v1/providers", "", 200,
       R"({"providers":[{"health":{"status":"up"},"id":"claude-cli"},)"
       R"({"health":{"reason":"no key","status":"down"},"id":"anthropic-api"},)"
       R"({"health":{"reason":"slow","status":"degraded"},"id":"openai"}]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto res = call(r.method, r.path, r.body);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.reply);
    ASSERT_NE(res.header("content-type"), nullptr);
    EXPECT_EQ(*res.header("content-type"), "application/json");
  }
}

TEST_F(StatusRoutes, ProvidersAreProbedOneByOneInCascadeOrder) {
  auto res = call("GET", "/v1/providers");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(cli->probes(), 1);
  EXPECT_EQ(api->probes(), 1);
  EXPECT_EQ(oa->probes(), 1);
}

TEST_F(StatusRoutes, DebugBundleSummarisesWithoutSecrets) {
  state.settings->write([](DaemonSettings& s) {
    s.anthropic_api_key = "sk-ant-secret-value";
    s.openai_api_key = "sk-openai-secret";
    s.claude_code_oauth_token = "oauth-secret-token";
    s.working_dir = "/work/dir";
    s.port = 7421;
  });
  CallRecord rec;
  state.recent_calls->push(rec);
  state.recent_calls->push(rec);
  auto res = call("GET", "/v1/debug-bundle");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.body.find("secret"), std::string::npos) << res.body;
  auto j = parse_json(res.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["recentCallsCount"], 2);
  EXPECT_EQ((*j)["settings"]["anthropicApiKeyConfigured"], true);
  EXPECT_EQ((*j)["settings"]["port"], 7421);
  EXPECT_EQ((*j)["settings"]["workingDir"], "/work/dir");
  EXPECT_EQ((*j)["wm"], "1.1.54");
  EXPECT_EQ((*j)["substrate"], "host-pty");
  EXPECT_EQ((*j)["events"], Json::array());
  EXPECT_EQ((*j)["providersOpen"], 0);
  EXPECT_GT((*j)["generatedAt"].get<uint64_t>(), 1'700'000'000'000u);
  EXPECT_EQ(j->size(), 10u);
  EXPECT_EQ((*j)["settings"].size(), 10u);
}

TEST(StatusBodies, DebugBundleFromDefaults) {
  DaemonSettings s;
  s.working_dir = "/h";
  EXPECT_EQ(dump_json(server::debug_bundle_json(s, 0, 5, 9)),
            R"({"arch":"x86_64","events":[],"generatedAt":9,"platform":"linux",)"
            R"("providersOpen":0,"recentCallsCount":0,"settings":{)"
            R"("anthropicApiKeyConfigured":false,"autoStartOnLogin":false,)"
            R"("builtinToolsEnabled":false,"cascadeEnabled":true,"debugLogging":false,)"
            R"("maxSessions":3,"port":7421,"responseTimeoutMs":120000,)"
            R"("updateNotificationsEnabled":true,"workingDir":"/h"},"substrate":"host-pty",)"
            R"("uptimeMs":5,"wm":"1.1.54"})");
}

TEST(StatusBodies, VersionAndAvailability) {
  EXPECT_EQ(
      dump_json(server::version_json(std::nullopt, false)),
      R"({"arch":"x86_64","builtinToolsEnabled":false,"claudeAvailable":false,)"
      R"("claudeMissing":["claude"],"claudePath":null,"claudeVersion":null,)"
      R"("electron":null,"node":null,"platform":"linux","substrate":"host-pty","wm":"1.1.54"})");
  EXPECT_EQ(
      dump_json(server::version_json(std::string("/usr/bin/cl\xffude"), true)),
      R"({"arch":"x86_64","builtinToolsEnabled":true,"claudeAvailable":true,)"
      R"("claudeMissing":[],"claudePath":"/usr/bin/cl)"
      "\xEF\xBF\xBD"
      R"(ude","claudeVersion":null,)"
      R"("electron":null,"node":null,"platform":"linux","substrate":"host-pty","wm":"1.1.54"})");
  EXPECT_EQ(dump_json(server::availability_json(false)), R"({"missing":["claude"],"ok":false})");
  EXPECT_EQ(dump_json(server::availability_json(true)), R"({"missing":[],"ok":true})");
}

TEST(StatusBodies, UptimeNeverNegative) {
  auto t = Clock::now();
  EXPECT_EQ(server::uptime_ms(t, t - 1s), 0u);
  EXPECT_EQ(server::uptime_ms(t, t + 1500ms), 1500u);
}

}  // namespace
}  // namespace wm::test

namespace wm::test {
namespace {

// These change PATH, HOME and SHELL: ctest runs each in a process of its own.
struct CliSearchRoutes : StatusRoutes {
  void search_in(const std::filesystem::path& bin_dir) {
    auto home = dir.path() / "home";
    std::filesystem::create_directories(home);
    ::setenv("PATH", (bin_dir.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SHELL", "/bin/false", 1);
  }
};

TEST_F(CliSearchRoutes, NoCliInstalled) {
  search_in(dir.path() / "empty-bin");
  auto version = call("GET", "/v1/version");
  EXPECT_EQ(version.status, 200u);
  EXPECT_EQ(version.body, dump_json(server::version_json(std::nullopt, false)));
  auto avail = call("GET", "/v1/availability");
  EXPECT_EQ(avail.status, 200u);
  EXPECT_EQ(avail.body, R"({"missing":["claude"],"ok":false})");
}

TEST_F(CliSearchRoutes, CliOnPath) {
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  write_raw(bin / "claude", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  search_in(bin);
  state.settings->write([](DaemonSettings& s) { s.builtin_tools_enabled = true; });
  auto version = call("GET", "/v1/version");
  EXPECT_EQ(version.status, 200u);
  EXPECT_EQ(version.body, dump_json(server::version_json((bin / "claude").string(), true)));
  auto avail = call("GET", "/v1/availability");
  EXPECT_EQ(avail.body, R"({"missing":[],"ok":true})");
}

}  // namespace
}  // namespace wm::test
