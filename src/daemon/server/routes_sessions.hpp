#pragma once
// /v1/health and the session routes: the pool's counters, and acting on the
// session bound to one session key.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/runtime.hpp"
#include "daemon/app_state.hpp"
#include "daemon/pty/turn/input_box.hpp"
#include "daemon/server/http.hpp"

namespace wm::server {

Task<Response> health(AppState state, Request req);
Task<Response> list_sessions(AppState state, Request req);
Task<Response> delete_session(AppState state, Request req);
Task<Response> reset_session(AppState state, Request req);

// Leaves the key's CLI idle with an empty input box and no dialog (keys
// 80 ms apart), then drops its staged calls and the attachments named on
// its screen.
Task<Response> clear_prompt(AppState state, Request req,
                            pty::InputSettleTimings timings = {
                                .key_pause = std::chrono::milliseconds(80)});

// Deletes the regular files of `dir` that are our own attachments and whose
// names appear in `screen`; never follows a link. Returns how many went.
std::size_t delete_attachments_named_on_screen(const std::filesystem::path& dir,
                                               const std::string& screen);

}  // namespace wm::server
