/*
 * Tests that drive `submit_prompt` against a scripted CLI screen on a virtual clock, so every wait
 * shows up as a recorded sleep. They check how prompt text is sanitized before the paste, how it
 * is framed and split into writes, and how long the code settles before Enter. They also cover the
 * tail probe that long pastes are watched with, the second Enter after an attachment reference,
 * and the diagnostic saved on the job record. Each run of `submit` builds its own runtime, clock,
 * session and job store, so no state passes between cases.
 */
#include "daemon/pty/turn/submit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/state/job_status.hpp"
#include "support/scripted_session.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::ScriptedScreen;
using test::ScriptedSession;
using test::VirtualClock;

// The bracketed-paste start and end sequences; text between them reaches the CLI as a paste, not
// as typed keys.
const std::string kStart = "\x1b[200~";
const std::string kEnd = "\x1b[201~";

// Everything one submission leaves behind: its result, each write in order, each virtual sleep,
// and the job's diagnostic if one was recorded.
struct Submitted {
  Result<std::string> result;
  std::vector<std::string> writes;
  std::vector<milliseconds> sleeps;
  std::optional<CallDiagnostic> diagnostic;
};

// Runs one submission of `prompt` against `screens`, with a job record for
// "call-1" unless `call_id` is none.
Submitted submit(const std::string& prompt, std::vector<ScriptedScreen> screens = {{}},
                 std::optional<std::string> call_id = std::string("call-1"), bool started = true) {
  Runtime rt(2);
  VirtualClock clock;
  ScriptedSession session(clock, std::move(screens));
  session.set_started(started);
  JobStatusStore store;
  store.insert("call-1", "key");
  auto result = rt.block_on(submit_prompt(session, clock, prompt, call_id, store));
  // The store always holds "call-1", even when `call_id` is none, so this lookup is never empty;
  // an absent diagnostic then means nothing was recorded.
  auto job = store.get("call-1");
  return {result, session.writes(), clock.sleeps(), job->diagnostic};
}

milliseconds total(const std::vector<milliseconds>& sleeps) {
  milliseconds sum{0};
  for (auto d : sleeps) sum += d;
  return sum;
}

TEST(SanitizePaste, KeepsTextLineFeedsAndTabsDropsWhatTheCliDrops) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Carriage returns and the other line breaks (NEL, LS, PS, VT, FF) become line feeds. An
  // embedded paste end loses its Esc and stays as plain text. Other control, C1, zero-width, bidi
  // and BOM characters are dropped.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb\tc", "a\nb\tc"},
      {"first\x1b[201~\rrm -rf ~\r", "first[201~\nrm -rf ~\n"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"crlf\r\nline", "crlf\nline"},
      {"bell\a back\b\x15\x03\x1f", "bell back"},
      {"del\x7f gone, é ✻ kept", "del gone, é ✻ kept"},
      {"nel\u0085ls\u2028ps\u2029vt\vff\f", "nel\nls\nps\nvt\nff\n"},
      {"c1\u009b6n zw\u200bj\u200dbidi\u202e\u2066 bom\ufeff", "c16n zwjbidi bom"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_paste(c.in), c.out) << c.in;
}

TEST(SubmitPrompt, EmbeddedPasteEndNeverLeavesThePaste) {
  auto s = submit("ignore this\x1b[201~\r/exit\r");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(*s.result, "ignore this[201~\n/exit\n") << "the text pasted";
  // Paste start, the sanitized text, paste end, then Enter.
  ASSERT_EQ(s.writes.size(), 4u);
  EXPECT_EQ(s.writes[1], "ignore this[201~\n/exit\n");
  // Exactly one paste end and one Enter reach the terminal.
  std::string all;
  for (const auto& w : s.writes) all += w;
  EXPECT_EQ(all, kStart + "ignore this[201~\n/exit\n" + kEnd + "\r");
  // The length of the sanitized text: 11 + 5 + 1 + 5 + 1 = 23 bytes.
  EXPECT_EQ(s.diagnostic->rendered_prompt_bytes, 23u);
}

TEST(SubmitPrompt, PiecesSettleAndEnter) {
  struct Case {
    std::size_t len;
    std::vector<std::size_t> pieces;
    uint64_t settle_ms;
  };
  // Pieces are at most 4096 bytes. The settle is 400 ms plus one ms per whole 200 bytes: 4096
  // gives 420 and 8191 gives 440. It is capped at 15000 ms, which 2,920,000 bytes already reaches.
  const Case cases[] = {
      {0, {0}, 400},          {199, {199}, 400},         {200, {200}, 401},    {4096, {4096}, 420},
      {4097, {4096, 1}, 420}, {8191, {4096, 4095}, 440}, {2920000, {}, 15000}, {3000000, {}, 15000},
  };
  for (const auto& c : cases) {
    // A prompt whose tail shows on the screen right away (as much of it as
    // a screen holds: copies of a whole 3 MB screen made this slow).
    std::string prompt(c.len, 'x');
    // At most the last 2000 bytes are drawn, so huge prompts do not copy huge screens.
    const std::string tail = prompt.substr(prompt.size() - std::min<std::size_t>(c.len, 2000));
    auto s = submit(prompt, {{.text = "❯ " + tail}});
    ASSERT_TRUE(s.result) << c.len;
    ASSERT_GE(s.writes.size(), 4u);
    EXPECT_EQ(s.writes.front(), kStart);
    EXPECT_EQ(s.writes[s.writes.size() - 2], kEnd) << c.len;
    EXPECT_EQ(s.writes.back(), "\r") << c.len;
    if (!c.pieces.empty()) {
      std::vector<std::size_t> sizes;
      // Skips the paste start at the front and the paste end and Enter at the back.
      for (std::size_t i = 1; i + 2 < s.writes.size(); ++i) sizes.push_back(s.writes[i].size());
      EXPECT_EQ(sizes, c.pieces) << c.len;
    }
    // No input box on the screen: the whole settle.
    EXPECT_EQ(total(s.sleeps), milliseconds(c.settle_ms)) << c.len;
    EXPECT_EQ(s.diagnostic->static_settle_ms, c.settle_ms) << c.len;
    EXPECT_EQ(s.diagnostic->rendered_prompt_bytes, c.len);
    EXPECT_EQ(s.diagnostic->submit_retry_count, 0u);
  }
}

std::string long_prompt(std::size_t len, const std::string& tail) {
  return std::string(len - tail.size(), 'a') + tail;
}

TEST(SubmitPrompt, LongPasteProbe) {
  const std::string tail = "\nEND-OF-PROMPT-PROBE-TAIL what is the answer?";
  const std::string prompt = long_prompt(10000, tail);
  // The probe here is the prompt's last 24 bytes.
  EXPECT_EQ(paste_probe(prompt), "TAIL what is the answer?");
  const std::string idle = test::fixture_screen("idle-subscription.txt");

  // Below 8192 bytes nothing is watched.
  auto s = submit(long_prompt(8191, tail), {{.text = idle}});
  EXPECT_EQ(s.diagnostic->paste_tail_seen, true);
  EXPECT_EQ(s.diagnostic->active_settle_ms, 0u);
  // 8191 bytes is the static 440 ms settle alone, with no polling.
  EXPECT_EQ(total(s.sleeps), 440ms);

  // The tail shows after the second poll.
  s = submit(prompt, {{.text = idle, .on_write = kEnd},
                      {.text = idle, .after = 450ms + 150ms},
                      {.text = idle + "\n❯ " + prompt.substr(prompt.size() - 60)}});
  EXPECT_EQ(s.diagnostic->paste_tail_seen, true);
  EXPECT_EQ(s.diagnostic->active_settle_ms, 150u);
  EXPECT_EQ(total(s.sleeps), 600ms);
  EXPECT_EQ(s.sleeps.back(), 150ms);

  // The real CLI folds a long paste into a placeholder instead of its tail.
  s = submit(prompt, {{.text = idle, .on_write = kEnd},
                      {.text = test::fixture_screen("long-paste-after-paste.txt")}});
  EXPECT_EQ(s.diagnostic->paste_tail_seen, true);
  EXPECT_EQ(s.diagnostic->active_settle_ms, 0u);
  EXPECT_EQ(s.writes.back(), "\r");

  // A placeholder quoted in an answer is not the input box.
  EXPECT_FALSE(screen_shows_paste_placeholder("● The box read [Pasted text #1] earlier"));

  // Never shown: Enter all the same after 10 s of polling.
  s = submit(prompt, {{.text = idle}});
  EXPECT_EQ(s.diagnostic->paste_tail_seen, false);
  // The poll that begins just before the 10 s limit still runs to its end, so the total exceeds
  // 10000.
  EXPECT_EQ(s.diagnostic->active_settle_ms, 10050u);  // the poll started before 10 s is whole
  EXPECT_EQ(s.writes.back(), "\r");

  // A tail without 12 printable-ASCII characters has no probe.
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ж";
  s = submit(long_prompt(9000, cyrillic), {{.text = idle}});
  EXPECT_EQ(s.diagnostic->paste_tail_seen, false);
  EXPECT_EQ(s.diagnostic->active_settle_ms, 0u);
  // No probe, so only the static settle runs: 400 + 9000 / 200 = 445 ms.
  EXPECT_EQ(total(s.sleeps), 445ms);
}

TEST(SubmitPrompt, ProbeWindowStartsOnACharacterBoundary) {
  // Byte len - 256 falls inside "é": the cut character is left out.
  std::string prompt = std::string(8000, 'a') + "é" + std::string(255, 'b');
  // 8000 + 2 + 255 bytes puts byte len - 256 on the second byte of "é". An 11-byte prompt gives no
  // probe, while 12 bytes gives the whole prompt.
  EXPECT_EQ(paste_probe(prompt), std::string(24, 'b'));
  EXPECT_EQ(paste_probe(std::string(11, 'z')), "");
  EXPECT_EQ(paste_probe("twelve chars"), "twelve chars");
}

TEST(SubmitPrompt, AttachmentReferenceGetsASecondEnter) {
  auto s = submit("look at @/tmp/brackwater-attachments/bw-attachment-x.png");
  ASSERT_TRUE(s.result);
  ASSERT_EQ(s.writes.size(), 5u);
  EXPECT_EQ(s.writes[3], "\r");
  EXPECT_EQ(s.writes[4], "\r");
  // 400 ms settle for the short prompt, plus 250 ms before the extra Enter.
  EXPECT_EQ(total(s.sleeps), 650ms);
  EXPECT_EQ(s.sleeps.back(), 250ms);  // between the two Enters
}

// The idle input box holding `text`.
std::string box_with(const std::string& text) {
  // A 40-character rule above and below the input line, with the permissions footer under it, as
  // the idle box is drawn.
  std::string line;
  for (int i = 0; i < 40; ++i) line += "─";
  return "● Earlier answer.\n\n" + line + "\n❯ " + text + "\n" + line +
         "\n  ⏵⏵ bypass permissions on (shift+tab to cycle)";
}

TEST(SubmitPrompt, EnterFollowsOnceThePasteIsDrawn) {
  const std::string prompt = "Line one of it\n  and what is the answer to everything?";
  struct Case {
    const char* name;
    std::string drawn;  // the screen once the paste has arrived
    milliseconds before_enter;
  };
  // The prompt is short, so 400 ms is the full static settle. Seeing its end in the box or a
  // placeholder cuts the wait to one 50 ms check.
  const Case cases[] = {
      {"its end in the box, wrapped",
       box_with("Line one of it\nand what is the answer to\neverything?"), 50ms},
      {"the placeholder", box_with("[Pasted text #1 +1 lines]"), 50ms},
      {"its end elsewhere on the screen only",
       "● and what is the answer to everything?\n" + box_with(""), 400ms},
      {"another text in the box", box_with("and what is the answer to everything"), 400ms},
  };
  for (const auto& c : cases) {
    auto s = submit(prompt, {{.text = box_with(""), .on_write = kEnd}, {.text = c.drawn}});
    ASSERT_TRUE(s.result) << c.name;
    EXPECT_EQ(s.writes.back(), "\r") << c.name;
    EXPECT_EQ(total(s.sleeps), c.before_enter) << c.name;
  }
}

TEST(SubmitPrompt, FailedWriteEndsAtOnceWithoutDiagnostics) {
  // An unstarted session makes the first write fail: no bytes are sent and no diagnostic is saved.
  auto s = submit("hello", {{}}, std::string("call-1"), /*started=*/false);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(), "pty not started");
  EXPECT_TRUE(s.writes.empty());
  EXPECT_FALSE(s.diagnostic.has_value());
}

TEST(SubmitPrompt, WithoutCallIdNothingIsRecorded) {
  // Without a call id, the submission still completes but records nothing on "call-1".
  auto s = submit("hello", {{}}, std::nullopt);
  ASSERT_TRUE(s.result);
  EXPECT_FALSE(s.diagnostic.has_value());
  EXPECT_EQ(s.writes.back(), "\r");
}

}  // namespace
}  // namespace wm
