// GET and PATCH /v1/settings over real HTTP: masking, the patch rules, the
// file written, and a write that fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json.hpp"
#include "daemon/server/routes.hpp"
#include "daemon/server/routes_settings.hpp"
#include "server_fixture.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

TEST(MaskSecret, TailOfAtMostFourBytesOnCharacterBoundaries) {
  struct Row {
    std::string value;
    std::string shown;
  };
  const Row rows[] = {
      {"", ""},
      {"abc", kBullets + "abc"},
      {"abcd", kBullets + "abcd"},
      {"sk-ant-12345678", kBullets + "5678"},
      // The cut four bytes from the end lands inside the 3-byte euro sign.
      {"xxx\u20ac12", kBullets + "12"},
      {"xxxxé12", kBullets + "é12"},
      {"xxxx\u20ac1", kBullets + "\u20ac1"},  // euro sign is 3 bytes: exactly 4
      {"\u20ac", kBullets + "\u20ac"},
  };
  for (const auto& r : rows) EXPECT_EQ(server::mask_secret(r.value), r.shown) << r.value;
}

TEST(SettingsPatch, AppliesOnlyAcceptedValues) {
  struct Row {
    const char* body;
    std::function<bool(const DaemonSettings&)> holds;
    bool token_changed;
  };
  DaemonSettings base;
  base.claude_code_oauth_token = "tok-old";
  const Row rows[] = {
      {R"({"maxSessions":-1})", [](auto& s) { return s.max_sessions == 3; }, false},
      {R"({"maxSessions":2.5})", [](auto& s) { return s.max_sessions == 3; }, false},
      {R"({"maxSessions":"4"})", [](auto& s) { return s.max_sessions == 3; }, false},
      {R"({"maxSessions":4294967297})", [](auto& s) { return s.max_sessions == 1; }, false},
      {R"({"debugLogging":1})", [](auto& s) { return !s.debug_logging; }, false},
      {R"({"debugLogging":true,"cascadeEnabled":false})",
       [](auto& s) { return s.debug_logging && !s.cascade_enabled; }, false},
      {R"({"port":9,"openaiApiKey":"sk-x","ollamaBaseUrl":"http://x"})",
       [](auto& s) {
         return s.port == 7421 && s.openai_api_key.empty() &&
                s.ollama_base_url == kDefaultOllamaBaseUrl;
       },
       false},
      {R"({"workingDir":""})", [](auto& s) { return s.working_dir.empty(); }, false},
      {R"({"responseTimeoutMs":18446744073709551615})",
       [](auto& s) { return s.response_timeout_ms == UINT64_MAX; }, false},
      {R"({"claudeCodeOauthToken":null})",
       [](auto& s) { return s.claude_code_oauth_token == "tok-old"; }, false},
      {R"({"claudeCodeOauthToken":"tok-old"})",
       [](auto& s) { return s.claude_code_oauth_token == "tok-old"; }, false},
      {R"({"claudeCodeOauthToken":""})",
       [](auto& s) { return !s.claude_code_oauth_token.has_value(); }, true},
      {R"({"claudeCodeOauthToken":"tok-new"})",
       [](auto& s) { return s.claude_code_oauth_token == "tok-new"; }, true},
      {R"([1,2])", [&](auto& s) { return s == base; }, false},
  };
  for (const auto& r : rows) {
    auto body = parse_json(r.body);
    ASSERT_TRUE(body.has_value()) << r.body;
    auto p = server::apply_settings_patch(base, *body);
    EXPECT_TRUE(r.holds(p.updated)) << r.body;
    EXPECT_EQ(p.token_changed, r.token_changed) << r.body;
  }
  DaemonSettings none;
  auto p = server::apply_settings_patch(none, Json{{"claudeCodeOauthToken", ""}});
  EXPECT_FALSE(p.token_changed);  // empty while none is set: no change
}

struct SettingsRoutes : ::testing::Test {
  TempDir dir;
  AppState state = test_app_state(dir.path() / "settings", {}, true, 10ms);

  RawResponse call(std::string method, std::string body = {}) {
    return call_once(server::build_router(state), std::move(method), "/v1/settings",
                     std::move(body));
  }
};

TEST_F(SettingsRoutes, GetMasksAndLeavesOutTheOpenAiKeyAndOllamaUrl) {
  state.settings->write([](DaemonSettings& s) {
    s.working_dir = "/w";
    s.anthropic_api_key = "sk-ant-SECRET1234";
    s.openai_api_key = "sk-openai-SECRET";
    s.claude_code_oauth_token = "oauth-SECRET-9876";
  });
  auto res = call("GET");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.body.find("SECRET"), std::string::npos);
  EXPECT_EQ(res.body, R"({"anthropicApiKey":")" + kBullets +
                          R"(1234","autoRecoveryEnabled":true,"autoStartOnLogin":false,)"
                          R"("builtinToolsEnabled":false,"cascadeEnabled":true,)"
                          R"("claudeCodeOauthToken":")" +
                          kBullets +
                          R"(9876","debugLogging":false,"humanPaceJitter":null,)"
                          R"("maxSessions":3,"perAccountRateLimit":null,"port":7421,)"
                          R"("responseTimeoutMs":120000,"streamPollIntervalMs":100,)"
                          R"("telemetryEnabled":false,"updateNotificationsEnabled":true,)"
                          R"("workingDir":"/w"})");
}

TEST_F(SettingsRoutes, GetWithDefaults) {
  auto res = call("GET");
  auto j = parse_json(res.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["anthropicApiKey"], "");
  EXPECT_TRUE((*j)["claudeCodeOauthToken"].is_null());
  EXPECT_FALSE(j->contains("openaiApiKey"));
  EXPECT_FALSE(j->contains("ollamaBaseUrl"));
}

TEST_F(SettingsRoutes, PatchSavesTheFileAndRepliesWithEverySecretMasked) {
  state.settings->write([](DaemonSettings& s) { s.openai_api_key = "sk-openai-SECRET"; });
  auto res =
      call("PATCH", R"({"anthropicApiKey":"sk-ant-SECRET1234","claudeCodeOauthToken":"tok-SECRET",)"
                    R"("maxSessions":7})");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.body.find("SECRET"), std::string::npos) << res.body;
  auto j = parse_json(res.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->size(), 18u);
  EXPECT_EQ((*j)["anthropicApiKey"], kBullets + "1234");
  EXPECT_EQ((*j)["openaiApiKey"], kBullets + "CRET");
  EXPECT_EQ((*j)["claudeCodeOauthToken"], kBullets + "CRET");
  EXPECT_EQ((*j)["maxSessions"], 7);
  EXPECT_EQ((*j)["ollamaBaseUrl"], kDefaultOllamaBaseUrl);

  // In memory and on disk, in clear, 0600.
  EXPECT_EQ(state.settings->snapshot().anthropic_api_key, "sk-ant-SECRET1234");
  auto file = state.settings_dir / "settings.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = load_settings(state.settings_dir);
  EXPECT_EQ(loaded, state.settings->snapshot());
}

TEST_F(SettingsRoutes, NonObjectBodyChangesNothingButStillSaves) {
  auto res = call("PATCH", "[1]");
  EXPECT_EQ(res.status, 200u);
  EXPECT_TRUE(std::filesystem::exists(state.settings_dir / "settings.json"));
  EXPECT_EQ(state.settings->snapshot(), DaemonSettings{});
}

TEST_F(SettingsRoutes, FailedWriteAnswers500AndChangesNothing) {
  // A regular file where the folder should be: not even root can write there.
  std::ofstream(dir.path() / "blocker") << "x";
  state.settings_dir = dir.path() / "blocker" / "settings";
  auto before = state.settings->snapshot();
  auto res = call("PATCH", R"({"maxSessions":9,"anthropicApiKey":"sk-ant-SECRET1234"})");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body.find("SECRET"), std::string::npos) << res.body;
  auto j = parse_json(res.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE((*j)["error"].is_string());
  EXPECT_EQ(state.settings->snapshot(), before);
}

}  // namespace
}  // namespace wm::test

namespace wm::test {
namespace {

// Changes HOME: ctest runs every test in a process of its own.
TEST_F(SettingsRoutes, TokenChangeReseedsTheCredentialsFile) {
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  auto creds = home / ".claude" / ".credentials.json";

  auto res = call("PATCH", R"({"claudeCodeOauthToken":"tok-first"})");
  ASSERT_EQ(res.status, 200u);
  ASSERT_TRUE(std::filesystem::exists(creds));
  EXPECT_NE(read_raw(creds).find("tok-first"), std::string::npos);

  // The same token again is no change: the file is left as it is.
  std::filesystem::remove(creds);
  res = call("PATCH", R"({"claudeCodeOauthToken":"tok-first"})");
  ASSERT_EQ(res.status, 200u);
  EXPECT_FALSE(std::filesystem::exists(creds));

  // A failed save reseeds nothing.
  std::ofstream(dir.path() / "blocker") << "x";
  state.settings_dir = dir.path() / "blocker" / "settings";
  res = call("PATCH", R"({"claudeCodeOauthToken":"tok-second"})");
  EXPECT_EQ(res.status, 500u);
  EXPECT_FALSE(std::filesystem::exists(creds));
}

}  // namespace
}  // namespace wm::test
