// The turn loop reads the whole screen on every 100 ms tick: every screen
// reader on one screen text (after the frame the CLI drew is fed), and the
// answer extraction plus accumulation with a long answer already gathered.
#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pty/reading/accumulator.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/reading/turn_rows.hpp"
#include "daemon/pty/terminal/screen.hpp"

namespace wm {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(WM_FIXTURES_DIR) + "/cli-screens/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Every reader the turn loop runs on one tick's screen.
void read_everything(const std::string& s) {
  benchmark::DoNotOptimize(screen_is_busy(s));
  benchmark::DoNotOptimize(screen_has_dialog(s));
  benchmark::DoNotOptimize(screen_is_idle(s));
  benchmark::DoNotOptimize(detect_model_from_screen(s));
  benchmark::DoNotOptimize(count_block_markers(s));
  benchmark::DoNotOptimize(count_cooldown_lines(s));
  benchmark::DoNotOptimize(is_permission_prompt(s));
  benchmark::DoNotOptimize(find_upstream_error(s));
  benchmark::DoNotOptimize(latest_turn_text(s));
  benchmark::DoNotOptimize(own_turn_text(s, true, true));
}

// A full 50 x 200 screen: 44 rows of answer text up to the wrap column,
// then the spinner, the input box and the footer.
std::string full_screen() {
  std::string s;
  for (int r = 0; r < 44; ++r) {
    std::string row = r == 0 ? "● " : "  ";
    while (row.size() < 190) row += "word" + std::to_string(r) + " é ";
    s += row + "\n";
  }
  s += "✢ Writing… (12s · ↓ 900 tokens)\n";
  s += std::string(180, ' ') + "◐ medium · /effort\n";
  std::string ruler;
  for (int i = 0; i < 200; ++i) ruler += "─";
  s += ruler + "\n❯\u00a0\n" + ruler + "\n";
  s += "  ⏵⏵ bypass permissions on (shift+tab to cycle) · esc to interrupt";
  return s;
}

// One whole tick: the snapshot of the 50 x 200 screen of a recorded session
// (the last screen of each session before the CLI leaves), then every reader.
void BM_SnapshotAndReaders(benchmark::State& state, const char* session) {
  std::string raw = fixture(session);
  pty::ScreenParser parser;
  parser.feed(std::string_view(raw).substr(0, raw.rfind("\x1b[?1049l")));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = parser.text();
    read_everything(s);
    bytes = s.size();
  }
  state.counters["screen_bytes"] = static_cast<double>(bytes);
}

void BM_ScreenReaders(benchmark::State& state, const std::string& s) {
  for (auto _ : state) read_everything(s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// A frame of a 50 x 200 screen as the CLI 2.1.328 draws a long answer: no
// spaces written, each word placed at its column, rows reached by cursor
// moves. With `emoji`, every few words an emoji, a wide one of a single code
// point written as it is, one of several code points with the CLI's trick
// (a space in its second column, back, the code points, CR, the column after).
struct AnswerFrame {
  std::string bytes;
  std::string last_word;  // of the last answer row
};
AnswerFrame answer_frame(bool emoji) {
  static constexpr std::array<std::string_view, 19> kWords = {
      "value", "give",   "other",  "answer",  "table",     "number", "show",
      "make",  "large",  "build",  "fast",    "place",     "note",   "write",
      "error", "screen", "client", "request", "paragraph."};
  static constexpr std::array<std::string_view, 4> kSingle = {"✅", "🎉", "✨", "🚀"};
  static constexpr std::array<std::string_view, 5> kJoined = {"👨\u200d👩\u200d👧", "⚠\ufe0f",
                                                              "👍🏽", "🇩🇪", "1\ufe0f\u20e3"};
  constexpr int kCols = 200, kAnswerRows = 44;
  std::string out, last_word;
  std::size_t word = 0, emojis = 0;
  for (int r = 1; r <= kAnswerRows; ++r) {
    if (r == 1) {
      out += "\x1b[1;1H\x1b[38;5;231m●\x1b[3G\x1b[39m";
    } else if (r % 8 == 0) {
      out += "\x1b[" + std::to_string(r) + ";1H\x1b[2C";
    } else {
      out += "\r\x1b[2C\x1b[1B";
    }
    int col = 3;  // where the cursor stands
    for (int at = 3;;) {
      const bool glyph = emoji && word % 5 == 4;
      std::string_view w = kWords[word % kWords.size()];
      const int width = glyph ? 2 : static_cast<int>(w.size());
      if (at + width - 1 > kCols) break;
      ++word;
      const std::string column = "\x1b[" + std::to_string(at) + "G";
      if (!glyph) {
        if (at != col) out += column;
        out += w;
        last_word = w;
      } else if (emojis++ % 2 == 0) {
        if (at != col) out += column;
        out += kSingle[(emojis / 2) % kSingle.size()];
      } else {
        out += "\x1b[" + std::to_string(at + 1) + "G \x1b[" + std::to_string(at) + "G";
        out += kJoined[(emojis / 2) % kJoined.size()];
        out += "\r\x1b[" + std::to_string(at + 2) + "G";
      }
      col = at + width;
      at += width + 1;
    }
  }
  out += "\x1b[45;1H\x1b[38;5;174m✢\x1b[3G\x1b[38;5;216mWriting…";
  out += "\x1b[12G\x1b[38;5;246m(12s · ↓ 900 tokens)\x1b[39m";
  out += "\r\x1b[180C\x1b[1B\x1b[38;5;246m◐ medium · /effort";
  std::string ruler;
  for (int i = 0; i < kCols; ++i) ruler += "─";
  out += "\r\x1b[1B\x1b[38;5;244m" + ruler;
  out += "\r\x1b[1B\x1b[39m❯\u00a0";
  out += "\r\x1b[1B\x1b[38;5;244m" + ruler;
  out += "\r\x1b[1B\x1b[2C\x1b[38;5;211m⏵⏵ bypass permissions on\x1b[39m";
  out += " (shift+tab to cycle) · esc to interrupt";
  out += "\x1b[50;1H\x1b[48;3H";
  return {out, last_word};
}

// One frame fed in the reader's 8192-byte chunks into a screen that shows
// the frame before (the CLI redraws over it), its text read, then every
// reader of a tick.
void BM_FeedAndReadScreen(benchmark::State& state, bool emoji) {
  const AnswerFrame drawn = answer_frame(emoji);
  const std::string& frame = drawn.bytes;
  pty::Screen screen;
  screen.feed("\x1b[?1049h\x1b[2J\x1b[H");
  screen.feed(frame);
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < frame.size(); at += 8192)
      screen.feed(std::string_view(frame).substr(at, 8192));
    std::string s = screen.text();
    read_everything(s);
    text_bytes = s.size();
  }
  // The answer reads from its first word to its last.
  const std::string answer = own_turn_text(screen.text(), true, true).text;
  if (!answer.starts_with("value give other") || !answer.ends_with(drawn.last_word))
    state.SkipWithError("the answer did not read");
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["screen_bytes"] = static_cast<double>(text_bytes);
}

// A 100 KB answer scrolling through the screen: the accumulator holds all of
// it but the newest row, the screen shows its last 44 rows.
struct LongAnswer {
  std::vector<std::string> rows;
  std::string gathered;  // everything but the last row, as the accumulator joined it
  std::string screen;
  LongAnswer() {
    int n = 0;
    std::size_t bytes = 0;
    while (bytes < 100 * 1024) {
      std::string row = "Paragraph " + std::to_string(n++) + " of the long answer, ";
      while (row.size() < 180) row += "filler " + std::to_string(n) + " ";
      bytes += row.size() + 2;
      rows.push_back(row);
    }
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) gathered += (i ? "\n\n" : "") + rows[i];
    for (std::size_t i = rows.size() - 22; i < rows.size(); ++i) screen += "  " + rows[i] + "\n\n";
    screen += "✢ Writing…\n────────\n❯\u00a0\n────────\n  esc to interrupt";
  }
};

void BM_LiveTextAndAccumulate100K(benchmark::State& state) {
  LongAnswer a;
  TextAccumulator base;
  base.text = a.gathered;
  base.last_input = "something else";
  std::size_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TextAccumulator acc = base;
    state.ResumeTiming();
    std::string live = own_turn_text(a.screen, true, true).text;
    appended = accumulate_text(acc, live).size();
    benchmark::DoNotOptimize(appended);
  }
  if (appended == 0) state.SkipWithError("the new row was not appended");
}

void BM_ExtractAndAccumulate100K(benchmark::State& state) {
  LongAnswer a;
  // The last block's bullet still on the screen: extraction has a block to cut.
  std::string done = "● " + a.screen.substr(2);
  done.replace(done.find("✢ Writing…"), std::string("✢ Writing…").size(),
               "✻ Churned for 90s · done 1:50 PM");
  TextAccumulator base;
  base.text = a.gathered;
  for (auto _ : state) {
    state.PauseTiming();
    TextAccumulator acc = base;
    state.ResumeTiming();
    TurnOutput out = extract_turn_output(done);
    std::string joined;
    for (const auto& b : out.blocks)
      if (auto* t = std::get_if<TextBlock>(&b)) joined += (joined.empty() ? "" : "\n\n") + t->text;
    benchmark::DoNotOptimize(accumulate_text(acc, joined));
  }
}

// An input that shares no 16-byte run with a 100 KB text: every step of the
// overlap search runs to its end.
void BM_AccumulateNoOverlap100K(benchmark::State& state) {
  LongAnswer a;
  TextAccumulator base;
  base.text = a.gathered;
  std::string input(8 * 1024, 'z');
  for (auto _ : state) {
    TextAccumulator acc = base;
    benchmark::DoNotOptimize(accumulate_text(acc, input));
  }
}

// A 100 KB answer gathered from the screen's windows: all but its last two
// rows read, and the window of its last 44 rows, which moved by a row.
struct GatheredAnswer {
  TurnRows gathered;
  std::string window;
  GatheredAnswer() {
    LongAnswer a;
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
      rows.push_back((i ? "  " : "● ") + a.rows[i]);
      rows.push_back("");
    }
    std::string first;
    for (std::size_t i = 0; i + 2 < rows.size(); ++i) first += rows[i] + "\n";
    gathered.add(first, false);
    for (std::size_t i = rows.size() - 44; i < rows.size(); ++i) window += rows[i] + "\n";
  }
};

// What a turn does with each frame: the window joined to the rows gathered.
void BM_GatherWindow100K(benchmark::State& state) {
  GatheredAnswer a;
  for (auto _ : state) {
    state.PauseTiming();
    TurnRows gathered = a.gathered;
    state.ResumeTiming();
    if (gathered.add(a.window, true) != TurnRows::Read::Joined) state.SkipWithError("not joined");
  }
}

// What a streamed turn does at most every tick while the CLI works: the
// answer text of all the rows gathered and of the settled ones.
void BM_ReadGatheredAnswer100K(benchmark::State& state) {
  GatheredAnswer a;
  a.gathered.add(a.window, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(own_turn_text(a.gathered.text(), false, true).text);
    benchmark::DoNotOptimize(own_turn_text(a.gathered.settled_text(), false, true).text);
  }
}

BENCHMARK_CAPTURE(BM_ScreenReaders, turn_done_long_wrapped, fixture("turn-done-long-wrapped.txt"));
BENCHMARK_CAPTURE(BM_ScreenReaders, dialog_permission,
                  fixture("dialog-permission-default-mode.txt"));
BENCHMARK_CAPTURE(BM_ScreenReaders, full_50x200, full_screen());
BENCHMARK_CAPTURE(BM_SnapshotAndReaders, session_max, "session-max.raw");
BENCHMARK_CAPTURE(BM_SnapshotAndReaders, session_main, "session-main.raw");
BENCHMARK_CAPTURE(BM_SnapshotAndReaders, session_tools, "session-tools.raw");
BENCHMARK_CAPTURE(BM_FeedAndReadScreen, plain, false);
BENCHMARK_CAPTURE(BM_FeedAndReadScreen, emoji, true);
BENCHMARK(BM_LiveTextAndAccumulate100K);
BENCHMARK(BM_ExtractAndAccumulate100K);
BENCHMARK(BM_AccumulateNoOverlap100K);
BENCHMARK(BM_GatherWindow100K);
BENCHMARK(BM_ReadGatheredAnswer100K);

}  // namespace
}  // namespace wm

BENCHMARK_MAIN();
