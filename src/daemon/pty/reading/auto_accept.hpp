#pragma once
// Permission dialogs the CLI shows mid-turn: its own "Do you want to
// proceed?" that offers to keep the answer, answered with "2" (the "Yes, and
// …" option that also grants what follows) and Enter; every other one, and
// any a user's hook asked for, refused.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// or a second option "2. Yes, and …", marked or not); no user's hook asked
// for it; and where its own options read (dialog_options), the second is a
// "Yes".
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

// A dialog's own options: the run of rows "1. …", "2. …" in order (the
// selected one "❯ N. …", a long one going on in rows indented past its
// number) right under its question (a row ending "?"), below the last
// answer block. Of several such runs the lowest: what the model wrote above
// the options (a call's description or command, a file's lines, a reason)
// may read like options too. None without one, or when the run holds no
// mark, or more than one.
struct DialogOptions {
  std::string question;
  std::vector<std::string> options;  // each option's words, "No, and …"
  unsigned marked = 0;               // the selected option's number
};
std::optional<DialogOptions> dialog_options(std::string_view screen);

// A dialog in which the CLI asks a person's say on a call that the daemon
// does not answer with a Yes: one a user's hook asked for (the CLI's words
// "Hook <event>:<tool> requires confirmation"), or any other it opens
// (dialog_options: a question over numbered options, a hook's, a user's
// rule's, the fetch dialog, "Exit plan mode?") that is_permission_prompt
// does not take. Recognised only fresh, the mark on its first option, so no
// refusal ever starts over one under way. No one is at the daemon's
// terminal, so the call is refused.
bool is_dialog_to_refuse(std::string_view screen);

// What the model is told in place of a person's words (no digit: a digit
// would pick an option were it typed outside the text field).
inline constexpr std::string_view kNoConsentWords =
    "No one is at this terminal to consent, so this call was refused.";

struct DialogRefusalLimits {
  // How long each key may take to show on the screen: a loaded machine's
  // CLI may take seconds to draw one.
  std::chrono::milliseconds step{10000};
  std::chrono::milliseconds tick{100};
  // The pause between the words showing and Enter: for a moment after a
  // paste the CLI loses an Enter, or takes it with the field emptied
  // (measured: up to about 0.15 s after it drew the words), and the screen
  // shows nothing of it.
  std::chrono::milliseconds after_words{500};
  // How long the Enter on a "No" without a field may go unseen, the
  // dialog staying with its "No" marked, before it is typed again (within
  // `step` in all).
  std::chrono::milliseconds enter_again{2000};
  // How often the words and Enter are typed while the CLI keeps taking the
  // Enter before the words.
  unsigned attempts = 3;
};

// The refusal's words pasted into a dialog's open field for them, then
// Enter a pause after they show, until the dialog has closed (or another
// took its place); an Enter the CLI took before the words (the field empty
// again, the dialog staying) is typed again with them. `field` gives a
// screen's field row ("" without the dialog), `empty_field` that row while
// empty; `failed` makes the error of what did not show.
Task<Result<void>> type_refusal_words(pty::SessionIo& io, pty::TurnClock& clock,
                                      std::function<std::string(std::string_view)> field,
                                      std::string empty_field,
                                      std::function<std::string(std::string_view)> failed,
                                      DialogRefusalLimits limits);

// Refuses the dialog so that the model's turn goes on: Down, one option at
// a time, to the last, which must read as a refusal ("No", "No, and …"),
// each key once the screen shows what the one before did. Where its footer
// offers "Tab to amend": Tab to add words, the words pasted, Enter a pause
// after they show, until the dialog has closed (or another took its place);
// an Enter the CLI took before the words (the field empty again, the dialog
// staying) is typed again with them. Where it offers no field (the fetch
// dialog): Enter, which stops the model's turn with the call refused, then
// the words as the next prompt, which the CLI sends with the refusal.
// When a key does not show, nothing more is typed and it fails
// ("daemon_dialog_open: …"): no key that could consent goes out.
// `screen`: the screen that showed it (is_dialog_to_refuse).
Task<Result<void>> refuse_dialog(pty::SessionIo& io, pty::TurnClock& clock, std::string screen,
                                 DialogRefusalLimits limits = {});

// One tick's check: answers when `screen` shows a permission dialog (true),
// else writes nothing (false). No memory of earlier answers: a dialog still
// showing on a later screen is answered again.
Task<Result<bool>> answer_if_permission_prompt(pty::SessionIo& io, pty::TurnClock& clock,
                                               std::string screen,
                                               PermissionAnswerPauses pauses = {});

}  // namespace wm
