/*
 * Serves reading and editing of the daemon settings over HTTP, and masks every secret before it is
 * sent. apply_settings_patch does no I/O: it takes a copy of the settings, overrides each
 * recognised key whose JSON type matches, and notes whether the OAuth token changed.
 * patch_settings runs that function inside the settings write lock, saves the file, and changes
 * the shared record only when the save succeeds. Once the lock is released, a changed token
 * reseeds the CLI credentials and drains the idle sessions. Both replies pass secrets through
 * mask_secret, which keeps at most the last four bytes of a value and never starts them partway
 * through a UTF-8 character.
 */
#include "daemon/server/routes_settings.hpp"

#include <cstdint>
#include <optional>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "daemon/pty/sessions/pool.hpp"
#include "daemon/state/cli_seed.hpp"

namespace wm::server {

namespace {

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

bool is_continuation(unsigned char c) {
  // A UTF-8 continuation byte has the bit pattern 10xxxxxx, so masking with 0xC0 leaves 0x80 only
  // for those bytes.
  return (c & 0xC0) == 0x80;
}

std::optional<bool> as_bool(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> as_string(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only integers written without fraction or exponent and not negative.
std::optional<uint64_t> as_unsigned(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

Json masked_token(const DaemonSettings& s) {
  // An absent or empty token gives JSON null, whereas mask_secret would give "" for an empty
  // value.
  if (!s.claude_code_oauth_token || s.claude_code_oauth_token->empty()) return nullptr;
  return mask_secret(*s.claude_code_oauth_token);
}

// A new token reaches the CLI through its credentials file and through
// sessions spawned from now on.
void on_token_changed(const AppState& state) {
  // Builds the seed context from the environment, then points it at the daemon's own settings
  // folder.
  SeedContext ctx = seed_context_from_env();
  ctx.settings_dir = state.settings_dir;
  // A failed seed is only logged, and the PATCH reply that triggered it is still 200.
  if (auto seeded = seed_claude_credentials(ctx); !seeded) {
    log::warn(log::target::server, "v1.1.46 credentials-seed on PATCH failed: {}", seeded.error());
  }
  // Idle sessions were started with the old token: replace them.
  if (state.pty)
    spawn(state.pty->executor(), pty::drain_idle_sessions(*state.pty), "drain idle sessions");
}

}  // namespace

std::string mask_secret(std::string_view value) {
  if (value.empty()) return {};
  // Example: "abcdefgh" (8 bytes) gives start 4 and the reply "••••••••efgh". For "é123" (5 bytes,
  // with é as two bytes), start 1 lands on a continuation byte and moves to 2, so only "123" is
  // shown.
  std::size_t start = value.size() > 4 ? value.size() - 4 : 0;
  while (start < value.size() && is_continuation(static_cast<unsigned char>(value[start]))) ++start;
  std::string out(kBullets);
  out += utf8::lossy(value.substr(start));
  return out;
}

Json settings_get_json(const DaemonSettings& s) {
  Json j = settings_to_json(s);
  // GET leaves these two keys out entirely, while the PATCH reply keeps openaiApiKey in masked
  // form.
  j.erase("openaiApiKey");
  j.erase("ollamaBaseUrl");
  j["anthropicApiKey"] = mask_secret(s.anthropic_api_key);
  j["claudeCodeOauthToken"] = masked_token(s);
  return j;
}

Json settings_patch_reply_json(const DaemonSettings& s) {
  Json j = settings_to_json(s);
  j["anthropicApiKey"] = mask_secret(s.anthropic_api_key);
  j["openaiApiKey"] = mask_secret(s.openai_api_key);
  j["claudeCodeOauthToken"] = masked_token(s);
  return j;
}

// The settings are taken by value, so the caller's record stays untouched until it chooses to
// commit `updated`. A body that is not an object returns the copy unchanged, with token_changed
// false.
SettingsPatch apply_settings_patch(DaemonSettings s, const Json& body) {
  SettingsPatch out;
  if (!body.is_object()) {
    out.updated = std::move(s);
    return out;
  }
  if (auto v = as_bool(body, "builtinToolsEnabled")) s.builtin_tools_enabled = *v;
  if (auto v = as_bool(body, "debugLogging")) s.debug_logging = *v;
  if (auto v = as_bool(body, "telemetryEnabled")) s.telemetry_enabled = *v;
  if (auto v = as_bool(body, "autoStartOnLogin")) s.auto_start_on_login = *v;
  if (auto v = as_bool(body, "updateNotificationsEnabled")) s.update_notifications_enabled = *v;
  if (auto v = as_string(body, "workingDir")) s.working_dir = std::move(*v);
  if (auto v = as_unsigned(body, "maxSessions")) s.max_sessions = static_cast<uint32_t>(*v);
  if (auto v = as_unsigned(body, "responseTimeoutMs")) s.response_timeout_ms = *v;
  if (auto v = as_unsigned(body, "streamPollIntervalMs"))
    s.stream_poll_interval_ms = static_cast<uint32_t>(*v);
  if (auto v = as_bool(body, "cascadeEnabled")) s.cascade_enabled = *v;
  // Unlike the token, an empty string is stored as given, and GET then shows it masked as "".
  if (auto v = as_string(body, "anthropicApiKey")) s.anthropic_api_key = std::move(*v);
  if (auto v = as_string(body, "claudeCodeOauthToken")) {
    // An absent token and an empty one are the same.
    std::string old = s.claude_code_oauth_token.value_or("");
    // Example: an absent old token and a new "" compare "" with "", so no change is reported and
    // no reseed happens.
    out.token_changed = *v != old;
    if (v->empty())
      s.claude_code_oauth_token.reset();
    else
      s.claude_code_oauth_token = std::move(*v);
  }
  out.updated = std::move(s);
  return out;
}

Task<Response> get_settings(AppState state, Request) {
  DaemonSettings copy = state.settings->snapshot();
  co_return Response::json(200, settings_get_json(copy));
}

Task<Response> patch_settings(AppState state, Request req) {
  // The file is written under the write lock and the shared record changes
  // only once it is saved: overlapping PATCHes land on disk in the order they
  // apply, and a change that could not be saved does not take effect.
  std::string failure;
  // write returns whatever the callback returns. `failure` is captured by reference so that the
  // coroutine can see a save error after the lock is released.
  SettingsPatch patch = state.settings->write([&](DaemonSettings& current) {
    SettingsPatch p = apply_settings_patch(current, req.json);
    auto written = write_settings(state.settings_dir, p.updated);
    if (!written) {
      failure = written.error();
      // On failure the returned patch mirrors the unchanged record and reports no token change, so
      // nothing downstream reseeds.
      p.updated = current;
      p.token_changed = false;
      return p;
    }
    current = p.updated;
    return p;
  });
  if (!failure.empty()) {
    log::warn(log::target::server, "settings could not be saved: {}", failure);
    co_return Response::json(500, Json{{"error", "settings could not be saved: " + failure}});
  }
  // This runs after the write lock is released, so the credentials seed and the session drain
  // never hold up other settings readers or writers.
  if (patch.token_changed) on_token_changed(state);
  co_return Response::json(200, settings_patch_reply_json(patch.updated));
}

}  // namespace wm::server
