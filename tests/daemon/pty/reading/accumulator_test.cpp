#include "daemon/pty/reading/accumulator.hpp"
#include "daemon/pty/reading/prompt_echo.hpp"
#include "daemon/pty/reading/screen_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/scripted_session.hpp"
#include "support/temp_dir.hpp"

namespace wm {

void PrintTo(const UpstreamError& e, std::ostream* os) {
  *os << "{" << (e.status ? std::to_string(*e.status) : "none") << ", \"" << e.message << "\", \""
      << e.text << "\"}";
}

namespace {

using wm::test::fixture_screen;
using wm::test::with_call_pens;

const std::string kCli(1, kCliRow);

std::vector<std::string> texts_of(const TurnOutput& out) {
  std::vector<std::string> texts;
  for (const auto& b : out.blocks)
    if (auto* t = std::get_if<TextBlock>(&b)) texts.push_back(t->text);
  return texts;
}

const std::string kPara =
    "This is a long line of mock answer text that goes on and on This is a long line of mock "
    "answer text that goes on and on This is a long line of mock answer text that goes on and on "
    "This is a long line of mock answer text that goes on and on This is a long line of mock "
    "answer text that goes on and on";

TEST(ExtractTurnOutput, RecordedScreens) {
  std::string long_answer;
  for (int i = 1; i <= 6; ++i)
    long_answer += "Paragraph " + std::to_string(i) + ". " + kPara + "\n\n";
  long_answer += "The answer is 42.";
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"turn-done-short.txt", {"The answer is 42."}},
      {"turn-done-second.txt", {"The answer is 42."}},
      {"several-turns-done.txt", {"The answer is 42."}},
      {"bash-collapsed.txt", {"Tool done. The answer is 42."}},
      {"tool-call-done.txt", {"Calling the tool.", "Tool done. The answer is 42."}},
      // The echo of the long prompt (fold and indented rows) is no block.
      {"long-paste-done.txt", {"The answer is 42."}},
      // Hard-wrapped rows joined, the hanging indent removed.
      {"turn-done-long-wrapped.txt", {long_answer}},
      // A failed call draws no cooldown line: nothing completed.
      {"turn-api-error.txt", {}},
  };
  for (const auto& [file, want] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(texts_of(extract_turn_output(with_call_pens(fixture_screen(file)))), want);
  }
  // The region keeps the echoed prompt; the earlier turn is left out.
  EXPECT_EQ(extract_turn_output(fixture_screen("turn-done-second.txt")).text,
            "❯ And again, what is the answer?\n\n● The answer is 42.");
}

TEST(ExtractTurnOutput, RegionsAndToolCalls) {
  // Text before the first marker is in the region's text, in no block.
  auto out = extract_turn_output("> the prompt\n● Hello there\n✻ Cogitated for 2s");
  EXPECT_EQ(out.text, "> the prompt\n● Hello there");
  EXPECT_EQ(texts_of(out), std::vector<std::string>{"Hello there"});

  // With two cooldown lines only what lies between them.
  out = extract_turn_output("● old\n✻ Baked for 1s\n● new\n✻ Baked for 2s\n● later");
  EXPECT_EQ(texts_of(out), std::vector<std::string>{"new"});

  EXPECT_TRUE(extract_turn_output("● no cooldown yet").blocks.empty());
  EXPECT_EQ(extract_turn_output("● no cooldown yet").text, "");

  // A drawn tool call: name and argument text, a fresh native id.
  const std::string drawn = "◍ Read(/etc/hosts (copy))\n  ⎿  Read 12 lines\n✻ Baked for 1s";
  out = extract_turn_output(drawn);
  ASSERT_EQ(out.blocks.size(), 1u);
  auto* use = std::get_if<ToolUseBlock>(&out.blocks[0]);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->name, "Read");
  EXPECT_EQ(use->input, (Json{{"raw", "/etc/hosts (copy)"}}));
  ASSERT_EQ(use->id.size(), std::string("toolu_native_").size() + 36);
  EXPECT_TRUE(use->id.starts_with("toolu_native_"));
  EXPECT_NE(std::get<ToolUseBlock>(extract_turn_output(drawn).blocks.at(0)).id, use->id);

  out = extract_turn_output("◍ Bash(ls) (ctrl+o to expand)\n✻ Baked for 1s");
  EXPECT_TRUE(std::holds_alternative<ToolUseBlock>(out.blocks.at(0)));
  // The CLI's line for a call of the daemon's tools, a block of its own or
  // under the model's: neither a call nor text.
  EXPECT_EQ(texts_of(extract_turn_output("◍ Calling bw…\n\n● Said.\n\n" + kCli +
                                         " Called bw\n✻ Baked for 1s")),
            std::vector<std::string>{"Said."});
  // The model's bullet: its text, every row of it, however it opens.
  EXPECT_EQ(texts_of(extract_turn_output("● Read(/etc/hosts)\n  more\n✻ Baked for 1s")),
            std::vector<std::string>{"Read(/etc/hosts)\nmore"});
  EXPECT_EQ(texts_of(extract_turn_output("● Read(x) shows it.\n  ⎿ marks it\n✻ Baked for 1s")),
            std::vector<std::string>{"Read(x) shows it.\n⎿ marks it"});
  EXPECT_EQ(texts_of(extract_turn_output("● Bash(ls) (ctrl+o to expand)\n✻ Baked for 1s")),
            std::vector<std::string>{"Bash(ls) (ctrl+o to expand)"});
  // A row of the model's that reads like the end line ends nothing.
  EXPECT_EQ(texts_of(extract_turn_output(
                "❯ q\n\n● Cooked:\n\n  ✻ Cooked for 5s · done 1:02 PM\n\n  after\n\n"
                "✻ Worked for 2s · done 1:03 PM")),
            std::vector<std::string>{"Cooked:\n\n✻ Cooked for 5s · done 1:02 PM\n\nafter"});
}

// A turn that ended with its end line is an answer: its blocks that start
// with "API Error:" are text blocks like the others.
TEST(ExtractTurnOutput, ApiErrorBlocksOfACompletedTurnAreText) {
  const std::string said = "API Error: 400 is what the old server said…";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"❯ q\n\n● " + said + "\n\n✻ Baked for 1s · done 1:00 PM", {said}},
      {"❯ q\n\n● First.\n\n● " + said + "\n  and more\n\n✻ Baked for 1s",
       {"First.", said + "\nand more"}},
      {"❯ q\n\n● API Error: ٤٠٤ …\n\n✻ Baked for 1s", {"API Error: ٤٠٤ …"}},
  };
  for (const auto& [screen, want] : cases) {
    EXPECT_EQ(texts_of(extract_turn_output(screen)), want) << screen;
  }
}

// The rows after the latest echo on a recorded screen: a turn's own rows.
std::string rows_after_echo(const std::string& screen) {
  const std::string_view area = conversation_area(screen);
  const auto echoes = prompt_echoes(area);
  return std::string(echoes.empty() ? area : area.substr(echoes.back().end));
}

TEST(OwnTurnText, RowsOfATurnInProgress) {
  const std::pair<std::string, std::string> cases[] = {
      // Only the spinner after the echo.
      {rows_after_echo(fixture_screen("turn-streaming.txt")), ""},
      // The MCP call line is chrome, the model's sentence is the answer.
      {rows_after_echo(with_call_pens(fixture_screen("tool-call-running.txt"))),
       "Calling the tool."},
      {"● First block\n  goes on\n\n● Second", "First block\ngoes on\n\nSecond"},
      {"◍ Edit(a.txt)\n  ⎿  Updated\n● After the edit", "After the edit"},
      // A call running, its bullet blinked off, and what it ran, in the CLI's grey.
      {"● Let me check.\n\n◍ Say hi\n" + kCli + " ⎿  $ echo hi\n", "Let me check."},
      // The model's block opens like a drawn call: its white bullet says whose it is.
      {"● Bash(npm test)\n  ⎿  3 passed\n", "Bash(npm test)\n⎿  3 passed"},
      // A call that failed: the CLI's summary and its error start in its
      // grey, whatever follows; the model's blocks around them.
      {"● Let me check.\n\n" + kCli + " Ran 1 shell command · 1 failed\n\n● It failed with 3.",
       "Let me check.\n\nIt failed with 3."},
      {"● Let me note it.\n" + kCli + " ⎿  Error: No such tool available: TodoWrite. …\n\n● Noted.",
       "Let me note it.\n\nNoted."},
      // Under load the blinked bullet of a call of the client's tool may
      // stand beside a blank written with its text: the screen marks it all
      // the same.
      {"● Calling the tool.\n\n◍ Calling bw…\n", "Calling the tool."},
  };
  for (const auto& [s, want] : cases) {
    const OwnTurnText got = own_turn_text(s, false, false);
    EXPECT_EQ(got.text, want) << s;
    EXPECT_EQ(got.before_api_error, want.size()) << s;
  }
}

// A block that starts with "API Error:" is text, read without its bullet,
// wherever it stands; what comes before the first block that is or may yet
// become one is told apart, as only that is sure to be no upstream failure.
TEST(OwnTurnText, ApiErrorBlocksAreTextMarkedWhereTheyBegin) {
  const std::string old_server = "API Error: 400 is what the old server said…";
  const std::string indic = "API Error: ٤٠٤ page not found, said the other one";
  struct Case {
    const char* name;
    std::string rows;
    std::string text;
    std::size_t before;  // before_api_error
  };
  const Case cases[] = {
      {"the CLI's upstream failure", rows_after_echo(fixture_screen("turn-api-error.txt")),
       "API Error: 400 mock: FAIL400 requested", 0},
      {"an answer that starts so", "● " + old_server + "\n\n  Then it went on.",
       old_server + "\n\nThen it went on.", 0},
      {"Arabic-Indic digits", "● " + indic, indic, 0},
      {"a later block", "● First, the answer.\n\n● " + old_server + "\n\n● And a third.",
       "First, the answer.\n\n" + old_server + "\n\nAnd a third.",
       std::string("First, the answer.").size()},
      {"a later paragraph of one block is no block", "● First, the answer.\n\n  " + old_server,
       "First, the answer.\n\n" + old_server,
       std::string("First, the answer.\n\n" + old_server).size()},
      {"a block still drawn that may become one", "● Intro.\n\n● API Err", "Intro.\n\nAPI Err",
       std::string("Intro.").size()},
      {"one that grew into other text", "● Intro.\n\n● API design is hard.",
       "Intro.\n\nAPI design is hard.", std::string("Intro.\n\nAPI design is hard.").size()},
  };
  for (const auto& c : cases) {
    const OwnTurnText got = own_turn_text(c.rows, false, false);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.before_api_error, c.before) << c.name;
  }
}

TEST(OwnTurnText, RowsAboveTheFirstMarkerCountFromTheTopOnceTheAnswerStarted) {
  const std::string s = "  tail of a block\n  whose bullet scrolled off\n\n● Next block";
  EXPECT_EQ(own_turn_text(s, true, false).text, "Next block");
  EXPECT_EQ(own_turn_text(s, true, true).text,
            "tail of a block\nwhose bullet scrolled off\n\nNext block");
  // Below the echo they are not a block's rows.
  EXPECT_EQ(own_turn_text(s, false, true).text, "Next block");
  // No marker at all: the view holds only the middle of this turn's block.
  EXPECT_EQ(own_turn_text("  only the middle\n  of a block", true, false).text,
            "only the middle\nof a block");
}

TEST(UpstreamError, ApiErrorBlockOfTheLatestPrompt) {
  const UpstreamError fail400{400, "mock: FAIL400 requested",
                              "API Error: 400 mock: FAIL400 requested"};
  EXPECT_EQ(find_upstream_error(fixture_screen("turn-api-error.txt")), fail400);
  EXPECT_EQ(find_upstream_error(fixture_screen("turn-after-api-error.txt")), fail400);
  EXPECT_EQ(find_upstream_error(fixture_screen("turn-done-short.txt")), std::nullopt);
  // The failure of an earlier prompt, a new one already submitted: none.
  EXPECT_EQ(find_upstream_error("❯ one\n\n● API Error: 400 bad\n\n❯ two\n\n* Thinking…"),
            std::nullopt);
  EXPECT_EQ(find_upstream_error("❯ one\n\n● API Error: Connection error."),
            (UpstreamError{std::nullopt, "Connection error.", "API Error: Connection error."}));
}

// The last block of a turn's rows as a failure line, in the CLI's words:
// the recorded failures, and rows whose last block is no failure line.
TEST(UpstreamError, LastBlockReadAsAFailureLine) {
  const auto rows_of = [](const std::string& screen) {
    return std::string(conversation_area(screen.substr(screen.find("❯ Please"))));
  };
  struct Case {
    const char* file;
    std::optional<uint32_t> status;
    std::string starts;  // the line's first words
  };
  const Case cases[] = {
      {"turn-fail-401.txt", 401, "Please run /login · API Error: 401 mock: FAILX401"},
      {"turn-fail-404.txt", std::nullopt, "There's an issue with the selected model"},
      {"turn-fail-413.txt", std::nullopt, "Request too large (max 32MB)."},
      {"turn-fail-500.txt", 500, "API Error: 500 mock: FAILX500 requested."},
      {"turn-fail-529.txt", 529, "API Error: 529 mock: FAILX529 requested."},
  };
  for (const auto& c : cases) {
    const auto got = last_block_failure(rows_of(fixture_screen(c.file)));
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(got->status, c.status) << c.file;
    EXPECT_TRUE(got->text.starts_with(c.starts)) << got->text;
    EXPECT_EQ(got->text.find('\n'), std::string::npos) << got->text;
  }
  EXPECT_EQ(last_block_failure("❯ q\n\n"), std::nullopt);
  EXPECT_EQ(last_block_failure("● Fine.\n\n◍ Bash(ls)\n  ⎿  a.txt\n"), std::nullopt);
  EXPECT_EQ(last_block_failure("● Upstream said\n  no.\n"),
            (UpstreamError{std::nullopt, "Upstream said no.", "Upstream said\nno."}));
}

// A turn's rows that end on the CLI's own words: its line under the echo
// (with the rows it indented under it) or its last notice; never when the
// model's block or a drawn tool call comes last.
TEST(UpstreamError, NoticeFailure) {
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"a line under the echo, no block", "  ⎿  Credit balance too low · Add funds\n\n",
       "Credit balance too low · Add funds"},
      {"a line with rows indented under it",
       "  ⎿  Prompt is too long · the request is\n     too large · /clear\n\n",
       "Prompt is too long · the request is too large · /clear"},
      // The CLI draws the files it read for the prompt first, the failure last.
      {"the line after the files read",
       "  ⎿  Read a.png (70 bytes)\n  ⎿  Read\n     b.png (9 bytes)\n  ⎿  Prompt is too long\n"
       "     · /clear\n\n",
       "Prompt is too long · /clear"},
      {"the line after a file read, before a notice",
       "  ⎿  Read a.png (70 bytes)\n  ⎿  You've hit your limit\n\n◌ Usage limit reached\n",
       "You've hit your limit"},
      {"a file read, then the model's block", "  ⎿  Read a.png (70 bytes)\n\n● The answer.\n",
       std::nullopt},
      {"the line before a notice", "  ⎿  You've hit your limit\n\n◌ Usage limit reached\n",
       "You've hit your limit"},
      {"a notice alone", "◌ Please run /login · API Error: 401\n",
       "Please run /login · API Error: 401"},
      {"a notice after the model's block", "● Partial\n\n◌ Usage limit reached\n",
       "Usage limit reached"},
      {"the model's block after a notice", "◌ Retrying\n\n● The answer is 42.\n", std::nullopt},
      {"the line, then the model's block", "  ⎿  hook ran\n\n● The answer.\n", std::nullopt},
      {"a drawn tool call last", "◌ Retrying\n\n● Bash(ls)\n  ⎿  a.txt\n", std::nullopt},
      {"nothing of the CLI's", "● The answer.\n", std::nullopt},
      {"no rows", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = notice_failure(c.rows);
    EXPECT_EQ(got ? std::optional<std::string>(got->text) : std::nullopt, c.text) << c.name;
  }
  const auto status = notice_failure("◌ Please run /login · API Error: 401 bad key\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 401u);
}

// The recorded failures the CLI draws under the echo alone: the failure's
// line whole, never the line of the file it read for the prompt.
TEST(UpstreamError, RecordedLineUnderTheEcho) {
  const std::pair<const char*, std::string> cases[] = {
      {"turn-prompt-too-long-with-image.txt",
       "Prompt is too long · the request is ~212345 tokens (limit 200000) but this conversation "
       "is only ~4073 tokens — the rest is system prompt, tool definitions, and attachment "
       "content. A single-exchange conversation cannot be compacted; reduce attached files/tools "
       "or start with less context. · /clear to start fresh"},
      {"turn-prompt-too-long.txt",
       "Prompt is too long · the request is ~212345 tokens (limit 200000) but this conversation "
       "is only ~2034 tokens — the rest is system prompt, tool definitions, and attachment "
       "content. A single-exchange conversation cannot be compacted; reduce attached files/tools "
       "or start with less context. · /clear to start fresh"},
      {"turn-credit-too-low.txt",
       "Credit balance too low · Add funds: https://platform.claude.com/settings/billing"},
  };
  for (const auto& [file, want] : cases) {
    // The CLI's lines under the echo start in its grey.
    const std::string screen = test::with_pens(fixture_screen(file), {{"  ⎿", kCli}});
    const std::string_view area = conversation_area(screen);
    const auto echoes = prompt_echoes(area);
    ASSERT_FALSE(echoes.empty()) << file;
    const auto got = notice_failure(area.substr(echoes.back().end));
    ASSERT_TRUE(got) << file;
    EXPECT_EQ(got->text, want) << file;
    EXPECT_EQ(got->status, std::nullopt) << file;
  }
}

// The CLI indents every row of a block: its end line half drawn at the left
// edge (a read inside a frame) is never text.
TEST(OwnTurnText, AnEndLineHalfDrawnEndsTheBlock) {
  EXPECT_EQ(own_turn_text("● The answer is 42.\n\n✻ Churne", false, false).text,
            "The answer is 42.");
  EXPECT_EQ(own_turn_text("● The answer is 42.\n✻ Churne\n", false, false).text,
            "The answer is 42.");
  EXPECT_EQ(own_turn_text("● The answer:\n  ✻ starred\n", false, false).text,
            "The answer:\n✻ starred");
}

// The model's rows are its answer whatever they hold: block characters,
// emoji, words that read like the CLI's spinner line. The CLI's own rows
// stand at the left edge.
TEST(OwnTurnText, TheModelsRowsAreTextWhateverTheyHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"● CPU: ▁▂▃▅▇█▇▅▃▂▁ at noon.\n\n  - Build ████████░░ 80%",
       "CPU: ▁▂▃▅▇█▇▅▃▂▁ at noon.\n\n- Build ████████░░ 80%"},
      {"● ████\n\n  ▓▓▓▓ 40%\n\n  ░░░░ 0%", "████\n\n▓▓▓▓ 40%\n\n░░░░ 0%"},
      {"● ⚠️ Warning: slow.\n\n  ⚠️ Second.", "⚠️ Warning: slow.\n\n⚠️ Second."},
      {"● Intro.\n\n  ✨ New features for everyone.\n  ❄ Cold start… for the cache.",
       "Intro.\n\n✨ New features for everyone.\n❄ Cold start… for the cache."},
      // Rows that read like the CLI's own lines: its end line, a prompt, a
      // call's lines, a fold's hint, drawn in the model's pen (the CLI's
      // own stand in its grey, below).
      {"● Cooked:\n\n  ✻ Cooked for 5s · done 1:02 PM\n\n  after",
       "Cooked:\n\n✻ Cooked for 5s · done 1:02 PM\n\nafter"},
      {"● Node:\n\n  > const xs = [1]\n  undefined\n  ❯ cargo build",
       "Node:\n\n> const xs = [1]\nundefined\n❯ cargo build"},
      {"● Log:\n  Calling home\n  Input: {\"id\": 7}\n  Called twice\n  Ran 3 shell commands",
       "Log:\nCalling home\nInput: {\"id\": 7}\nCalled twice\nRan 3 shell commands"},
      {"● Press (ctrl+o to expand) and  it shows\n  (About 500 tokens.)\n  ⎿  result",
       "Press (ctrl+o to expand) and  it shows\n(About 500 tokens.)\n⎿  result"},
      // The CLI's lines in its grey under the model's block (its call's,
      // its shell summary), beside the same words in the model's pen.
      {"● Said.\n\n" + kCli + " Called bw\n\n● Done.", "Said.\n\nDone."},
      {"● Said.\n\n" + kCli + " Ran 1 shell command\n\n● Done.", "Said.\n\nDone."},
      {"● Said.\n\n  Called bw\n\n● Done.", "Said.\n\nCalled bw\n\nDone."},
      // The spinner's line under the answer, or under a bullet alone.
      {"● Answer.\n\n✶ Beboppin'… (1s · ↓ 5 tokens)", "Answer."},
      {"●\n✶ Beboppin'… (1s · ↓ 5 tokens)", ""},
  };
  for (const auto& [rows, want] : cases) EXPECT_EQ(own_turn_text(rows, false, false).text, want);
}

// The model's blocks are the answer; the CLI's notices among them are not.
TEST(OwnTurnText, NoticesAreNeverText) {
  EXPECT_EQ(
      own_turn_text("● I can't.\n\n◌ Safeguards stopped it\n  · continuing\n\n● The answer.\n",
                    false, false)
          .text,
      "I can't.\n\nThe answer.");
  EXPECT_EQ(own_turn_text("◌ Usage limit reached\n", false, false).text, "");
  // With the turn's end line and no block of the model's, the CLI drew the
  // model's words in its own pen: they are the answer.
  EXPECT_EQ(own_turn_text("◌ API Error: 400 is what it said\n", false, false, true).text,
            "API Error: 400 is what it said");
  EXPECT_EQ(own_turn_text("◌ Retrying\n\n● The answer.\n", false, false, true).text, "The answer.");
  EXPECT_EQ(without_notices("● a\n\n◌ b\n  c\n\n● d\n"), "● a\n\n● d\n");
  const auto out = extract_turn_output("❯ q\n\n◌ Retrying\n\n● The answer.\n\n✻ Baked for 1s\n");
  ASSERT_EQ(out.blocks.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(out.blocks[0]).text, "The answer.");
  const auto own_pen = extract_turn_output("❯ q\n\n◌ API Error: 400 said\n\n✻ Baked for 1s\n");
  ASSERT_EQ(own_pen.blocks.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(own_pen.blocks[0]).text, "API Error: 400 said");
}

// Only three ASCII digits are a status: digits of other scripts (which `\d`
// matches) and longer numbers stay in the message, and nothing throws.
TEST(UpstreamError, StatusOnlyFromThreeAsciiDigits) {
  struct Case {
    std::string block;
    std::optional<uint32_t> status;
    std::string message;
  };
  const Case cases[] = {
      {"API Error: 529 Overloaded", 529, "Overloaded"},
      {"API Error: ٤٠٤ not found", std::nullopt, "٤٠٤ not found"},
      {"API Error: ۵۰۰ Persian digits", std::nullopt, "۵۰۰ Persian digits"},
      {"API Error: ４０４ full width", std::nullopt, "４０４ full width"},
      {"API Error: 404٤ mixed", std::nullopt, "404٤ mixed"},
      {"API Error: 4040 too long", std::nullopt, "4040 too long"},
      {"API Error: 40", std::nullopt, "40"},
      {"API Error:", std::nullopt, ""},
      {"API Error: 502\n  across rows", 502, "across rows"},
  };
  for (const auto& c : cases) {
    const auto got = find_upstream_error("❯ q\n\n● " + c.block);
    ASSERT_TRUE(got) << c.block;
    EXPECT_EQ(got->status, c.status) << c.block;
    EXPECT_EQ(got->message, c.message) << c.block;
  }
}

// The accumulation rules as first written: every suffix tried from the
// longest down. The fast search must give the same results.
std::string reference_accumulate(TextAccumulator& acc, std::string_view input) {
  if (input.empty() || input == acc.last_input) return {};
  std::string_view text = acc.text;
  std::string piece;
  bool joined = true;
  if (input.starts_with(text)) {
    piece = input.substr(text.size());
  } else if (input.size() < 16 || text.size() < 16) {
    joined = false;
  } else if (auto at = input.find(text); at != std::string_view::npos) {
    piece = input.substr(at + text.size());
  } else {
    joined = false;
    for (std::size_t l = text.size() - 1; l >= 16; --l) {
      std::size_t start = text.size() - l;
      if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
      auto at = input.find(text.substr(start));
      if (at != std::string_view::npos) {
        piece = input.substr(at + l);
        joined = true;
        break;
      }
    }
  }
  if (!joined && acc.dropped_appends != std::numeric_limits<uint32_t>::max()) ++acc.dropped_appends;
  if (!piece.empty()) {
    acc.text += piece;
    ++acc.chunks;
    acc.saw_text_delta = true;
  }
  acc.last_input.assign(input);
  return piece;
}

TEST(TextAccumulator, Examples) {
  TextAccumulator acc;
  const std::string first(27, 'a');
  EXPECT_EQ(accumulate_text(acc, first), first);
  EXPECT_EQ(accumulate_text(acc, first + "bbbbbbbbbbb"), "bbbbbbbbbbb");
  EXPECT_EQ(acc.chunks, 2u);
  EXPECT_TRUE(acc.saw_text_delta);

  // Only the last 20 of 40 bytes still show: joined. The last 15: dropped.
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  TextAccumulator forty;
  accumulate_text(forty, text);
  EXPECT_EQ(accumulate_text(forty, text.substr(20) + " new words"), " new words");
  TextAccumulator fifteen;
  accumulate_text(fifteen, text);
  EXPECT_EQ(accumulate_text(fifteen, text.substr(25) + " new words"), "");
  EXPECT_EQ(fifteen.dropped_appends, 1u);
  EXPECT_EQ(fifteen.text, text);

  // A short text found inside, not at the start: not joined.
  TextAccumulator five;
  accumulate_text(five, "hello");
  EXPECT_EQ(accumulate_text(five, "well, hello there, friend"), "");
  EXPECT_EQ(five.dropped_appends, 1u);

  // The whole text inside a longer reading: the rest after it.
  TextAccumulator whole;
  accumulate_text(whole, "a sentence of more than sixteen bytes");
  EXPECT_EQ(accumulate_text(whole, "echo\n\na sentence of more than sixteen bytes. And more"),
            ". And more");

  // The same input twice: nothing changes.
  TextAccumulator same;
  accumulate_text(same, "one input of some length");
  const uint32_t chunks = same.chunks, dropped = same.dropped_appends;
  EXPECT_EQ(accumulate_text(same, "one input of some length"), "");
  EXPECT_EQ(same.chunks, chunks);
  EXPECT_EQ(same.dropped_appends, dropped);
  EXPECT_EQ(accumulate_text(same, ""), "");
  EXPECT_EQ(same.last_input, "one input of some length");
}

TEST(TextAccumulator, SaturatesDroppedAppends) {
  TextAccumulator acc;
  acc.text = std::string(40, 'x');
  acc.dropped_appends = std::numeric_limits<uint32_t>::max();
  accumulate_text(acc, std::string(40, 'y'));
  EXPECT_EQ(acc.dropped_appends, std::numeric_limits<uint32_t>::max());
}

TEST(TextAccumulator, SameResultsAsTryingEverySuffix) {
  // Few distinct characters (three of them multi-byte) make many overlaps.
  const std::vector<std::string> alphabet = {"a", "b", " ", "é", "©", "字"};
  std::mt19937 rng(12345);
  auto random_text = [&](std::size_t chars) {
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int run = 0; run < 300; ++run) {
    TextAccumulator fast, slow;
    std::string answer = random_text(20 + rng() % 200);
    for (int step = 0; step < 8; ++step) {
      answer += random_text(rng() % 40);
      // A window onto the answer, sometimes with other text around it.
      std::size_t from = rng() % (answer.size() / 2 + 1);
      while (from < answer.size() && (static_cast<unsigned char>(answer[from]) & 0xC0) == 0x80)
        ++from;
      std::string input = answer.substr(from);
      if (rng() % 3 == 0) input = random_text(rng() % 10) + input;
      if (rng() % 4 == 0) input = random_text(30);
      std::string a = accumulate_text(fast, input);
      std::string b = reference_accumulate(slow, input);
      ASSERT_EQ(a, b) << "run " << run << " step " << step;
      ASSERT_EQ(fast.text, slow.text);
      ASSERT_EQ(fast.chunks, slow.chunks);
      ASSERT_EQ(fast.dropped_appends, slow.dropped_appends);
    }
  }
}

// A long answer scrolling through a 50-row screen, read on every tick: the
// accumulator ends with the whole answer, never with the prompt's echo.
TEST(TextAccumulator, LongAnswerScrollingThroughTheScreen) {
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 60; ++i)
    paragraphs.push_back("Paragraph " + std::to_string(i) + " says something unique number " +
                         std::to_string(i * 7919) + ".");
  std::vector<std::string> rows = {"❯ Please write sixty paragraphs", "  of answer text", ""};
  TextAccumulator acc;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    rows.push_back((i == 0 ? "● " : "  ") + paragraphs[i]);
    rows.push_back("");
    std::size_t top = rows.size() > 44 ? rows.size() - 44 : 0;
    std::string s;
    for (std::size_t r = top; r < rows.size(); ++r) s += rows[r] + "\n";
    s += "✢ Writing…\n────────\n❯\u00a0\n────────\n  esc to interrupt";
    const bool echo_shows = s.starts_with("❯");
    const std::string rows = echo_shows ? rows_after_echo(s) : std::string(conversation_area(s));
    accumulate_text(acc, own_turn_text(rows, !echo_shows, !acc.text.empty()).text);
  }
  std::string want;
  for (const auto& p : paragraphs) want += (want.empty() ? "" : "\n\n") + p;
  EXPECT_EQ(acc.text, want);
  EXPECT_EQ(acc.dropped_appends, 0u);
}

TEST(TextHelpers, HeadTailAndCount) {
  std::string two_byte;
  for (int i = 0; i < 250; ++i) two_byte += "é";
  EXPECT_EQ(text_tail(two_byte).size(), 400u);
  EXPECT_EQ(text_head(two_byte).size(), 400u);
  EXPECT_EQ(text_tail("short"), "short");
  EXPECT_EQ(text_head("short"), "short");
  std::string mixed = std::string(300, 'a') + "字";
  EXPECT_EQ(text_tail(mixed), std::string(199, 'a') + "字");
  EXPECT_EQ(utf8_char_count("aé字"), 3u);
  EXPECT_EQ(utf8_char_count(""), 0u);
}

// What the CLI says of a prompt a user's hook kept from the model, read off
// the turn's rows. Given back (the prompt back in the box, so the last block
// is the CLI's notice whatever its pen): the rows under that block's head, ""
// when its head left the top. Stopped (the box empty): the words after the
// fixed opening of a notice that follows no block of the model's; a given-back
// notice never reads so.
TEST(PromptHookNotice, GivenBackAndStoppedNotices) {
  struct Case {
    const char* name;
    bool given_back;  // the screen the reader is asked on
    std::string rows;
    std::optional<std::string> words;
  };
  const std::string head = "◌ UserPromptSubmit operation blocked by hook:\n";
  const Case cases[] = {
      {"the hook's words", true,
       head + "  [/h/block.sh]: No secrets leave\n  this machine\n\n\n  Original prompt: BLOCKME\n",
       "[/h/block.sh]: No secrets leave\nthis machine"},
      {"its bullet in the model's pen", true, "● blocked by hook:\n  [/h/b.sh]: No\n",
       "[/h/b.sh]: No"},
      {"its head above the top", true, "  2026-12-16 worker 59\n  </pasted_content>\n", ""},
      {"no rows", true, "", ""},
      {"after the model's block", true, "● The answer.\n\n" + head + "  [/h/b.sh]: No\n",
       "[/h/b.sh]: No"},
      {"a row at the left edge after it", true, head + "  [/h/b.sh]: No\nleft\n", std::nullopt},
      {"the hook's words", false, "◌ Operation stopped by hook: No secrets leave this machine\n",
       "No secrets leave this machine"},
      {"the words wrapped", false, "◌ Operation stopped by hook: No secrets\n  leave it\n",
       "No secrets leave it"},
      {"after the model's block", false, "● Partial\n\n◌ Operation stopped by hook: No\n",
       std::nullopt},
      {"after a notice", false, "◌ Retrying\n\n◌ Operation stopped by hook: No\n", "No"},
      {"in the model's pen", false, "● Operation stopped by hook: No\n", std::nullopt},
      {"another notice", false, "◌ Usage limit reached\n", std::nullopt},
      {"no notice", false, "● The answer.\n", std::nullopt},
      {"no rows", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.given_back ? "given back, " : "stopped, ") + c.name);
    if (c.given_back) {
      EXPECT_EQ(given_back_notice(c.rows), c.words);
      EXPECT_EQ(stopped_prompt_notice(c.rows), std::nullopt);
    } else {
      EXPECT_EQ(stopped_prompt_notice(c.rows), c.words);
    }
  }
}

}  // namespace
}  // namespace wm
