#pragma once
// Pasting a rendered prompt into the CLI's input box as one bracketed paste,
// letting the interface take it in, and pressing Enter.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/pty/terminal/session_io.hpp"

namespace wm {

class JobStatusStore;

// The prompt as it is pasted: cleaned as client text is (literal_text.hpp:
// ESC and the other controls dropped, line breaks made line feeds, invisible
// characters dropped), so the text can neither end the bracketed paste early
// ("\x1b[201~") nor reach the CLI as keystrokes. A rendered prompt is clean
// already and passes unchanged: its escapes were worked out on this very
// text.
std::string sanitize_paste(std::string_view prompt);

// Pastes the sanitised prompt ("\x1b[200~", the text in writes of at most
// 4096 bytes, "\x1b[201~"), waits until the CLI draws the paste (its
// "[Pasted text #N]" placeholder, or the prompt's last 16 characters in the
// input box), at most min(len / 200, 14600) + 400 ms, and for
// prompts of 8192 bytes or more watches the screen (every 150 ms, at most
// 10 s) until the end of the paste, or the CLI's "[Pasted text #N]"
// placeholder, shows. Records what it saw in the call's diagnostic, then
// writes "\r" (twice, 250 ms apart, when the prompt holds "@/"). Fails with
// the text of the first write that failed; else the text it pasted.
Task<Result<std::string>> submit_prompt(pty::SessionIo& io, pty::TurnClock& clock,
                                        std::string prompt, std::optional<std::string> call_id,
                                        JobStatusStore& store);
Task<Result<std::string>> submit_prompt(pty::SessionIo& io, std::string prompt,
                                        std::optional<std::string> call_id);

// The probe text for a pasted prompt: up to 24 printable-ASCII characters
// from its last 256 bytes; empty when fewer than 12 are there.
std::string paste_probe(std::string_view prompt);

// The input box shows a long paste folded as "❯ [Pasted text #N]".
bool screen_shows_paste_placeholder(std::string_view screen);

}  // namespace wm
