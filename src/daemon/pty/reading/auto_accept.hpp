#pragma once
// Permission dialogs the CLI shows mid-turn, answered by the driver with "2"
// (the "Yes, and …" option that also grants what follows) and Enter.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/pty/terminal/session_io.hpp"

namespace wm {

// The rows the recogniser reads: everything below the last answer block or
// echoed prompt (a row starting "● "/"⏺ "/"• " or "❯ text", with its
// indented rows). Text an answer or a prompt quotes never counts as a dialog.
// The whole screen when there is no such block.
std::string_view permission_scan_region(std::string_view screen);

// Whether a permission dialog of the accepted kind shows below the last
// answer block: "Do you want to proceed?", the selection mark on "1. Yes",
// and an option that grants for later ("don't ask again", "during this
// session", a "Tool use" heading, "allow editing/writing/running/fetching",
// or a second option "2. Yes, and …", marked or not).
bool is_permission_prompt(std::string_view screen);

// The answer: "2" (the "Yes, and …" option), a pause, "\r", a pause before
// the screen is read again.
inline constexpr std::string_view kPermissionChoiceKey = "2";
inline constexpr std::string_view kPermissionConfirmKey = "\r";
struct PermissionAnswerPauses {
  std::chrono::milliseconds after_choice{80};
  std::chrono::milliseconds after_confirm{200};
};

// Types the answer into the session. Fails with the write's error text
// ("pty not started", "pty write failed: {}"); nothing follows a failed write.
Task<Result<void>> answer_permission_prompt(pty::SessionIo& io, pty::TurnClock& clock,
                                            PermissionAnswerPauses pauses = {});

// One tick's check: answers when `screen` shows a permission dialog (true),
// else writes nothing (false). No memory of earlier answers: a dialog still
// showing on a later screen is answered again.
Task<Result<bool>> answer_if_permission_prompt(pty::SessionIo& io, pty::TurnClock& clock,
                                               std::string screen,
                                               PermissionAnswerPauses pauses = {});

}  // namespace wm
