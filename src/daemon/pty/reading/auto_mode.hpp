#pragma once
// The CLI's auto mode: where a user's settings switch its bypass mode off
// ("disableBypassPermissionsMode"), the CLI starts in auto mode, whose safety
// check on each call runs on the server. When that check cannot get through
// (a gateway that does not pass it), the CLI stops the first call that needs
// it with a dialog: stay in auto mode (Enter), leave for accept-edits mode
// (shift+Tab, which also stops the turn) or cancel (Esc, which interrupts the
// turn). Staying, it asks a person's approval for every such call, in a
// permission dialog whose options bear no numbers ("❯ No" over "Yes"). No
// one is at the daemon's terminal: the session stays in the mode it was
// given and each such call is refused, so that the model's turn goes on.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/pty/terminal/session_io.hpp"

namespace wm {

// The dialog that says the check cannot get through: below everything else
// a ruler from the left edge, then rows at the block's indent only, the
// lowest the keys it takes (Enter first, shift+Tab, "Esc to cancel" last);
// no options to pick, no input box under it.
bool is_auto_mode_unchecked(std::string_view screen);

// The approval that follows for each call: a permission dialog below a
// ruler from the left edge, its options unnumbered, the mark on the one that
// refuses ("❯ No"), an unmarked "Yes" among them, and its footer
// "Esc to cancel · Tab to amend".
bool is_unnumbered_approval(std::string_view screen);

struct AutoModeLimits {
  // Each key's wait on the screen, the pause between the words and Enter,
  // and how often a key (Enter, Tab) or the words and Enter are typed again:
  // as for the other dialogs the daemon refuses.
  DialogRefusalLimits refusal{};
  // The pause between a dialog showing and its first key: the CLI drops a
  // key typed right after it drew the dialog (measured: an Enter some
  // milliseconds after it, with nothing on the screen to tell).
  std::chrono::milliseconds before_key{300};
  // A key (Enter, Tab) the dialog still shows unanswered this long after is
  // typed again, at most `refusal.attempts` times in all.
  std::chrono::milliseconds key_again{2000};
};

// Enter on the dialog of is_auto_mode_unchecked, a pause after it showed,
// then the wait until it has gone; typed again while it stays. Fails
// ("daemon_dialog_open: …") when it stays all the same.
Task<Result<void>> stay_in_auto_mode(pty::SessionIo& io, pty::TurnClock& clock,
                                     AutoModeLimits limits = {});

// Refuses the approval of is_unnumbered_approval so that the model's turn
// goes on: Tab on the marked "No" to open its field, the words that tell the
// model no one is here (kNoConsentWords) pasted, Enter; each key once the
// screen shows what the one before did (Enter a pause after that), until the
// dialog has gone. When a key does not show, nothing more is typed and it
// fails ("daemon_dialog_open: …"). Enter alone on "No", or Esc, would
// interrupt the turn instead.
Task<Result<void>> refuse_unnumbered_approval(pty::SessionIo& io, pty::TurnClock& clock,
                                              std::string screen, AutoModeLimits limits = {});

// One tick's check: answers either dialog when `screen` shows it (true),
// else writes nothing (false).
Task<Result<bool>> answer_if_auto_mode(pty::SessionIo& io, pty::TurnClock& clock,
                                       std::string screen, AutoModeLimits limits = {});

}  // namespace wm
