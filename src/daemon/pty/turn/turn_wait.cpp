#include "daemon/pty/turn/turn_wait.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/time_limit.hpp"
#include "base/utf8.hpp"
#include "daemon/pty/reading/accumulator.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/pty/reading/prompt_echo.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/reading/turn_rows.hpp"
#include "daemon/pty/turn/input_box.hpp"
#include "daemon/pty/turn/job_updates.hpp"
#include "daemon/pty/turn/prompt_blocked.hpp"
#include "daemon/pty/turn/turn_anchor.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/staged_tool_calls.hpp"

namespace wm {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kApiError = "API Error";
constexpr std::size_t kPaneSampleTail = 1024;
constexpr std::size_t kMaxPaneSamples = 24;
constexpr std::size_t kTailRecoveryMinChars = 500;

uint64_t ms_of(milliseconds d) {
  return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The "● API Error: …" blocks of the screen (a failed turn's only trace):
// where each starts, and where its text ends (first blank row or next marker).
struct ApiErrorBlock {
  std::size_t start = 0;
  std::size_t end = 0;
};

std::vector<ApiErrorBlock> find_api_error_blocks(std::string_view screen) {
  std::vector<ApiErrorBlock> out;
  const auto markers = block_marker_re().find_all(screen);
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (!screen.substr(markers[i].end).starts_with(kApiError)) continue;
    std::size_t end = i + 1 < markers.size() ? markers[i + 1].start : screen.size();
    end = std::min(end, screen.find("\n\n", markers[i].end));
    out.push_back({markers[i].start, end});
  }
  return out;
}

// How many bytes `a` and `b` start with in common, whole characters only:
// two readings may differ at a character whose first bytes they share.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const auto same = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  return same == a.size() ? same : utf8::cut_bytes(a, same).size();
}

// A line that may turn into something else once it is whole: a list item,
// a heading, a quote, a table (its rows come as text first).
bool starts_markup_line(std::string_view line) {
  for (std::string_view mark : std::initializer_list<std::string_view>{
           "- ", "* ", "+ ", "#", ">", "|", "│", "┌", "├", "└", kQuoteBar}) {
    if (line.starts_with(mark)) return true;
  }
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')');
}

// How much of `rest`, the answer after the rows the CLI has settled, it will
// not draw over as it goes on: the line it is drawing (after a blank row, or
// the answer's first line) up to its last whole word before any character
// that may open markup, whose text the CLI draws otherwise once the markup
// is closed ("**bo" becomes a bold "bo…"). The word being drawn may still
// grow, and a line that follows a single line break may still join the line
// above (the CLI draws a long paragraph in parts while it streams it).
std::size_t drawn_for_good(std::string_view rest, bool first_line) {
  std::size_t at = 0;
  if (rest.starts_with("\n\n")) {
    at = 2;
  } else if (!first_line) {
    return 0;
  }
  std::string_view line = rest.substr(at);
  line = line.substr(0, line.find('\n'));
  if (line.empty() || starts_markup_line(line)) return 0;
  line = line.substr(0, line.find_first_of("*_`[~<\\&"));
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return 0;
  return at + static_cast<std::size_t>(utf8::trim_end(line.substr(0, space)).size());
}

}  // namespace

BaselineOnScreen baseline_on_screen(std::string_view baseline, std::string_view screen) {
  const std::string_view base_area = conversation_area(baseline);
  const std::string_view area = conversation_area(screen);
  const auto before = split_lines(base_area);
  std::size_t n = before.size();
  // Blank rows at the end of the conversation a later screen may draw
  // elsewhere (the notices right above the input box are no part of it).
  while (n > 0 && is_blank_row(before[n - 1])) --n;
  const std::size_t below = n < before.size()
                                ? static_cast<std::size_t>(before[n].data() - baseline.data())
                                : base_area.size();
  const auto now = split_lines(area);
  // The fewest rows gone: with repeated rows that can undercount, which
  // leaves a turn waiting rather than reading an earlier turn as new. The
  // CLI may draw the topmost rows of a moved view differently (an item cut
  // at the top shows blank; the banner's rows change), so they are not
  // compared; nor are blanks at a row's end, which it writes or leaves.
  const auto same_row = [](std::string_view a, std::string_view b) {
    return trim_end(a) == trim_end(b);
  };
  for (std::size_t gone = 0; gone < n; ++gone) {
    const std::size_t kept = n - gone;
    if (kept > now.size()) continue;
    const std::size_t skip = kept > 8 ? 4 : kept > 4 ? 2 : 0;
    if (!std::equal(before.begin() + static_cast<std::ptrdiff_t>(gone + skip),
                    before.begin() + static_cast<std::ptrdiff_t>(n),
                    now.begin() + static_cast<std::ptrdiff_t>(skip), same_row)) {
      continue;
    }
    const std::size_t end = kept < now.size()
                                ? static_cast<std::size_t>(now[kept].data() - screen.data())
                                : area.size();
    const std::string_view old_rows = screen.substr(0, end);
    return {old_rows, old_rows.size() + (baseline.size() - below)};
  }
  // Nothing lines up: the view moved past all of it.
  return {screen.substr(0, 0), baseline.size() - below};
}

bool ended_past_baseline(std::string_view baseline, std::string_view screen) {
  if (!screen_is_idle(screen)) return false;
  const std::string_view area = conversation_area(screen);
  if (cooldown_re().find_all(area).empty() || !prompt_echoes(area).empty()) return false;
  const auto box = pty::read_input_box(screen);
  return box && box->text.empty() && baseline_on_screen(baseline, screen).old_rows.empty();
}

namespace {

class TurnWait {
 public:
  TurnWait(pty::SessionIo& io, TurnWaitRequest request, std::optional<StreamSink> sender,
           TurnWaitContext context)
      : io_(io),
        req_(std::move(request)),
        sender_(std::move(sender)),
        clock_(context.clock ? *context.clock : pty::steady_turn_clock()),
        jobs_(context.jobs ? *context.jobs : job_status_store()),
        staged_(context.staged ? *context.staged : staged_tool_call_store()),
        t_(context.timings),
        limits_(compute_wait_limits(req_.timeout_ms, req_.max_tokens, req_.prompt_bytes, t_)),
        anchor_(req_.prompt, req_.baseline_screen) {
    if (req_.prompt_echo_seen) anchor_.note_seen();
  }

  Task<Result<std::string>> run();

 private:
  uint64_t elapsed_ms(Clock::time_point now) const {
    auto d = std::chrono::duration_cast<milliseconds>(now - start_);
    return ms_of(d);
  }
  void send(StreamEvent event) {
    if (sender_) (void)sender_->send(std::move(event));
  }
  void start_text_block() {
    if (text_block_started_) return;
    text_block_started_ = true;
    send(ev::TextBlockStart{0});
  }
  void take_pane_sample(Clock::time_point now);
  void record_capture(std::optional<std::string> reason);
  // Records the screen and the CLI's state in the call's job status.
  Task<void> write_failure_report();
  std::optional<std::string> tail_recovery();
  // Rows went by unread, or what was read may hold a line the CLI cut.
  bool not_read_whole() const { return rows_.lost() || rows_.unsure(); }
  // How much of the gathered answer may go out, `live` the reading just
  // gathered: all of it once the turn's end line shows; before that, what
  // the CLI drew while busy, and not from a block that may be an upstream
  // failure's "API Error:" on. A failure in other words is drawn on an idle
  // screen without the end line.
  std::size_t streamable(const OwnTurnText& live, bool ended, bool busy);
  // Reads the answer off the rows gathered into live_ and acc_ (and, for a
  // stream while the CLI works, how far it is settled). Whether it grew.
  bool read_answer(bool ended, bool busy);
  // The answer read from the rows gathered; starts over when the CLI drew
  // it anew. Whether it grew.
  bool take_answer(const std::string& text);
  // Reads this turn's rows off one screen into rows_.
  struct OwnRows {
    std::optional<pty::TurnAnchor::Start> start;
    std::string_view own;   // from the turn's start on
    std::string_view body;  // up to its end line
    bool cooldown = false;  // its end line shows
    bool busy = false;
  };
  OwnRows read_rows(std::string_view screen);
  // Sends the gathered answer up to `end` as block 0's next text delta.
  void send_text_up_to(std::size_t end, uint64_t elapsed, bool fallback);
  // What of the baseline the screen still shows.
  void rebase(std::string_view screen);
  // The words of the CLI's notice when `screen` shows that a user's prompt
  // hook kept the prompt from the model: the CLI took it and is idle, and
  // either its input box holds text again with no echo in the rows after
  // the baseline's (given_back_notice), or its box is empty and this turn's
  // own rows (`own`, no end line) hold its notice of a stopped prompt
  // (stopped_prompt_notice).
  std::optional<std::string> kept_back(std::string_view screen, std::string_view own,
                                       bool ended) const;
  // The words of a given-back notice whose head left the top: the CLI's
  // full-screen view scrolls back on PageUp. "" when the view does not
  // move (the classic view never drew them) or no notice comes into view.
  // The view is back at its bottom after.
  Task<std::string> scroll_to_notice();
  // The whole frames the CLI finished that differ from `shown` (the first
  // such batch), none when it drew none within a page's wait.
  Task<std::vector<std::string>> frames_after(std::string_view shown);
  // Where this turn's rows begin in `area`, the current screen above its
  // input box.
  std::optional<pty::TurnAnchor::Start> own_start(std::string_view screen, std::string_view area,
                                                  bool busy);

  pty::SessionIo& io_;
  TurnWaitRequest req_;
  std::optional<StreamSink> sender_;
  pty::TurnClock& clock_;
  JobStatusStore& jobs_;
  StagedToolCallStore& staged_;
  TurnWaitTimings t_;
  WaitLimits limits_;
  pty::TurnAnchor anchor_;

  Clock::time_point start_{};
  Clock::time_point last_progress_{};
  // What of the baseline the screen last read still shows (views into
  // `screen_`, into the baseline before the first read).
  BaselineOnScreen shown_{};
  // This turn's rows, gathered from every screen read, up to its
  // end-of-turn line, and whether that line shows on the latest screen.
  TurnRows rows_;
  bool own_cooldown_ = false;
  std::string limits_tail_;  // " (prompt_bytes=…, max_tokens=…)" of the stuck messages
  std::optional<std::string> reason_;
  uint64_t last_len_ = 0;
  std::optional<Clock::time_point> stable_since_;
  std::optional<Clock::time_point> first_cooldown_;
  // The answer as the rows gathered read now: drawn anew, it starts over.
  TextAccumulator acc_;
  std::string sent_;  // the text streamed, which the answer must go on from
  // What of the answer the reading before showed drawn for good.
  std::string settled_before_;
  // The answer as last read off the rows, for which rows and end line, and
  // when; how far it stays as it is once more is drawn (the text of the
  // settled rows, as far as the whole answer starts with it).
  OwnTurnText live_;
  std::optional<std::pair<std::uint64_t, bool>> live_key_;
  std::optional<Clock::time_point> live_at_;
  std::size_t settled_end_ = 0;
  // Where in acc_.text a block that may be an upstream failure begins: held
  // back until the turn's end line shows, even once it has scrolled away.
  std::optional<std::size_t> held_at_;
  std::string screen_;
  std::deque<PaneSample> samples_;
  uint64_t pane_bytes_observed_ = 0;
  uint64_t largest_len_ = 0;
  std::optional<Clock::time_point> last_sample_;
  bool busy_seen_ = false;
  // A frame showed the input box of a CLI that echoes every prompt it takes.
  bool echoing_box_ = false;
  // A frame showed the input box holding text, and a later one empty.
  bool box_held_ = false;
  bool box_emptied_ = false;
  bool anchored_ = false;  // the latest read found this turn's start by its echo
  bool activity_seen_ = false;
  bool marker_seen_ = false;
  bool text_block_started_ = false;
  unsigned equal_reads_ = 0;  // equal reads in a row under the strongest end sign
};

void TurnWait::take_pane_sample(Clock::time_point now) {
  if (samples_.size() >= kMaxPaneSamples) samples_.pop_front();
  samples_.push_back(PaneSample{
      .elapsed_ms = elapsed_ms(now),
      .raw_tail = tail_on_char_boundary(as_drawn(screen_), kPaneSampleTail),
      .raw_pane_len = screen_.size(),
      .block_marker_count =
          static_cast<uint32_t>(std::min<uint64_t>(count_block_markers(screen_), UINT32_MAX)),
  });
  last_sample_ = now;
}

void TurnWait::record_capture(std::optional<std::string> reason) {
  record_accumulator_capture(jobs_, req_.call_id,
                             AccumulatorCapture{
                                 .text_len = acc_.text.size(),
                                 .chunks = acc_.chunks,
                                 .saw_text_delta = acc_.saw_text_delta,
                                 .head = text_head(acc_.text),
                                 .tail = text_tail(acc_.text),
                                 .dropped_appends = acc_.dropped_appends,
                                 .start_occurrences = count_answer_start_occurrences(acc_.text),
                                 .reason = std::move(reason),
                             });
}

Task<void> TurnWait::write_failure_report() {
  const TurnBaselines old{count_block_markers(shown_.old_rows),
                          count_cooldown_lines(shown_.old_rows)};
  screen_digest(jobs_, old, req_.call_id, screen_);
  auto tail = screen_tail_with_markers(as_drawn(screen_));
  pty::ChildStatus child = co_await io_.child_status();
  record_job_failure_details(
      jobs_, req_.call_id,
      FailureDetails{
          .raw_pane_tail = std::move(tail.first),
          .marker_anywhere = tail.second,
          .process_state = std::move(child.state),
          .exit_code = child.exit_code,
          .pane_bytes_observed = pane_bytes_observed_,
          .pane_samples = std::vector<PaneSample>(samples_.begin(), samples_.end()),
      });
}

// Only a turn whose own cooldown line showed may be read back from between
// cooldown lines: otherwise that text is an earlier turn's answer.
std::optional<std::string> TurnWait::tail_recovery() {
  if (!own_cooldown_ || not_read_whole()) return std::nullopt;
  std::string text = strip_tui_chrome(without_notices(join_wrapped_lines(rows_.text())));
  if (utf8::char_count(text) < kTailRecoveryMinChars) return std::nullopt;
  accumulate_text(acc_, text);
  record_tail_recovery(jobs_, req_.call_id, acc_.text.size());
  start_text_block();
  send(ev::TextDelta{acc_.text, 0});
  sent_ = acc_.text;
  send(ev::BlockStop{0});
  record_capture(std::string("tail_recovery"));
  return acc_.text;
}

std::size_t TurnWait::streamable(const OwnTurnText& live, bool ended, bool busy) {
  const std::string_view text = acc_.text;
  const std::size_t streamed = sent_.size();
  // Rows went by unread, or what went out was drawn anew: the turn's end
  // says what becomes of it.
  if (not_read_whole() || (sender_ && !text.starts_with(sent_))) return streamed;
  if (ended) return text.size();
  // A held block that grew into other text is no failure's.
  if (held_at_) {
    std::string_view block = text.substr(*held_at_);
    if (block.starts_with("\n\n")) block.remove_prefix(2);
    if (!may_be_api_error(block)) held_at_.reset();
  }
  if (live.before_api_error < live.text.size()) {
    // Where the reading's held block stands in the gathered text; unknown
    // when the reading did not line up with it.
    if (!text.ends_with(live.text)) return streamed;
    const std::size_t at = text.size() - (live.text.size() - live.before_api_error);
    if (at >= streamed) held_at_ = std::min(at, held_at_.value_or(at));
  }
  // What the CLI drew idle waits for the turn's end to say what it is.
  if (!busy) return streamed;
  return std::min(held_at_.value_or(text.size()), settled_end_);
}

bool TurnWait::read_answer(bool ended, bool busy) {
  // This turn's answer blocks in the rows gathered, read without their
  // bullets; the whole of its rows only when they hold no block and the
  // turn has ended.
  const std::string gathered = rows_.text();
  live_ = own_turn_text(gathered, false, !acc_.text.empty(), ended);
  if (live_.text.empty() && (marker_seen_ || busy_seen_) && ended) {
    live_.text = strip_tui_chrome(without_notices(join_wrapped_lines(gathered)));
    live_.before_api_error = live_.text.size();
  }
  const bool grew = take_answer(live_.text);
  if (!sender_ || !busy) return grew;
  // The settled rows' text, and of the line being drawn what the CLI will
  // not draw over.
  const std::string settled =
      own_turn_text(rows_.settled_text(), false, !acc_.text.empty(), false).text;
  std::size_t good = common_prefix(acc_.text, settled);
  good += drawn_for_good(std::string_view(acc_.text).substr(good), settled.empty());
  // Drawn for good on two readings in a row: a screen read while the CLI
  // was still drawing it holds rows of two frames, which the next reading
  // undoes.
  const std::string before = std::exchange(settled_before_, acc_.text.substr(0, good));
  settled_end_ = std::min(good, common_prefix(acc_.text, before));
  return grew;
}

bool TurnWait::take_answer(const std::string& text) {
  if (!text.starts_with(acc_.text)) {
    // Drawn anew (an attempt the CLI gave up, a table laid out again).
    acc_.text.clear();
    acc_.last_input.clear();
    held_at_.reset();
  }
  return !accumulate_text(acc_, text).empty();
}

TurnWait::OwnRows TurnWait::read_rows(std::string_view screen) {
  OwnRows r;
  rebase(screen);
  r.busy = screen_is_busy(screen);
  const std::string_view area = conversation_area(screen);
  if (const auto box = pty::read_input_box(screen)) {
    echoing_box_ = true;
    if (!box->text.empty()) {
      box_held_ = true;
    } else if (box_held_) {
      box_emptied_ = true;
    }
  }
  r.start = own_start(screen, area, r.busy);
  if (r.busy) busy_seen_ = true;
  if (!r.start) return r;
  r.own = area.substr(r.start->at);
  const auto cooldowns = cooldown_re().find_all(r.own);
  r.cooldown = !cooldowns.empty();
  r.body = r.cooldown ? r.own.substr(0, cooldowns.front().start) : r.own;
  // A CLI that draws no echo gives nothing to tell its turn's start by:
  // its rows are all of the turn there is. Not once frames went unread, nor
  // for a CLI that echoes every prompt: its echo came and went between two
  // frames, and with it the turn's first rows.
  const bool window = r.start->from_top && (anchor_.echo_seen() || rows_.lost() || echoing_box_);
  if (rows_.add(r.body, window) == TurnRows::Read::Lost &&
      acc_.dropped_appends != std::numeric_limits<uint32_t>::max()) {
    ++acc_.dropped_appends;
  }
  return r;
}

void TurnWait::send_text_up_to(std::size_t end, uint64_t elapsed, bool fallback) {
  // Nothing went out of a whole turn: its count starts over.
  if (!sender_ && !std::string_view(acc_.text).starts_with(sent_)) sent_.clear();
  if (end <= sent_.size() || !std::string_view(acc_.text).starts_with(sent_)) return;
  const std::string_view piece =
      std::string_view(acc_.text).substr(sent_.size(), end - sent_.size());
  sent_.append(piece);
  start_text_block();
  send(ev::TextDelta{std::string(piece), 0});
  const uint64_t chars = utf8::char_count(piece);
  mark_job_streaming_text(jobs_, req_.call_id, chars);
  jobs_.update(req_.call_id, [&](JobStatus& j) {
    if (!j.diagnostic) j.diagnostic.emplace();
    auto& d = *j.diagnostic;
    if (!d.first_text_delta_elapsed_ms) d.first_text_delta_elapsed_ms = elapsed;
    d.text_delta_count = d.text_delta_count.value_or(0) + 1;
    if (!d.largest_text_delta_chars || chars > *d.largest_text_delta_chars) {
      d.largest_text_delta_chars = chars;
    }
    if (fallback) d.poll_loop_fallback_used = true;
  });
}

std::optional<std::string> TurnWait::kept_back(std::string_view screen, std::string_view own,
                                               bool ended) const {
  // Not before the CLI was seen taking the prompt (working on it, its echo,
  // or its box emptied of the paste): until then its box holds the prompt
  // as pasted.
  if (!busy_seen_ && !anchor_.echo_seen() && !box_emptied_) return std::nullopt;
  if (ended || screen_has_dialog(screen) || screen_is_busy(screen)) return std::nullopt;
  const auto box = pty::read_input_box(screen);
  if (!box || box->shell || box->turn_running) return std::nullopt;
  if (box->text.empty()) return stopped_prompt_notice(own);
  const std::string_view area = conversation_area(screen);
  const std::string_view rows = area.substr(std::min(shown_.old_rows.size(), area.size()));
  if (!prompt_echoes(rows).empty()) return std::nullopt;
  return given_back_notice(rows);
}

Task<std::string> TurnWait::scroll_to_notice() {
  constexpr std::string_view kPageUp = "\x1b[5~";
  std::string screen = screen_;
  std::string words;
  bool paged = false;
  for (unsigned page = 0; page < t_.max_notice_pages && words.empty(); ++page) {
    Result<void> typed = co_await io_.write(kPageUp);
    if (!typed) break;
    auto moving = frames_after(screen);
    std::vector<std::string> moved = co_await std::move(moving);
    if (moved.empty()) break;
    paged = true;
    for (auto& frame : moved) {
      // Above the box the view shows the notice's rows, and once it has
      // moved far enough its head.
      auto read = given_back_notice(conversation_area(frame));
      screen = std::move(frame);
      if (read && !read->empty()) {
        words = std::move(*read);
        break;
      }
    }
  }
  if (paged) {
    // Back to the bottom, so the key's next turn starts from the view the
    // CLI keeps when left alone: one key however far it was paged.
    constexpr std::string_view kJumpToBottom = "\x1b[1;5F";  // Ctrl+End
    Result<void> typed = co_await io_.write(kJumpToBottom);
    if (typed) {
      auto going = frames_after(screen);
      if ((co_await std::move(going)).empty())
        log::warn(log::target::pty_provider, "pty: the CLI's view did not go back to its bottom");
    }
  }
  co_return words;
}

Task<std::vector<std::string>> TurnWait::frames_after(std::string_view shown) {
  // Whole frames only: a screen read while the CLI draws a page holds rows
  // of two.
  const auto until = clock_.now() + t_.notice_page_wait;
  std::vector<std::string> out;
  while (out.empty() && clock_.now() < until) {
    const bool drawn = co_await io_.await_output(t_.tick);
    if (!drawn) co_await clock_.sleep(t_.tick);
    auto frames = co_await io_.frames();
    for (auto& frame : frames.screens)
      if (frame.text != (out.empty() ? shown : std::string_view(out.back())))
        out.push_back(std::move(frame.text));
  }
  co_return out;
}

void TurnWait::rebase(std::string_view screen) {
  shown_ = baseline_on_screen(req_.baseline_screen, screen);
}

std::optional<pty::TurnAnchor::Start> TurnWait::own_start(std::string_view screen,
                                                          std::string_view area, bool busy) {
  const auto echoes = prompt_echoes(area);
  auto start = anchor_.locate(area, echoes);
  anchored_ = start.has_value();
  if (start) return start;
  // A screen without any echo (a CLI that draws none, or a view that one
  // tall item fills): the rows not carried over from the baseline; all of
  // them once nothing lines up and the CLI has worked on this turn.
  if (!echoes.empty()) return std::nullopt;
  if (!shown_.old_rows.empty()) {
    return pty::TurnAnchor::Start{std::min(shown_.old_rows.size(), area.size()), false};
  }
  if (busy || busy_seen_) return pty::TurnAnchor::Start{0, true};
  // Taken and answered in frames never seen, the view past all of the
  // baseline: the rows there are this turn's, its start is not. (Were it an
  // odd frame from before the paste, the echo's frame reads the turn whole.)
  if (ended_past_baseline(req_.baseline_screen, screen)) {
    rows_.lose();
    return pty::TurnAnchor::Start{0, true};
  }
  return std::nullopt;
}

Task<Result<std::string>> TurnWait::run() {
  start_ = clock_.now();
  last_progress_ = start_;
  rebase(req_.baseline_screen);
  largest_len_ = shown_.length;
  limits_tail_ = " (prompt_bytes=" + std::to_string(req_.prompt_bytes) +
                 ", max_tokens=" + std::to_string(req_.max_tokens.value_or(0)) + ")";
  touch_job(jobs_, req_.call_id, JobState::Submitted);

  const auto& call_id = req_.call_id;
  for (;;) {
    const auto now = clock_.now();
    const uint64_t elapsed = elapsed_ms(now);

    if (limit_passed(start_, now, limits_.hard_cap_ms)) {
      std::string text =
          "daemon_max_timeout: hit hard cap of " + std::to_string(limits_.hard_cap_ms / 1000) + "s";
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }
    if (!marker_seen_ && acc_.text.empty() && limit_passed(start_, now, limits_.no_output_ms)) {
      std::string text = "daemon_stuck_no_output: no assistant block marker or text within " +
                         std::to_string(limits_.no_output_ms / 1000) + "s of submission" +
                         limits_tail_;
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }
    std::size_t staged = staged_.count(req_.session_id);
    if (staged == 0 && acc_.text.empty() && limit_passed(start_, now, limits_.no_text_ms)) {
      if (auto recovered = tail_recovery()) co_return std::move(*recovered);
      std::string text =
          "daemon_stuck_no_assistant_text: Claude CLI produced PTY activity but no assistant "
          "text or tool call within " +
          std::to_string(limits_.no_text_ms / 1000) + "s of submission" + limits_tail_;
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }
    if (limit_passed(last_progress_, now, limits_.no_progress_ms)) {
      const std::string secs = std::to_string(limits_.no_progress_ms / 1000);
      std::string text = activity_seen_ ? "daemon_empty_response: no PTY progress for " + secs +
                                              "s with no completed assistant content"
                                        : "daemon_no_activity: no response activity within " +
                                              secs + "s — pty write may have been lost";

      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }

    const auto wait = equal_reads_ > 0 ? t_.settle_gap : t_.tick;
    const bool drawn = co_await io_.await_output(wait);
    if (!drawn) co_await clock_.sleep(wait);
    // Every frame the CLI finished since the last read: rows that stayed on
    // the screen for one frame only are still read.
    auto frames = co_await io_.frames();
    // Frames the session could not keep went by unread.
    if (frames.dropped) rows_.lose();
    for (std::size_t i = 0; i + 1 < frames.screens.size(); ++i) read_rows(frames.screens[i].text);
    const std::string previous = std::exchange(screen_, std::move(frames.screens.back().text));
    const unsigned equal_before = std::exchange(equal_reads_, 0);
    // Equal reads in a row, should this read count under an end sign.
    const unsigned equal_now = equal_before > 0 && screen_ == previous ? equal_before + 1 : 1;
    // This turn's own rows: after its echo, up to its end-of-turn line.
    // Nothing above them is read, whatever the view did since the baseline.
    const OwnRows rows = read_rows(screen_);
    const uint64_t len = screen_.size();

    if (len > largest_len_) {
      pane_bytes_observed_ = saturating_add(pane_bytes_observed_, len - largest_len_);
      largest_len_ = len;
    }
    if (!last_sample_ || now - *last_sample_ >= t_.pane_sample_every) take_pane_sample(now);

    // The CLI in auto mode (the user's settings switched bypass mode off)
    // whose safety check cannot get through: it stays in that mode and each
    // call it would ask a person about is refused; the model's turn goes on.
    Result<bool> auto_mode = co_await answer_if_auto_mode(io_, clock_, screen_, t_.auto_mode);
    if (!auto_mode) {
      co_await write_failure_report();
      co_return unexpected(std::move(auto_mode.error()));
    }
    if (*auto_mode) {
      last_progress_ = clock_.now();
      continue;
    }
    Result<bool> answered =
        co_await answer_if_permission_prompt(io_, clock_, screen_, t_.permission);
    if (!answered) co_return unexpected(std::move(answered.error()));
    if (*answered) continue;
    // A dialog asking a person's say that no one here will give (a user's
    // hook asked for it, or the CLI asks in a way not answered above).
    // Refused, the model hears why and its turn goes on.
    if (is_dialog_to_refuse(screen_)) {
      // A dialog without a field for words gets them as the next prompt.
      anchor_.note_typed(kNoConsentWords);
      auto refusing = refuse_dialog(io_, clock_, screen_, t_.refusal);
      Result<void> refused = co_await std::move(refusing);
      if (!refused) {
        co_await write_failure_report();
        co_return unexpected(std::move(refused.error()));
      }
      last_progress_ = clock_.now();
      continue;
    }

    // Nothing on the screen ever ends a turn whose CLI has gone.
    const pty::ChildStatus child = co_await io_.child_status();
    if (child.state == "exited") {
      std::string text = "daemon_cli_exited: claude exited during the turn";
      if (child.exit_code) {
        text += *child.exit_code < 0 ? " (signal " + std::to_string(-*child.exit_code) + ")"
                                     : " (status " + std::to_string(*child.exit_code) + ")";
      }
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }

    const bool busy = rows.busy;
    const std::optional<pty::TurnAnchor::Start>& start = rows.start;
    const std::string_view own = rows.own;
    const bool new_cooldown = rows.cooldown;
    own_cooldown_ = new_cooldown;

    const uint64_t markers = count_block_markers(own);
    if (markers > 0 || busy || len > shown_.length + 20) {
      activity_seen_ = true;
      last_progress_ = now;
      touch_job(jobs_, call_id, std::nullopt);
    }
    if (markers > 0 && !marker_seen_) {
      marker_seen_ = true;
      const uint64_t at = unix_time_ms();
      jobs_.update(call_id, [&](JobStatus& j) {
        j.last_pty_activity_at = at;
        j.last_block_marker_seen_at = at;
        if (!j.diagnostic) j.diagnostic.emplace();
        j.diagnostic->time_to_first_block_marker_ms = elapsed;
      });
    }

    const auto api_errors = find_api_error_blocks(own);

    // Live text, read again once the rows changed or the end line came;
    // while the CLI works at most every tick (a long answer's text costs
    // more than its rows, which are gathered on every frame).
    const std::pair<std::uint64_t, bool> key{rows_.version(), new_cooldown};
    if (live_key_ != key && (!busy || new_cooldown || !live_at_ || now - *live_at_ >= t_.tick)) {
      live_key_ = key;
      live_at_ = now;
      if (read_answer(new_cooldown, busy)) last_progress_ = now;
    } else if (live_key_ == key && sender_ && busy) {
      // The same rows read again: what they settled is settled twice.
      settled_end_ = common_prefix(acc_.text, settled_before_);
    }
    // Read only above this turn's end line: the answer was not followed live.
    send_text_up_to(streamable(live_, new_cooldown, busy), elapsed, new_cooldown);

    if (busy) {
      busy_seen_ = true;
      stable_since_.reset();
      last_len_ = len;
      touch_job(jobs_, call_id, JobState::Thinking);
      continue;
    }

    // A user's prompt hook kept the prompt from the model: the CLI gave it
    // back to its input box, or drew that a hook stopped it. Settled as the
    // end line is.
    if (auto refusal = kept_back(screen_, own, new_cooldown)) {
      equal_reads_ = equal_now;
      if (equal_reads_ < t_.settle_reads) continue;
      if (refusal->empty()) {
        auto scrolling = scroll_to_notice();
        refusal = co_await std::move(scrolling);
      }
      std::string text =
          std::string(pty::kPromptBlockedCode) + ": " + pty::prompt_blocked_message(*refusal);
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }

    // An upstream failure of this turn: the CLI draws it as its last answer
    // block and goes idle without an end-of-turn line; its line starts "API
    // Error:", or it says it in other words and leaves a placeholder in the
    // input box ("Resend your message to try again"), which no answer does,
    // or the turn's rows end on the CLI's own notice, or hold nothing but
    // its line under the echo (a spent usage limit, a prompt too long).
    // An answer that starts so gets its end line, maybe a frame later: a
    // failure line alone needs the screen to stay so for the stable time;
    // over the placeholder it settles as the end line does (below).
    std::optional<UpstreamError> upstream;
    const bool placeholder = !io_.box_hint().empty();
    if (!new_cooldown && screen_is_idle(screen_)) {
      if (!api_errors.empty() && !block_marker_re().find(own, api_errors.back().end)) {
        upstream = find_upstream_error(own);
      } else if (placeholder) {
        upstream = last_block_failure(own);
      }
      if (!upstream && anchored_) upstream = notice_failure(own);
    }

    staged = staged_.count(req_.session_id);
    const bool footer = !acc_.text.empty() && screen_is_idle(screen_);
    if (new_cooldown && !first_cooldown_) {
      first_cooldown_ = now;
      last_progress_ = now;
      const uint64_t at = unix_time_ms();
      jobs_.update(call_id, [&](JobStatus& j) {
        j.last_pty_activity_at = at;
        j.last_cooldown_at = at;
      });
    }
    if (staged > 0) {
      const uint64_t at = unix_time_ms();
      jobs_.update(call_id, [&](JobStatus& j) {
        j.last_pty_activity_at = at;
        j.last_tool_use_at = at;
        j.staged_tool_calls = static_cast<uint32_t>(std::min<std::size_t>(staged, UINT32_MAX));
        j.state = JobState::ToolUse;
      });
      last_progress_ = now;
    }

    bool signal;
    if (req_.has_tools && staged == 0) {
      signal =
          footer || upstream ||
          (new_cooldown && first_cooldown_ && now - *first_cooldown_ >= t_.tool_cooldown_grace);
    } else {
      signal = footer || upstream || new_cooldown || staged > 0;
    }
    if (!reason_) {
      if (footer) {
        reason_ = new_cooldown ? "cooldown_and_prompt_ready" : "prompt_ready_footer";
      } else if (new_cooldown) {
        reason_ = "cooldown_verb";
      } else if (staged > 0) {
        reason_ = "staged_tool_only";
      }
    }
    // The CLI worked and is idle again, but this turn's prompt is nowhere:
    // whatever its screen shows cannot be told from earlier turns' text.
    const bool lost = !start && busy_seen_ && staged == 0 && screen_is_idle(screen_);
    if (!signal && !lost) continue;

    if (!(markers > 0 || staged > 0 || busy_seen_ || upstream || rows_.lost())) continue;
    // The strongest sign needs only a few equal reads; the others a stable
    // screen for a while. An end line counts as this turn's once the CLI was
    // seen working on it, or when it stands below this turn's own echo (a
    // CLI that answered before the first read was never seen busy).
    const auto box = pty::read_input_box(screen_);
    const bool strongest = !lost && new_cooldown && (busy_seen_ || anchored_) && staged == 0 &&
                           !acc_.text.empty() && box && box->text.empty() && !box->shell &&
                           !box->turn_running;
    // The failure's own sign, as strong: the CLI draws the placeholder with
    // its failure line in one frame, and an answer's box is empty.
    const bool failure_sign = !lost && upstream && placeholder;
    if (strongest || failure_sign) {
      equal_reads_ = equal_now;
      last_len_ = len;
      if (equal_reads_ < t_.settle_reads) continue;
    } else {
      if (len != last_len_) {
        last_len_ = len;
        stable_since_.reset();
        continue;
      }
      if (!stable_since_) stable_since_ = now;
      if (now - *stable_since_ < t_.stable_for) continue;
    }

    if (lost) {
      std::string text =
          "daemon_turn_start_not_found: the CLI answered, but the echo of this turn's prompt is "
          "not on its screen, so its answer cannot be told from earlier turns'";
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }
    if (upstream) {
      std::string text = "daemon_api_error: " + upstream->text;
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }
    if (not_read_whole()) {
      std::string text =
          "daemon_answer_not_read_whole: rows of the answer left the CLI's screen before they "
          "could be read, so the answer read off it would not be the model's";
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }
    if (sender_ && !std::string_view(acc_.text).starts_with(sent_)) {
      std::string text =
          "daemon_claude_api_error: the CLI drew its answer anew after part of the answer was "
          "sent; the answer is incomplete (send it again, or ask whole)";
      co_await write_failure_report();
      co_return unexpected(std::move(text));
    }
    // This screen's text of the turn was read above.
    if (acc_.text.empty() && staged == 0) {
      first_cooldown_.reset();
      stable_since_.reset();
      continue;
    }
    // Whatever was held back is the answer's too: the turn ended without failing.
    send_text_up_to(acc_.text.size(), elapsed, false);
    if (sender_ && text_block_started_) send(ev::BlockStop{0});
    record_capture(reason_);
    co_return acc_.text;
  }
}

}  // namespace

WaitLimits compute_wait_limits(std::optional<uint64_t> timeout_ms,
                               std::optional<uint64_t> max_tokens, uint64_t prompt_bytes,
                               const TurnWaitTimings& timings) {
  WaitLimits l;
  const uint64_t no_progress = ms_of(timings.no_progress);
  l.hard_cap_ms = timeout_ms ? *timeout_ms : ms_of(timings.hard_cap);
  l.no_progress_ms = timeout_ms && *timeout_ms < no_progress ? *timeout_ms : no_progress;
  const uint64_t kib_over = prompt_bytes > 2048 ? (prompt_bytes - 2048) / 1024 : 0;
  l.extra_allowance_ms = saturating_mul(kib_over, ms_of(timings.per_prompt_kib));
  if (max_tokens) {
    l.extra_allowance_ms =
        std::max(l.extra_allowance_ms, saturating_mul(*max_tokens, ms_of(timings.per_max_token)));
  }
  l.no_output_ms =
      std::min(l.hard_cap_ms, saturating_add(l.extra_allowance_ms, ms_of(timings.no_output)));
  l.no_text_ms =
      std::min(l.hard_cap_ms, saturating_add(l.extra_allowance_ms, ms_of(timings.no_text)));
  return l;
}

Task<Result<std::string>> wait_for_turn(pty::SessionIo& io, TurnWaitRequest request,
                                        std::optional<StreamSink> sender, TurnWaitContext context) {
  TurnWait wait(io, std::move(request), std::move(sender), context);
  auto task = wait.run();
  co_return co_await std::move(task);
}

}  // namespace wm
