#pragma once
// The daemon's user-editable settings, the folder that holds them and the
// other state files, and the reader and writer of settings.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace wm {

namespace fs = std::filesystem;

struct HumanPaceJitter {
  uint32_t min = 0;
  uint32_t max = 0;
  bool operator==(const HumanPaceJitter&) const = default;
};

struct RateLimit {
  uint32_t rps = 0;
  uint32_t concurrency = 0;
  bool operator==(const RateLimit&) const = default;
};

inline constexpr std::string_view kDefaultOllamaBaseUrl = "http://localhost:11434";

// Members in file order; the JSON keys are the camel-case forms noted.
struct DaemonSettings {
  uint16_t port = 7421;                                // port
  uint64_t response_timeout_ms = 120000;               // responseTimeoutMs
  std::string working_dir = ".";                       // workingDir
  bool auto_recovery_enabled = true;                   // autoRecoveryEnabled
  std::optional<HumanPaceJitter> human_pace_jitter;    // humanPaceJitter
  std::optional<RateLimit> per_account_rate_limit;     // perAccountRateLimit
  bool telemetry_enabled = false;                      // telemetryEnabled
  uint32_t max_sessions = 3;                           // maxSessions
  std::string anthropic_api_key;                       // anthropicApiKey
  std::string openai_api_key;                          // openaiApiKey
  std::string ollama_base_url{kDefaultOllamaBaseUrl};  // ollamaBaseUrl
  bool debug_logging = false;                          // debugLogging
  uint32_t stream_poll_interval_ms = 100;              // streamPollIntervalMs
  bool cascade_enabled = true;                         // cascadeEnabled
  bool builtin_tools_enabled = false;                  // builtinToolsEnabled
  bool auto_start_on_login = false;                    // autoStartOnLogin
  bool update_notifications_enabled = true;            // updateNotificationsEnabled
  std::optional<std::string> claude_code_oauth_token;  // claudeCodeOauthToken

  bool operator==(const DaemonSettings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kSettingsBadFileName = "settings.json.bad";

// The user's home folder: HOME when set and not empty, else the user
// database entry of the real user id; none when neither gives one.
std::optional<fs::path> resolve_home_folder();

// The settings folder: BW_SETTINGS_DIR when set and valid UTF-8 (empty means
// the working folder), else `.brackwater` in the home folder, else the
// relative `.brackwater`. Does not create it.
fs::path settings_dir();
// The same rule over given inputs (`bw_settings_dir` null when unset).
fs::path settings_dir_from(const char* bw_settings_dir, const std::optional<fs::path>& home);

// Every default; workingDir is the home folder (lossy UTF-8) or ".".
DaemonSettings default_settings();
DaemonSettings default_settings_for_home(const std::optional<fs::path>& home);

// Reads settings.json text, all or nothing: missing keys take `defaults`,
// unknown keys are skipped, a bad value or a repeated key fails the whole
// text. The error says why.
Result<DaemonSettings> parse_settings(std::string_view text, const DaemonSettings& defaults);

// Loads `dir`/settings.json. Never fails: a missing file gives the
// defaults; a file that exists but cannot be used gives the defaults and a
// warn line with the reason.
DaemonSettings load_settings(const fs::path& dir);
DaemonSettings load_settings(const fs::path& dir, const DaemonSettings& defaults);

// The file form: pretty JSON, all eighteen keys in declaration order, two
// spaces of indentation, no trailing newline.
std::string serialize_settings(const DaemonSettings& s);

// Writes `dir`/settings.json: folder created 0700, file replaced through a
// sibling temporary (mode 0600) and a rename. An existing file that cannot
// be used is first kept as settings.json.bad so its keys are not lost.
// Writers are serialised within the process.
Result<void> write_settings(const fs::path& dir, const DaemonSettings& s);

// Every member in clear as a dynamic JSON object (keys in byte order), with
// the nested records as objects or null and the token as a string or null.
Json settings_to_json(const DaemonSettings& s);

}  // namespace wm
