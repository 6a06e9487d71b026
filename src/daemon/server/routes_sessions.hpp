#pragma once
// /v1/health and the session routes: the pool's counters, and acting on the
// session bound to one session key.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/server/http.hpp"

namespace wm::server {

Task<Response> health(AppState state, Request req);
Task<Response> list_sessions(AppState state, Request req);
Task<Response> delete_session(AppState state, Request req);
Task<Response> reset_session(AppState state, Request req);

// Pauses after the three keys of clear-prompt.
struct ClearPromptPauses {
  std::chrono::milliseconds after_first_esc{80};
  std::chrono::milliseconds after_ctrl_u{80};
  std::chrono::milliseconds after_second_esc{40};
};
Task<Response> clear_prompt(AppState state, Request req, ClearPromptPauses pauses = {});

// Deletes the regular files of `dir` that are our own attachments and whose
// names appear in `screen`; never follows a link. Returns how many went.
std::size_t delete_attachments_named_on_screen(const std::filesystem::path& dir,
                                               const std::string& screen);

}  // namespace wm::server
