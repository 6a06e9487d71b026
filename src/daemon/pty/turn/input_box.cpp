/*
 * Reads the CLI's input box off a screen's text and drives settle_input. That loop snapshots the
 * screen, picks one action from what it shows, types one or two keys, waits for the screen to
 * react and starts over. Each pass checks, in order: the key budget, a dialog, a missing box (a
 * blind clear once), a running turn (Esc once), and an empty box that is not in shell mode (done);
 * otherwise it types a clearing key. Every key passes through press, which bumps the counter the
 * budget check reads.
 */
#include "daemon/pty/turn/input_box.hpp"

#include <functional>

#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"

namespace wm::pty {

namespace {

constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kCtrlU = "\x15";
constexpr std::string_view kBackspace = "\x7f";

// One key, counted.
Task<Result<void>> press(SessionIo& io, std::string_view key, unsigned& keys) {
  ++keys;
  co_return co_await io.write(key);
}

// One key, then the pause after it.
Task<Result<void>> press_and_pause(SessionIo& io, TurnClock& clock, std::string_view key,
                                   std::chrono::milliseconds pause, unsigned& keys) {
  auto written = co_await press(io, key, keys);
  // The pause follows only a successful write; a failed write returns at once.
  if (written) co_await clock.sleep(pause);
  co_return written;
}

// One key into the box, then until the box is drawn anew (at most `pause`):
// its text or mode changed, or it is gone.
Task<Result<void>> press_in_box(SessionIo& io, TurnClock& clock, std::string_view key,
                                const InputBox& before, const InputSettleTimings& t,
                                unsigned& keys) {
  auto written = co_await press(io, key, keys);
  if (!written) co_return written;
  const std::function<bool(std::string_view)> redrawn = [&before](std::string_view s) {
    const auto box = read_input_box(s);
    // The box counts as redrawn when it is gone or its text or mode changed. The wait's outcome is
    // ignored: the caller's next pass rereads the screen anyway.
    return !box || box->text != before.text || box->shell != before.shell;
  };
  auto redraw = wait_for_screen(io, clock, t.key_pause, t.tick, redrawn);
  co_await std::move(redraw);
  co_return written;
}

}  // namespace

std::optional<InputBox> read_input_box(std::string_view screen) {
  const auto rows = split_lines(screen);
  const auto found = find_input_box(rows);
  if (!found) return std::nullopt;
  const std::size_t top = found->top, bottom = found->bottom;
  InputBox box;
  std::string_view first = rows[top + 1];
  if (first.starts_with("❯")) {
    first.remove_prefix(std::string_view("❯").size());
  } else {
    // Any first row not starting with "❯" is taken as shell mode, and its one-byte marker is
    // dropped.
    first.remove_prefix(1);
    box.shell = true;
  }
  box.text = std::string(utf8::trim(first));
  // Each later row up to the bottom ruler is trimmed and joined with "\n". The trim that follows
  // then removes the newlines left by empty rows, so "❯ hi" over an empty row gives "hi".
  for (std::size_t i = top + 2; i < bottom; ++i) {
    box.text += "\n";
    box.text += utf8::trim(rows[i]);
  }
  box.text = std::string(utf8::trim(box.text));
  // Only footer rows below the bottom ruler are searched for the interrupt offer.
  for (std::size_t i = bottom + 1; i < rows.size(); ++i)
    if (rows[i].find("esc to interrupt") != std::string_view::npos) box.turn_running = true;
  return box;
}

Task<Result<void>> settle_input(SessionIo& io, TurnClock& clock, InputSettleTimings t) {
  bool blind_cleared = false;
  bool interrupted = false;
  unsigned keys = 0;
  for (;;) {
    const std::string screen = co_await io.snapshot();
    // The budget is checked once per pass, before any key of that pass is typed.
    if (keys >= t.max_keys) {
      co_return unexpected("daemon_input_not_cleared: the CLI's input box is not empty after " +
                           std::to_string(keys) + " keys");
    }
    if (screen_has_dialog(screen)) {
      // The dialog goes once the CLI has taken the Esc (past its escape
      // time-out), so the next key cannot be read as an Alt chord.
      auto esc = press(io, kEsc, keys);
      auto written = co_await std::move(esc);
      if (!written) co_return written;
      const std::function<bool(std::string_view)> gone = [](std::string_view s) {
        return !screen_has_dialog(s);
      };
      auto closing = wait_for_screen(io, clock, t.dialog_limit, t.tick, gone);
      // A value means the dialog was gone before dialog_limit ran out.
      const bool closed = (co_await std::move(closing)).has_value();
      if (!closed) {
        co_return unexpected(
            std::string("daemon_dialog_open: the CLI keeps a dialog open after Esc"));
      }
      continue;
    }
    const auto box = read_input_box(screen);
    if (!box) {
      // A second pass that still finds no box ends in success, since nothing visible is left to
      // clear.
      if (blind_cleared) co_return Result<void>{};
      blind_cleared = true;
      // Nothing to watch: the whole pause after each key (after Esc it
      // outlasts the CLI's escape time-out).
      for (std::string_view key : {kEsc, kCtrlU}) {
        auto blind = press_and_pause(io, clock, key, t.key_pause, keys);
        auto written = co_await std::move(blind);
        if (!written) co_return written;
      }
      continue;
    }
    // The flag limits the interrupt to one Esc per call. A turn still running afterwards falls
    // through to clearing the box, and the wait's outcome is ignored.
    if (box->turn_running && !interrupted) {
      interrupted = true;
      auto esc = press(io, kEsc, keys);
      auto written = co_await std::move(esc);
      if (!written) co_return written;
      const std::function<bool(std::string_view)> stopped = [](std::string_view s) {
        auto b = read_input_box(s);
        return !b || !b->turn_running;
      };
      auto stopping = wait_for_screen(io, clock, t.turn_limit, t.tick, stopped);
      co_await std::move(stopping);
      continue;
    }
    if (box->text.empty() && !box->shell) co_return Result<void>{};
    // An empty shell-mode box gets Backspace to leave that mode; a box with text gets Ctrl-U. The
    // loop repeats until the box is empty, each key counting toward max_keys.
    auto key = press_in_box(io, clock, box->text.empty() ? kBackspace : kCtrlU, *box, t, keys);
    auto written = co_await std::move(key);
    if (!written) co_return written;
  }
}

}  // namespace wm::pty
