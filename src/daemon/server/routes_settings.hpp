#pragma once
// GET and PATCH /v1/settings: the settings as the host application sees and
// edits them. Secrets never leave the daemon in clear.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/server/http.hpp"

namespace wm::server {

// Eight bullets and the value's last four bytes (fewer when that cut would
// split a character); "" for an empty value.
std::string mask_secret(std::string_view value);

// The GET selection: no openaiApiKey/ollamaBaseUrl, secrets masked.
Json settings_get_json(const DaemonSettings& s);
// Every field, with each secret masked as GET masks it.
Json settings_patch_reply_json(const DaemonSettings& s);

struct SettingsPatch {
  DaemonSettings updated;
  bool token_changed = false;
};
// Applies the patchable keys of `body` (an object; anything else changes
// nothing). Keys of another type are ignored.
SettingsPatch apply_settings_patch(DaemonSettings current, const Json& body);

Task<Response> get_settings(AppState state, Request req);
Task<Response> patch_settings(AppState state, Request req);

}  // namespace wm::server
