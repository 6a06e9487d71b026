#pragma once
// The CLI's input box, read off the screen, and the keys that leave it empty
// and ready for a paste. Keys are typed only for what the screen shows: Esc
// for a dialog (or to stop a turn still running), Ctrl-U while the box holds
// text, Backspace to leave the empty shell mode. An idle, empty box gets no
// key at all: two Esc presses within about 0.8 s on it open the CLI's
// "Rewind" dialog.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/pty/terminal/session_io.hpp"

namespace wm::pty {

struct InputBox {
  bool shell = false;         // "!" mode instead of "❯"
  std::string text;           // what the box holds, rows trimmed and joined by "\n"
  bool turn_running = false;  // the footer below it offers "esc to interrupt"
};

// The lowest box on the screen: rows between two rulers of "─", the first
// starting with "❯" or "!". None when the screen shows no such box.
std::optional<InputBox> read_input_box(std::string_view screen);

struct InputSettleTimings {
  // After each key: the bound of the wait for the box's redraw; after a
  // key typed blind (no box on the screen), the whole pause.
  std::chrono::milliseconds key_pause{100};
  std::chrono::milliseconds tick{50};  // screen polls without frame notices

  std::chrono::milliseconds dialog_limit{3000};  // for a dialog to go after Esc
  std::chrono::milliseconds turn_limit{3000};    // for a running turn to stop after Esc
  unsigned max_keys = 64;                        // Ctrl-U and Esc presses in all
};

// Closes a dialog the CLI shows, stops a turn it still runs and empties its
// input box, watching the screen after each key. On a screen without a box
// it types Esc and Ctrl-U once, as a blind clear. Fails with the first
// failed write, "daemon_dialog_open: ..." when a dialog stays after Esc, or
// "daemon_input_not_cleared: ..." when the box still holds text after
// `max_keys` keys.
Task<Result<void>> settle_input(SessionIo& io, TurnClock& clock, InputSettleTimings timings = {});

}  // namespace wm::pty
