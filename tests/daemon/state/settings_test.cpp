#include "daemon/state/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace wm {
namespace {

using test::TempDir;

using test::mode_of;
using test::read_raw;
using test::write_raw;

// Runs `fn` in a forked child (for tests that change the environment);
// the child's exit code is `fn`'s result.
int run_in_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

DaemonSettings fixed_defaults() {
  return default_settings_for_home(fs::path("/home/ada"));
}

TEST(SettingsFolder, RuleOverItsInputs) {
  const std::optional<fs::path> home = fs::path("/home/ada");
  struct Case {
    const char* name;
    const char* env;
    std::optional<fs::path> home;
    fs::path want;
  };
  const Case cases[] = {
      {"env wins", "/srv/bw", home, "/srv/bw"},
      {"empty env is the working folder", "", home, ""},
      {"non-UTF-8 env counts as unset", "/srv/\xff", home, "/home/ada/.brackwater"},
      {"unset env uses home", nullptr, home, "/home/ada/.brackwater"},
      {"no home: relative folder", nullptr, std::nullopt, ".brackwater"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_dir_from(c.env, c.home), c.want) << c.name;
  }
}

TEST(SettingsFolder, EmptyEnvReadsAndWritesTheWorkingFolder) {
  TempDir tmp;
  int rc = run_in_child([&] {
    if (::chdir(tmp.path().c_str()) != 0) return 10;
    ::setenv("BW_SETTINGS_DIR", "", 1);
    fs::path dir = settings_dir();
    if (!dir.empty()) return 11;
    DaemonSettings s = fixed_defaults();
    s.max_sessions = 9;
    if (!write_settings(dir, s)) return 12;
    return load_settings(dir, fixed_defaults()).max_sessions == 9 ? 0 : 13;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(tmp / "settings.json"));
}

TEST(HomeFolder, EmptyHomeFallsBackToTheUserDatabase) {
  int rc = run_in_child([] {
    ::setenv("HOME", "", 1);
    struct passwd* pw = ::getpwuid(::getuid());
    auto home = resolve_home_folder();
    if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') return home ? 20 : 0;
    return home && *home == fs::path(pw->pw_dir) ? 0 : 21;
  });
  EXPECT_EQ(rc, 0);
}

TEST(HomeFolder, SetHomeIsTakenAsIs) {
  int rc = run_in_child([] {
    ::setenv("HOME", "/nowhere/\xfe", 1);
    auto home = resolve_home_folder();
    if (!home || *home != fs::path("/nowhere/\xfe")) return 30;
    // The default working folder is its lossy text.
    return default_settings().working_dir == "/nowhere/\xEF\xBF\xBD" ? 0 : 31;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SettingsDefaults, WorkingDirFromHome) {
  EXPECT_EQ(default_settings_for_home(fs::path("/home/ada")).working_dir, "/home/ada");
  EXPECT_EQ(default_settings_for_home(std::nullopt).working_dir, ".");
  DaemonSettings d = fixed_defaults();
  EXPECT_EQ(d.port, 7421);
  EXPECT_EQ(d.response_timeout_ms, 120000u);
  EXPECT_EQ(d.max_sessions, 3u);
  EXPECT_EQ(d.stream_poll_interval_ms, 100u);
  EXPECT_TRUE(d.auto_recovery_enabled);
  EXPECT_TRUE(d.cascade_enabled);
  EXPECT_TRUE(d.update_notifications_enabled);
  EXPECT_FALSE(d.claude_code_oauth_token.has_value());
}

struct LoadCase {
  const char* name;
  std::string text;
  // Changes expected on top of the defaults; null when the whole file must
  // be rejected (defaults).
  std::function<void(DaemonSettings&)> expect;
};

std::vector<LoadCase> load_cases() {
  return {
      {"empty object", "{}", [](DaemonSettings&) {}},
      {"one key, unknown key skipped", R"({"maxSessions":5,"somethingElse":[1,2,{"x":null}]})",
       [](DaemonSettings& s) { s.max_sessions = 5; }},
      {"every key", R"({
        "port": 0, "responseTimeoutMs": 18446744073709551615, "workingDir": "",
        "autoRecoveryEnabled": false, "humanPaceJitter": {"max": 2, "min": 1, "extra": "x"},
        "perAccountRateLimit": {"rps": 4, "concurrency": 4294967295},
        "telemetryEnabled": true, "maxSessions": 4294967295, "anthropicApiKey": "sk-a",
        "openaiApiKey": "sk-o", "ollamaBaseUrl": "http://box:1", "debugLogging": true,
        "streamPollIntervalMs": 0, "cascadeEnabled": false, "builtinToolsEnabled": true,
        "autoStartOnLogin": true, "updateNotificationsEnabled": false,
        "claudeCodeOauthToken": "tok\u00e9"})",
       [](DaemonSettings& s) {
         s.port = 0;
         s.response_timeout_ms = 18446744073709551615ull;
         s.working_dir = "";
         s.auto_recovery_enabled = false;
         s.human_pace_jitter = HumanPaceJitter{1, 2};
         s.per_account_rate_limit = RateLimit{4, 4294967295u};
         s.telemetry_enabled = true;
         s.max_sessions = 4294967295u;
         s.anthropic_api_key = "sk-a";
         s.openai_api_key = "sk-o";
         s.ollama_base_url = "http://box:1";
         s.debug_logging = true;
         s.stream_poll_interval_ms = 0;
         s.cascade_enabled = false;
         s.builtin_tools_enabled = true;
         s.auto_start_on_login = true;
         s.update_notifications_enabled = false;
         s.claude_code_oauth_token = "tok\xC3\xA9";
       }},
      {"null token means none", R"({"claudeCodeOauthToken":null,"humanPaceJitter":null})",
       [](DaemonSettings&) {}},
      {"empty token is a token", R"({"claudeCodeOauthToken":""})",
       [](DaemonSettings& s) { s.claude_code_oauth_token = ""; }},
      {"white space around the object", " \n\t{\"maxSessions\":1}\n ",
       [](DaemonSettings& s) { s.max_sessions = 1; }},
      {"port above 16 bits", R"({"maxSessions":5,"port":70000})", nullptr},
      {"negative port", R"({"port":-1})", nullptr},
      {"port as a float", R"({"port":7421.0})", nullptr},
      {"exponent form", R"({"responseTimeoutMs":1e3})", nullptr},
      {"32-bit key one past its range", R"({"maxSessions":4294967296})", nullptr},
      {"64-bit key past its range", R"({"responseTimeoutMs":18446744073709551616})", nullptr},
      {"boolean as a string", R"({"telemetryEnabled":"true"})", nullptr},
      {"boolean as a number", R"({"debugLogging":1})", nullptr},
      {"null where no null is allowed", R"({"workingDir":null})", nullptr},
      {"jitter missing max", R"({"humanPaceJitter":{"min":1}})", nullptr},
      {"jitter member negative", R"({"humanPaceJitter":{"min":-1,"max":2}})", nullptr},
      {"rate limit not an object", R"({"perAccountRateLimit":[1,2]})", nullptr},
      {"duplicate key", R"({"maxSessions":4,"maxSessions":4})", nullptr},
      {"duplicate nested key", R"({"humanPaceJitter":{"min":1,"max":2,"min":1}})", nullptr},
      {"duplicate unknown key", R"({"other":1,"other":2})", nullptr},
      {"text after the object", R"({"maxSessions":4} x)", nullptr},
      {"two objects", R"({}{})", nullptr},
      {"not an object", R"([{"maxSessions":4}])", nullptr},
      {"empty file", "", nullptr},
      {"invalid UTF-8 in a string", "{\"workingDir\":\"/home/\xff\"}", nullptr},
      {"invalid UTF-8 in an unknown key", "{\"x\xc3\":1}", nullptr},
  };
}

TEST(LoadSettings, FileTable) {
  const DaemonSettings defaults = fixed_defaults();
  for (const auto& c : load_cases()) {
    TempDir tmp;
    write_raw(tmp / "settings.json", c.text);
    DaemonSettings want = defaults;
    if (c.expect) c.expect(want);
    EXPECT_EQ(load_settings(tmp.path(), defaults), want) << c.name;
    EXPECT_EQ(parse_settings(c.text, defaults).has_value(), c.expect != nullptr) << c.name;
  }
}

TEST(LoadSettings, MissingOrUnreadableFileGivesDefaults) {
  const DaemonSettings defaults = fixed_defaults();
  TempDir tmp;
  EXPECT_EQ(load_settings(tmp / "absent", defaults), defaults);
  EXPECT_EQ(load_settings(tmp.path(), defaults), defaults);
  fs::create_directory(tmp / "settings.json");
  EXPECT_EQ(load_settings(tmp.path(), defaults), defaults);
  // Loading never writes.
  EXPECT_FALSE(fs::exists(tmp / "absent"));
}

TEST(LoadSettings, UnusableFileIsReportedWithoutItsSecrets) {
  // A file cut off or broken inside a key: the reader quotes the text it
  // stopped in, which must not reach the log.
  const std::string secret = "sk-ant-api03-SECRETVALUE";
  const std::string cases[] = {
      "{\"maxSessions\":2,\"anthropicApiKey\":\"" + secret,
      "{\"anthropicApiKey\":\"" + secret + "\n\"}",
      "{\"claudeCodeOauthToken\":\"" + secret + "\\q\"}",
      "{\"openaiApiKey\":" + secret + "}",
  };
  for (const auto& text : cases) {
    TempDir tmp;
    write_raw(tmp / "settings.json", text);
    ::testing::internal::CaptureStdout();
    DaemonSettings got = load_settings(tmp.path(), fixed_defaults());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, fixed_defaults()) << text;
    EXPECT_NE(out.find("WARN"), std::string::npos) << text;
    EXPECT_NE(out.find("settings.json"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  }
}

TEST(SerializeSettings, GoldenDefaults) {
  EXPECT_EQ(serialize_settings(fixed_defaults()),
            "{\n"
            "  \"port\": 7421,\n"
            "  \"responseTimeoutMs\": 120000,\n"
            "  \"workingDir\": \"/home/ada\",\n"
            "  \"autoRecoveryEnabled\": true,\n"
            "  \"humanPaceJitter\": null,\n"
            "  \"perAccountRateLimit\": null,\n"
            "  \"telemetryEnabled\": false,\n"
            "  \"maxSessions\": 3,\n"
            "  \"anthropicApiKey\": \"\",\n"
            "  \"openaiApiKey\": \"\",\n"
            "  \"ollamaBaseUrl\": \"http://localhost:11434\",\n"
            "  \"debugLogging\": false,\n"
            "  \"streamPollIntervalMs\": 100,\n"
            "  \"cascadeEnabled\": true,\n"
            "  \"builtinToolsEnabled\": false,\n"
            "  \"autoStartOnLogin\": false,\n"
            "  \"updateNotificationsEnabled\": true,\n"
            "  \"claudeCodeOauthToken\": null\n"
            "}");
}

DaemonSettings full_settings() {
  DaemonSettings s = fixed_defaults();
  s.port = 8080;
  s.working_dir = "C:\\work \"q\"\n\x01";
  s.human_pace_jitter = HumanPaceJitter{10, 250};
  s.per_account_rate_limit = RateLimit{3, 2};
  s.anthropic_api_key = "sk-ant-\xE2\x80\xA2";
  s.claude_code_oauth_token = "oat-1";
  return s;
}

TEST(SerializeSettings, GoldenNestedRecordsAndEscapes) {
  std::string text = serialize_settings(full_settings());
  EXPECT_NE(text.find("  \"port\": 8080,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"workingDir\": \"C:\\\\work \\\"q\\\"\\n\\u0001\",\n"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find("  \"humanPaceJitter\": {\n    \"min\": 10,\n    \"max\": 250\n  },\n"
                "  \"perAccountRateLimit\": {\n    \"rps\": 3,\n    \"concurrency\": 2\n  },\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"anthropicApiKey\": \"sk-ant-\xE2\x80\xA2\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"claudeCodeOauthToken\": \"oat-1\"\n}")) << text;
}

TEST(WriteSettings, RoundTripWithPrivateModes) {
  TempDir tmp;
  fs::path dir = tmp / "a" / "b";
  for (const DaemonSettings& s : {fixed_defaults(), full_settings()}) {
    ASSERT_TRUE(write_settings(dir, s));
    EXPECT_EQ(load_settings(dir, DaemonSettings{}), s);
    EXPECT_EQ(read_raw(dir / "settings.json"), serialize_settings(s));
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  }
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
}

TEST(WriteSettings, ExistingLooseModeBecomesPrivate) {
  TempDir tmp;
  write_raw(tmp / "settings.json", "{}");
  ::chmod((tmp / "settings.json").c_str(), 0644);
  ASSERT_TRUE(write_settings(tmp.path(), fixed_defaults()));
  EXPECT_EQ(mode_of(tmp / "settings.json"), 0600u);
}

TEST(WriteSettings, UnusableFileIsKeptAsideBeforeTheFirstWrite) {
  const std::string broken = "{\"anthropicApiKey\":\"sk-keep\",\"maxSessions\":-1}";
  TempDir tmp;
  write_raw(tmp / "settings.json", broken);
  ASSERT_TRUE(write_settings(tmp.path(), fixed_defaults()));
  EXPECT_EQ(read_raw(tmp / "settings.json.bad"), broken);
  EXPECT_EQ(mode_of(tmp / "settings.json.bad"), 0600u);
  EXPECT_EQ(load_settings(tmp.path(), DaemonSettings{}), fixed_defaults());

  // The file is good now: the next write leaves the kept copy alone.
  DaemonSettings next = fixed_defaults();
  next.max_sessions = 7;
  ASSERT_TRUE(write_settings(tmp.path(), next));
  EXPECT_EQ(read_raw(tmp / "settings.json.bad"), broken);
  EXPECT_EQ(load_settings(tmp.path(), DaemonSettings{}).max_sessions, 7u);
}

TEST(WriteSettings, GoodFileIsReplacedWithoutCopy) {
  TempDir tmp;
  write_raw(tmp / "settings.json", "{\"maxSessions\":2}");
  ASSERT_TRUE(write_settings(tmp.path(), fixed_defaults()));
  EXPECT_FALSE(fs::exists(tmp / "settings.json.bad"));
}

TEST(WriteSettings, FolderThatCannotBeCreatedIsAnError) {
  TempDir tmp;
  write_raw(tmp / "file", "x");
  EXPECT_FALSE(write_settings(tmp / "file" / "sub", fixed_defaults()));
}

TEST(WriteSettings, ConcurrentWritersNeverExposeAPartialFile) {
  TempDir tmp;
  ASSERT_TRUE(write_settings(tmp.path(), fixed_defaults()));
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = files::read_file(tmp / "settings.json");
      if (!text || !parse_settings(*text, DaemonSettings{})) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed_writes{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        DaemonSettings s = full_settings();
        s.max_sessions = static_cast<uint32_t>(t * 100 + i);
        s.working_dir = std::string(static_cast<std::size_t>(200 * (t + 1)), 'w');
        if (!write_settings(tmp.path(), s)) ++failed_writes;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  auto last = load_settings(tmp.path(), DaemonSettings{});
  EXPECT_EQ(last.max_sessions % 100, 49u);
  EXPECT_EQ(last.working_dir.size(), 200u * (last.max_sessions / 100 + 1));
}

TEST(SettingsJson, EveryMemberInClearWithSortedKeys) {
  DaemonSettings s = full_settings();
  s.working_dir = "/w";
  EXPECT_EQ(
      dump_json(settings_to_json(s)),
      "{\"anthropicApiKey\":\"sk-ant-\xE2\x80\xA2\",\"autoRecoveryEnabled\":true,"
      "\"autoStartOnLogin\":false,\"builtinToolsEnabled\":false,\"cascadeEnabled\":true,"
      "\"claudeCodeOauthToken\":\"oat-1\",\"debugLogging\":false,"
      "\"humanPaceJitter\":{\"max\":250,\"min\":10},\"maxSessions\":3,"
      "\"ollamaBaseUrl\":\"http://localhost:11434\",\"openaiApiKey\":\"\","
      "\"perAccountRateLimit\":{\"concurrency\":2,\"rps\":3},\"port\":8080,"
      "\"responseTimeoutMs\":120000,\"streamPollIntervalMs\":100,"
      "\"telemetryEnabled\":false,\"updateNotificationsEnabled\":true,\"workingDir\":\"/w\"}");
  EXPECT_TRUE(settings_to_json(fixed_defaults())["claudeCodeOauthToken"].is_null());
  EXPECT_TRUE(settings_to_json(fixed_defaults())["humanPaceJitter"].is_null());
}

}  // namespace
}  // namespace wm
