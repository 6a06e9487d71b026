#pragma once
// A model of what the claude CLI (2.1.328) does with a bracketed paste
// followed by Enter, written apart from the daemon's own code so that each
// checks the other. It knows the CLI's rules in the order the CLI applies
// them:
//   - the paste itself: ESC or another control byte in it reaches the
//     terminal layer (an ESC can end the paste early);
//   - every pasted line: the CLI's path cut and image-path rules, in its own
//     regular expressions (ECMAScript, as the CLI runs them);
//   - its drop: control, bidi and invisible characters removed, line breaks
//     read as line feeds (when it drops anything it shows a notice, and holds
//     the text for review when what is left could act);
//   - then on what is left: a leading "/" (command) or "!" (shell mode), a
//     lone exit word, "@" at the start of a word, a backslash before Enter.
// The end-to-end test tests/e2e/literal_prompt_e2e_test.cpp keeps it honest:
// what it says the CLI acts on, the real CLI does.
#include <string>
#include <string_view>
#include <vector>

namespace wm::test {

struct CliReading {
  std::string text;               // what the CLI reads once it has dropped what it drops
  std::vector<std::string> acts;  // what it would act on instead of sending text; empty: none
  // The paths it would attach (when the files are images). A loaded CLI at
  // times keeps them as typed text instead.
  std::vector<std::string> images;
};

// What the CLI makes of `paste` pasted into its empty input box, then Enter.
CliReading cli_reads_paste(std::string_view paste);

// The CLI's drop alone: its hidden characters removed, CR LF, CR, VT, FF,
// NEL, LS and PS as one line feed each.
std::string cli_drop(std::string_view text);

// Whether `pasted` is `original` with only backslashes put in, and one space
// after a final backslash.
bool only_escapes_added(std::string_view original, std::string_view pasted);

}  // namespace wm::test
