#pragma once
// Permission dialogs the CLI shows mid-turn, answered by the driver with "2"
// (the "Yes, and …" option that also grants what follows) and Enter.
#include <string_view>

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

// The keys of the answer: "2", then after a pause of 80 ms "\r"; the caller
// pauses 200 ms after it before it reads the screen again.
inline constexpr std::string_view kPermissionChoiceKey = "2";
inline constexpr std::string_view kPermissionConfirmKey = "\r";

}  // namespace wm
