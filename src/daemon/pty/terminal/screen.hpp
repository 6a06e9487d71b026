#pragma once
// A CLI session's screen and input: the terminal emulator fed by the reader
// thread, the screen's text, and bounded writes into the terminal.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/change_signal.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/text_width.hpp"
#include "daemon/pty/terminal/session.hpp"
#include "daemon/pty/terminal/session_io.hpp"

namespace wm::pty {

inline constexpr int kScreenRows = 50;
inline constexpr int kScreenCols = 200;

// libvterm's state layer (UTF-8, alternate screen, no scrollback, replies to
// queries dropped) driving our own grid, which records per cell whether it
// was written and per row whether the terminal wrapped it into the next.
// The emoji the CLI draws two columns wide that utf8proc's data does not
// know, it teaches `wide`. Not thread-safe; see ScreenParser.
class Screen {
 public:
  Screen(int rows = kScreenRows, int cols = kScreenCols,
         text::DrawnWide& wide = text::DrawnWide::process());
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Chunks may end inside a UTF-8 sequence (held back until the rest
  // arrives) or an escape sequence. Returns whether the bytes fed so far end
  // a frame: the CLI ends each redraw by placing the cursor ("ESC[r;cH"),
  // or, without its full-screen view, by moving it back up into the input
  // box after a line feed or a move down ("ESC[nC ESC[nA"), maybe setting
  // the title right after, so a read ending there shows no half-drawn
  // screen. No other BEL ends one (hyperlinks end in BEL too).
  bool feed(std::string_view bytes);
  // Where frames end inside `bytes`, were they fed next: offsets just after
  // each frame's last sequence. A frame's end sequences that follow one
  // another (cursor to the bottom, cursor to the box, the title) count once.
  std::vector<std::size_t> frame_ends(std::string_view bytes) const;
  // The visible screen as text: rows top to bottom; empty cells before a
  // later written cell read as spaces, trailing empty cells as nothing; no
  // line feed after a wrapped row; final line feeds removed. A placeholder
  // in the CLI's input box (box_hint) is no typed text: its row reads as
  // the empty box. A row whose colour goes on at the block's indent in the
  // next row ends in kColourGoesOn (screen_read.hpp says when).
  std::string text() const;
  // The placeholder the input box shows ("Resend your message to try
  // again"): the CLI draws it from a reverse-video cursor cell on, dim. ""
  // when the box shows none.
  std::string box_hint() const;
  // Both of one moment, the box's row found once.
  ScreenText read() const;
  // The same, and the text as the CLI drew it (ScreenText::drawn).
  ScreenText read_as_drawn() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The session's screen behind its mutex, shared by the process record and
// the reader thread. The mutex is a leaf: it is held only while a chunk is
// fed or the text is rendered. `frames` is bumped (outside the mutex) after
// each chunk that ends a frame.
//
// While a reader follows the frames (a turn reading its answer), the text of
// every frame the CLI finishes is kept for it, so a reader that falls
// behind still sees each screen, and never one drawn in part: a view that
// moves faster than the reader reads leaves no rows unseen.
class ScreenParser {
 public:
  // At most this many bytes of frames wait for their reader.
  static constexpr std::size_t kFrameBytes = std::size_t{4} << 20;
  explicit ScreenParser(std::size_t frame_bytes = kFrameBytes) : frame_bytes_(frame_bytes) {}

  void feed(std::string_view bytes);
  std::string text() const {
    std::lock_guard lk(mu_);
    return screen_.text();
  }
  // The text and the box's placeholder of one moment.
  ScreenText read() const;
  // The same with the text as the CLI drew it.
  ScreenText read_as_drawn() const;
  const ChangeSignal& frames() const { return frames_; }

  // Starts keeping the frames (the earlier ones dropped) until end_frames.
  void begin_frames();
  void end_frames();
  // The frames finished since the last call, taken. When there are none, the
  // screen of the last finished frame, or, when the CLI has gone on drawing
  // for `unframed` without finishing a frame (or none was ever finished), the
  // screen as it is.
  ScreenFrames take_frames(std::chrono::milliseconds unframed = std::chrono::milliseconds(2000));

 private:
  void keep_frame_locked();

  const std::size_t frame_bytes_;
  mutable std::mutex mu_;
  Screen screen_;
  ChangeSignal frames_;
  bool following_ = false;
  std::deque<ScreenText> kept_;
  std::size_t kept_bytes_ = 0;
  bool dropped_ = false;
  std::optional<ScreenText> last_frame_;
  // Since when bytes after the last finished frame have come.
  std::optional<std::chrono::steady_clock::time_point> unframed_since_;
};

std::shared_ptr<ScreenParser> new_screen_parser();

// The reader thread's body: feeds everything read from `reader` (a
// descriptor of the terminal's master side) into `screen` in chunks of up to
// 8192 bytes, until the end of input or a read error (EIO once no handle of
// the slave side is left). Non-blocking descriptors are waited on with poll.
void pty_reader_loop(process::UniqueFd reader, std::shared_ptr<ScreenParser> screen);

// The screen's text; "" while the session has no process.
Task<std::string> screen_snapshot(PtySession& session);

// Writes every byte into the session's terminal under its `pty` lock.
// Errors: "pty not started", "pty write failed: {}".
Task<Result<void>> pty_write(PtySession& session, std::string_view bytes,
                             PtyWriteLimits limits = {});

}  // namespace wm::pty
