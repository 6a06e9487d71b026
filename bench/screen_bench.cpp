// The session screen on the turn loop's hot path: feeding the CLI's output
// into the emulator (a whole recorded session with full-screen redraws) and
// rendering the 50 x 200 screen as text, which the turn loop does on every
// poll tick.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/pty/terminal/screen.hpp"

namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::string(WM_FIXTURES_DIR) + "/cli-screens/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every byte of session-max.raw in the reader's 8192-byte chunks, through the
// parser's mutex as the reader thread feeds it.
void BM_FeedSessionMax(benchmark::State& state) {
  const auto raw = fixture("session-max.raw");
  for (auto _ : state) {
    wm::pty::ScreenParser parser;
    for (std::size_t at = 0; at < raw.size(); at += 8192) {
      parser.feed(std::string_view(raw).substr(at, 8192));
    }
    benchmark::DoNotOptimize(&parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_FeedSessionMax);

// A long answer's session (every frame redraws the moved view) fed in the
// reader's chunks, with the frames kept for a turn that follows them, and
// without: what keeping each finished frame's text costs the reader thread.
void BM_FeedLongAnswer(benchmark::State& state, bool followed) {
  const auto raw = fixture("answer-seventy-paragraphs.raw");
  for (auto _ : state) {
    wm::pty::ScreenParser parser;
    if (followed) parser.begin_frames();
    for (std::size_t at = 0; at < raw.size(); at += 8192) {
      parser.feed(std::string_view(raw).substr(at, 8192));
    }
    benchmark::DoNotOptimize(parser.take_frames());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK_CAPTURE(BM_FeedLongAnswer, unfollowed, false);
BENCHMARK_CAPTURE(BM_FeedLongAnswer, frames_kept, true);

// The screen just before the CLI leaves (a full screen of wrapped prompt text
// and chrome), as a snapshot renders it.
void BM_Snapshot(benchmark::State& state) {
  const auto raw = fixture("session-max.raw");
  wm::pty::ScreenParser parser;
  parser.feed(std::string_view(raw).substr(0, raw.rfind("\x1b[?1049l")));
  for (auto _ : state) {
    auto text = parser.text();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Snapshot);

}  // namespace

BENCHMARK_MAIN();
