// Reading a screen never throws, whatever it holds: every screen reader, and
// the turn wait over scripted screens, run over many generated screens made
// of the CLI's own rows ("API Error:" blocks with digits of any script,
// cooldown and spinner lines, echoes, boxes, dialogs) mixed with long rows,
// wide characters and broken UTF-8. A seeded generator keeps failures
// repeatable; the sizes keep the whole run within a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "daemon/pty/reading/accumulator.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/pty/reading/prompt_echo.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/turn/input_box.hpp"
#include "daemon/pty/turn/model_switch.hpp"
#include "daemon/pty/turn/turn_anchor.hpp"
#include "daemon/pty/turn/turn_wait.hpp"
#include "daemon/state/job_status.hpp"
#include "daemon/state/staged_tool_calls.hpp"
#include "support/scripted_session.hpp"

namespace wm::screen_fuzz {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Zero to nine in the scripts whose digits `\d` matches besides ASCII.
const std::vector<std::vector<std::string>> kDigitSets = {
    {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
    {"٠", "١", "٢", "٣", "٤", "٥", "٦", "٧", "٨", "٩"},
    {"۰", "۱", "۲", "۳", "۴", "۵", "۶", "۷", "۸", "۹"},
    {"०", "१", "२", "३", "४", "५", "६", "७", "८", "९"},
    {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"},
};

class ScreenMaker {
 public:
  explicit ScreenMaker(uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(unsigned in) { return below(in) == 0; }

  // A number of 0 to 5 digits, each from one script or, now and then, mixed.
  std::string number() {
    const auto& set = kDigitSets[below(kDigitSets.size())];
    std::string out;
    for (std::size_t n = below(6); n > 0; --n)
      out += chance(6) ? kDigitSets[below(kDigitSets.size())][below(10)] : set[below(10)];
    return out;
  }

  std::string words() {
    static const std::vector<std::string> kWords = {
        "the",  "answer", "is",        "42.",   "API",  "Error:",    "Err",
        "esc",  "to",     "interrupt", "?",     "for",  "shortcuts", "日本語",
        "é",    "😀",      "\t",        "·",     "…",    "⎿",         "(ctrl+o to expand)",
        "❯",    "●",      "✻",         "Baked", "Yes,", "2.",        "/model",
        "opus", "Sonnet", "5.5",       "─────", "\xff", "\xc3",      "\xe2\x96",
        "\r",   "@/x",    "[Pasted",   "text",  "#",    "hidden)",   "\xef\xbf\xbd"};
    std::string out;
    for (std::size_t n = 1 + below(12); n > 0; --n) {
      if (!out.empty()) out += ' ';
      out += chance(5) ? number() : kWords[below(kWords.size())];
    }
    return out;
  }

  std::string api_error() {
    std::string out = chance(4) ? "API Error:" : "API Error: ";
    out += number();
    if (!chance(3)) out += " " + words();
    return out;
  }

  std::string row() {
    switch (below(22)) {
      case 0:
        return "● " + api_error();
      case 1:
        return "⏺ " + api_error();
      case 2:
        return "  " + api_error();
      case 3:
        return "● " + words();
      case 4:
        return "• " + words();
      case 5:
        return "  " + words();
      case 6:
        return "❯ " + words();
      case 7:
        return "✻ Baked for " + number() + "s · done " + number() + ":" + number() + " PM";
      case 8:
        return "✻ Churned for " + number() + "m " + number() + "s";
      case 9:
        return "✢ Baking… (" + number() + "s · ↓ " + number() + " tokens)";
      case 10:
        return ruler(below(260));
      case 11:
        return chance(2) ? "❯ " : "! ";
      case 12:
        return "  ⏵⏵ bypass permissions on (shift+tab to cycle) · esc to interrupt";
      case 13:
        return "  ? for shortcuts";
      case 14:
        return chance(2) ? "Enter to confirm · Esc to cancel" : "❯ 1. Yes";
      case 15:
        return chance(2) ? "  2. Yes, and don't ask again" : "Switch model?";
      case 16:
        return "  ⎿  Set model to " + words() + " · Kept model as " + words();
      case 17:
        return "● Read(" + words() + ")";
      case 18:
        return "  ──── (~" + number() + " KB hidden) ────";
      case 19:
        return std::string(20 + below(200), ' ') + words();
      case 20:
        return long_row();
      default:
        return "";
    }
  }

  std::string screen() {
    std::string out;
    for (std::size_t n = below(60); n > 0; --n) out += row() + "\n";
    if (chance(2)) out += box();
    // Now and then a row cut inside a character at the end.
    if (chance(8)) out += "● API Error: \xd9";
    return out;
  }

  std::string box() {
    return ruler(200) + "\n❯ " + (chance(3) ? words() : "") + "\n" + ruler(200) + "\n" +
           (chance(2) ? "  ⏵⏵ bypass permissions on (shift+tab to cycle)"
                      : "  ⏵⏵ bypass permissions on · esc to interrupt");
  }

 private:
  static std::string ruler(std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += "─";
    return r;
  }

  // A row filled to the last column or past it, with wide characters now and then.
  std::string long_row() {
    std::string r = chance(2) ? "● " : "  ";
    while (display_width(r) < 196 + below(10)) r += chance(4) ? "字" : "x";
    return r;
  }

  std::mt19937 rng_;
};

// Every reader of a screen, given the screen read before it as its baseline.
void read_all(const std::string& screen, const std::string& before, ScreenMaker& make) {
  const auto upstream = find_upstream_error(screen);
  if (upstream) {
    EXPECT_TRUE(upstream->text.starts_with("API Error:")) << upstream->text;
    EXPECT_LE(upstream->status.value_or(0), 999u);
  }
  if (const auto line = last_block_failure(screen)) {
    EXPECT_LE(line->status.value_or(0), 999u);
  }
  TextAccumulator acc;
  for (bool from_top : {false, true}) {
    for (bool started : {false, true}) {
      const OwnTurnText own = own_turn_text(screen, from_top, started);
      EXPECT_LE(own.before_api_error, own.text.size());
      accumulate_text(acc, own.text);
      (void)may_be_api_error(own.text);
    }
  }
  (void)extract_turn_output(screen);
  (void)latest_turn_text(screen);
  (void)strip_tui_chrome(screen);
  (void)join_wrapped_lines(screen);
  const std::string_view area = conversation_area(screen);
  (void)screen_is_busy(screen);
  (void)screen_has_dialog(screen);
  (void)screen_input_box_idle(screen);
  (void)screen_is_idle(screen);
  (void)detect_model_from_screen(screen);
  (void)count_block_markers(screen);
  (void)count_cooldown_lines(screen);
  (void)display_width(screen);
  (void)screen_tail_with_markers(screen);
  (void)count_answer_start_occurrences(screen);
  (void)failure_snapshot({make.below(5), make.below(5)}, screen);
  for (std::string_view row : split_lines(screen)) {
    (void)is_prompt_echo_row(row);
    (void)is_right_aligned_notice(row);
  }
  const auto echoes = prompt_echoes(area);
  const std::string key = echo_key(make.words());
  for (const auto& e : echoes) (void)echo_shows(e, key);
  (void)echo_tail_at_top(area, key);
  (void)pty::read_input_box(screen);
  (void)is_permission_prompt(screen);
  (void)permission_scan_region(screen);
  (void)confirmed_model_family(screen);
  (void)screen_asks_switch_model(screen);
  (void)baseline_on_screen(before, screen);
  pty::TurnAnchor anchor(make.words(), before);
  (void)anchor.locate(area, echoes);
}

TEST(ScreenReading, NeverThrowsOnGeneratedScreens) {
  ScreenMaker make(20240611);
  std::string before;
  for (int i = 0; i < 1000; ++i) {
    const std::string screen = make.screen();
    SCOPED_TRACE("screen " + std::to_string(i));
    EXPECT_NO_THROW(read_all(screen, before, make)) << screen;
    before = screen;
  }
}

// The turn wait over a few generated screens in turn, its limit short (on a
// virtual clock): it ends with an answer or an error text, never an exception.
TEST(ScreenReading, TurnWaitNeverThrowsOnGeneratedScreens) {
  ScreenMaker make(777);
  Runtime rt(2);
  for (int run = 0; run < 60; ++run) {
    test::VirtualClock clock;
    std::vector<test::ScriptedScreen> screens;
    for (std::size_t n = 1 + make.below(6); n > 0; --n)
      screens.push_back({.text = make.screen(),
                         .after = milliseconds(100 + make.below(300)),
                         .box_hint = make.below(2) ? "Once fixed, resend your message" : ""});
    const std::string baseline = make.screen();
    test::ScriptedSession session(clock, screens);
    JobStatusStore jobs;
    jobs.insert("call", "key");
    StagedToolCallStore staged;
    auto [sink, stream] = make_stream_pair();
    TurnWaitRequest request{.timeout_ms = 2000,
                            .session_id = "session",
                            .baseline_screen = baseline,
                            .call_id = "call",
                            .has_tools = make.chance(3),
                            .prompt = make.words()};
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_NO_THROW(
        rt.block_on(wait_for_turn(session, std::move(request), std::move(sink),
                                  {.clock = &clock, .jobs = &jobs, .staged = &staged})));
  }
}

}  // namespace
}  // namespace wm::screen_fuzz
