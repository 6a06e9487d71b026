/*
 * Pastes a prompt into the CLI's terminal as one bracketed paste and then presses Enter. The text
 * is cleaned first, written in pieces between the paste start and end markers, and the screen is
 * then watched until the paste shows: either the folded placeholder or the prompt's last
 * characters in the input box, bounded by a settle time that grows with length. Prompts of 8192
 * bytes or more get a further screen probe. What was seen is stored in the call's diagnostic
 * before Enter, and the cleaned text is returned so the turn can anchor on the echo of exactly
 * what was pasted.
 */
#include "daemon/pty/turn/submit.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/log.hpp"
#include "daemon/pty/turn/input_box.hpp"
#include "daemon/pty/turn/literal_text.hpp"
#include "daemon/state/job_status.hpp"

namespace wm {

namespace {

using std::chrono::milliseconds;

using pty::kPasteEnd;
using pty::kPasteStart;
constexpr std::string_view kEnter = "\r";
constexpr std::size_t kPieceBytes = 4096;
constexpr std::size_t kProbeFrom = 8192;
constexpr std::size_t kProbeWindowBytes = 256;
constexpr std::size_t kProbeMinChars = 12;
constexpr std::size_t kProbeChars = 24;
constexpr milliseconds kProbeLimit{10000};
constexpr milliseconds kProbePoll{150};
constexpr milliseconds kSecondEnterPause{250};
constexpr milliseconds kPasteTick{50};
constexpr std::size_t kTailChars = 16;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx; the helpers below step over them so they
// only cut at code point boundaries.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Example: 10000 bytes gives 50 + 400 = 450 ms; the 14600 cap is reached at 2920000 bytes, giving
// 15000 ms.
uint64_t static_settle_ms(std::size_t len) {
  return std::min<uint64_t>(len / 200, 14600) + 400;
}

// The text without white space: the input box wraps and indents it.
std::string without_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out.push_back(c);
  return out;
}

// The prompt's last characters (white space left out), whole code points.
std::string paste_tail(std::string_view text) {
  // White space is stripped before counting because the box rewraps and indents the text, so only
  // the other characters can be matched against the screen.
  std::string squeezed = without_spaces(text);
  std::size_t from = squeezed.size();
  // Each pass steps back over one whole code point; a text with fewer than 16 code points is
  // returned whole.
  for (std::size_t chars = 0; from > 0 && chars < kTailChars; ++chars) {
    --from;
    while (from > 0 && is_continuation(squeezed[from])) --from;
  }
  return squeezed.substr(from);
}

bool box_shows_tail(std::string_view screen, const std::string& tail) {
  // A prompt made only of white space has an empty tail and never matches, so the wait then runs
  // to the settle bound.
  if (tail.empty()) return false;
  const auto box = pty::read_input_box(screen);
  return box && without_spaces(box->text).find(tail) != std::string::npos;
}

}  // namespace

std::string sanitize_paste(std::string_view prompt) {
  return pty::clean_text(prompt);
}

std::string paste_probe(std::string_view prompt) {
  // The probe looks only at the last 256 bytes, moved forward to a code point boundary.
  std::size_t from = prompt.size() > kProbeWindowBytes ? prompt.size() - kProbeWindowBytes : 0;
  while (from < prompt.size() && is_continuation(prompt[from])) ++from;
  std::string kept;
  for (std::size_t i = from; i < prompt.size(); ++i) {
    char c = prompt[i];
    // Only printable ASCII is kept, so multibyte characters and line breaks are left out of the
    // probe.
    if (c >= 0x20 && c <= 0x7E) kept.push_back(c);
  }
  if (kept.size() < kProbeMinChars) return {};
  // Example: 30 kept characters lose their first 6, leaving the last 24.
  if (kept.size() > kProbeChars) kept.erase(0, kept.size() - kProbeChars);
  return kept;
}

bool screen_shows_paste_placeholder(std::string_view screen) {
  constexpr std::string_view kMark = "❯";
  constexpr std::string_view kPlaceholder = "[Pasted text #";
  constexpr std::string_view kNbsp = "\u00a0";
  std::size_t pos = 0;
  // The `<=` still examines a last line with no trailing newline.
  while (pos <= screen.size()) {
    std::size_t end = screen.find('\n', pos);
    if (end == std::string_view::npos) end = screen.size();
    std::string_view line = screen.substr(pos, end - pos);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.starts_with(kMark)) {
      line.remove_prefix(kMark.size());
      // The CLI draws a no-break space after its prompt mark.
      for (;;) {
        if (line.starts_with(' ')) {
          line.remove_prefix(1);
        } else if (line.starts_with(kNbsp)) {
          line.remove_prefix(kNbsp.size());
        } else {
          break;
        }
      }
      if (line.starts_with(kPlaceholder)) return true;
    }
    pos = end + 1;
  }
  return false;
}

Task<Result<std::string>> submit_prompt(pty::SessionIo& io, pty::TurnClock& clock,
                                        std::string prompt, std::optional<std::string> call_id,
                                        JobStatusStore& store) {
  std::string text = sanitize_paste(prompt);
  const std::size_t len = text.size();
  // A mismatch is only logged; the cleaned text is what gets pasted.
  if (text != prompt) {
    // Only a prompt that skipped the rendering gets here: its escapes may no
    // longer hold for what the CLI reads.
    log::log(log::target::pty_provider, log::Level::Warn,
             "the prompt held characters the CLI drops or reads as line breaks ({} bytes, {} "
             "pasted)",
             prompt.size(), len);
  }

  auto started = co_await io.write(kPasteStart);
  if (!started) co_return unexpected(started.error());
  std::size_t offset = 0;
  // As a do-while, an empty text still writes one empty piece between the markers.
  do {
    std::string_view piece = std::string_view(text).substr(offset, kPieceBytes);
    auto wrote = co_await io.write(piece);
    if (!wrote) co_return unexpected(wrote.error());
    offset += piece.size();
  } while (offset < len);
  auto ended = co_await io.write(kPasteEnd);
  if (!ended) co_return unexpected(ended.error());

  // The settle is an upper bound: once the CLI has drawn the paste (its
  // placeholder, or the prompt's end in the input box), it has taken it in.
  const uint64_t settle = static_settle_ms(len);
  const std::string tail = paste_tail(text);
  const std::function<bool(std::string_view)> drawn = [&tail](std::string_view screen) {
    return screen_shows_paste_placeholder(screen) || box_shows_tail(screen, tail);
  };
  auto drawing = pty::wait_for_screen(io, clock, milliseconds(settle), kPasteTick, drawn);
  // The result is ignored: running out of settle time does not fail the submission, it only ends
  // the wait.
  co_await std::move(drawing);

  bool tail_seen = true;
  uint64_t active_ms = 0;
  // Prompts under 8192 bytes skip the probe and are recorded as tail seen with 0 active ms.
  if (len >= kProbeFrom) {
    tail_seen = false;
    const std::string probe = paste_probe(text);
    if (!probe.empty()) {
      const auto start = clock.now();
      const auto deadline = start + kProbeLimit;
      for (;;) {
        if (clock.now() >= deadline) break;
        const std::string screen = co_await io.snapshot();
        // The probe may match anywhere on the screen, not only inside the input box.
        if (screen.find(probe) != std::string::npos || screen_shows_paste_placeholder(screen)) {
          tail_seen = true;
          break;
        }
        co_await clock.sleep(kProbePoll);
      }
      auto elapsed = std::chrono::duration_cast<milliseconds>(clock.now() - start).count();
      // A negative elapsed time from the clock is recorded as 0.
      active_ms = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    }
  }

  if (call_id) {
    store.update(*call_id, [&](JobStatus& job) {
      if (!job.diagnostic) job.diagnostic.emplace();
      auto& d = *job.diagnostic;
      d.rendered_prompt_bytes = len;
      d.static_settle_ms = settle;
      d.active_settle_ms = active_ms;
      d.paste_tail_seen = tail_seen;
      // The retry count is reset to 0 at each submission.
      d.submit_retry_count = 0;
    });
  }

  auto enter = co_await io.write(kEnter);
  if (!enter) co_return unexpected(enter.error());
  // When the text holds an "@/" mention, a second Enter is written after a 250 ms pause.
  if (text.find("@/") != std::string::npos) {
    co_await clock.sleep(kSecondEnterPause);
    auto again = co_await io.write(kEnter);
    if (!again) co_return unexpected(again.error());
  }
  // The cleaned text is returned, not the argument, because this is what the CLI echoes.
  co_return text;
}

// Runs with the steady clock and the global job store.
Task<Result<std::string>> submit_prompt(pty::SessionIo& io, std::string prompt,
                                        std::optional<std::string> call_id) {
  auto task = submit_prompt(io, pty::steady_turn_clock(), std::move(prompt), std::move(call_id),
                            job_status_store());
  co_return co_await std::move(task);
}

}  // namespace wm
