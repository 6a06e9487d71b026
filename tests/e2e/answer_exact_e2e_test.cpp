// The answer a client gets through the built daemon and the real claude CLI
// is the answer the model sent, byte for byte: emoji of every kind, rows the
// CLI wrapped inside a word or at a space, a list item that fills its row
// and a paragraph laid
// out with the space the CLI carries after a full row, answers taller than
// the screen (links drawn as
// hyperlinks, a paragraph the CLI cuts while it streams), answers quoting the
// CLI's own footer or rows that read like its other lines (a REPL's prompts,
// a call's log lines, a spinner's verb; the pseudo-terminal runner gives
// them as the CLI draws them), a prompt whose invisible characters make the
// CLI draw a notice, and answers that read like the CLI's upstream-failure lines
// ("API Error: …", "Please run /login · …", "There's an issue with the
// selected model …", "Request too large …"; whole and streamed, the key's
// next call answered after them). Answers that cannot be read off the screen
// whole fail as such, never as other text; a paragraph streams as it is drawn.
// And a CLI killed in the middle of a turn fails the call at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "support/cli_answers.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/timed_stream.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

std::optional<RawResponse> ask_long(unsigned short port, const std::string& text,
                                    const std::string& session) {
  Json body = {{"model", "claude-sonnet-4-5"},
               {"max_tokens", 4000},
               {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
  RawRequest req{"POST",
                 "/v1/messages",
                 {{"content-type", "application/json"},
                  {"x-wm-provider", "claude-cli"},
                  {"x-wm-session-id", session}},
                 dump_json(body)};
  return raw_http(port, std::move(req), 180s);
}

// A line of words `columns` columns wide.
std::string words_to(std::size_t columns) {
  std::string line = "log.info(";
  for (int i = 0; line.size() < columns; ++i) line += i % 2 ? " part" : " send";
  line.resize(columns);
  if (line.back() == ' ') line.back() = 'x';
  return line;
}

class AnswerExactThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  AnswerExactThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }

  // Words a few milliseconds apart: the CLI draws a long answer as it
  // grows, as it does for a model, rather than in one frame (rows that
  // scroll off a screen without scrollback are never seen).
  MockMessagesApi api_{{.event_delay = 5ms}};
};

// The text of a streamed call, or "" when it did not end with message_stop.
std::string ask_streamed(unsigned short port, const std::string& text, const std::string& key) {
  const RawRequest req = cli_messages_request(text, key, true);
  RawConnection c(port, 180s);
  if (!c.connected() || !c.send(req.to_text(port))) return "";
  const std::string sse = c.read_to_close();
  if (!sse.starts_with("HTTP/1.1 200") || sse.find("event: message_stop") == std::string::npos)
    return "";
  return streamed_text(sse);
}

constexpr std::string_view kNotReadWhole = "daemon_answer_not_read_whole";

// A streamed call of the pseudo-terminal runner whose answer may not be
// readable whole: the answer, or an error event that ends the stream after a
// part of the answer (or a refusal before it began). Never other text.
void expect_answer_or_not_read_whole(const TimedStream& s, const std::string& answer) {
  ASSERT_TRUE(s.complete) << "no end within the limit: " << s.body;
  if (s.status != 200) {
    EXPECT_NE(s.body.find(kNotReadWhole), std::string::npos) << s.status << " " << s.body;
    return;
  }
  ASSERT_FALSE(s.events.empty()) << s.body;
  if (!s.find("error")) {
    EXPECT_TRUE(s.find("message_stop")) << s.body;
    EXPECT_EQ(s.text(), answer);
    return;
  }
  const TimedEvent* error = s.find("error");
  EXPECT_NE(error->data.find(kNotReadWhole), std::string::npos) << error->data;
  // At most the closing message_stop follows the error.
  const auto after = s.events.size() - static_cast<std::size_t>(error - s.events.data()) - 1;
  EXPECT_TRUE(after == 0 || (after == 1 && s.events.back().event == "message_stop")) << s.body;
  EXPECT_FALSE(s.find("message_delta")) << "a failed stream reads as an answer";
  EXPECT_TRUE(answer.starts_with(s.text())) << s.text();
}

// A tall answer through the pseudo-terminal runner, asked on `key`-1, -2, …
// until it is read whole. A CLI starved of CPU (a busy test machine) may
// move its view by more than a screen between two frames, or lay a table
// out anew only once its top has left the screen; the call then fails as
// not read whole, which is right, and is asked again. Every try is the
// answer or that failure, never other text, and one of three is read whole.
// Returns the last key asked.
std::string ask_until_read_whole(unsigned short port, const std::string& prompt,
                                 const std::string& key, const std::string& want, bool streamed) {
  constexpr int kTries = 3;
  for (int t = 1;; ++t) {
    const std::string k = key + "-" + std::to_string(t);
    bool lost = false;
    if (streamed) {
      const TimedStream s = timed_stream(port, cli_messages_request(prompt, k, true), 180s);
      lost = s.status != 200 || s.find("error") != nullptr;
      expect_answer_or_not_read_whole(s, want);
    } else {
      auto res = ask_long(port, prompt, k);
      if (!res) {
        ADD_FAILURE() << "no answer to " << k;
        return k;
      }
      lost = res->status != 200;
      if (lost)
        EXPECT_NE(res->body.find(kNotReadWhole), std::string::npos) << res->status << res->body;
      else
        EXPECT_EQ(reply_text(*res), want) << k;
    }
    if (!lost || ::testing::Test::HasFailure()) return k;
    if (t == kTries) {
      ADD_FAILURE() << k << ": not read whole in " << kTries << " tries";
      return k;
    }
    std::fprintf(stderr, "%s: not read whole, asked again\n", k.c_str());
  }
}

TEST_P(AnswerExactThroughRealCli, AnswersComeBackByteForByte) {
  struct Case {
    const char* name;
    std::string prompt;
    const char* marker;  // what the mock finds in the prompt
    std::string answer;
    // Asked streamed as well, each time followed by the key's next call.
    bool streamed_and_next = false;
    // Its words this far apart (else the mock's 5 ms).
    std::optional<std::chrono::milliseconds> pace{};
    // Taller than the screen: read whole in one of a few tries.
    bool tall = false;
    // What the pseudo-terminal runner gives, where the CLI draws it otherwise.
    std::optional<std::string> drawn{};
  };
  const std::string said = "API Error: 400 is what the old server said…";
  const std::vector<Case> cases = {
      {"long line of CJK text", "Say the Japanese line", "Japanese", cjk_line_answer()},
      {"long URL", "Give the url", "the url", long_url_answer()},
      {"seventy paragraphs",
       "Seventy paragraphs",
       "Seventy",
       seventy_paragraphs_answer(),
       false,
       {},
       true},
      // Each URL drawn as a hyperlink, whose escape ends in a BEL mid-frame.
      // These two come at a model's pace: far faster, a CLI starved of CPU
      // may move its view by more than a screen between two frames, and the
      // call then fails as not read whole (the replay tests cover that).
      {"sixty items with links", "Sixty items with links", "items with links", tall_links_answer(),
       true, 15ms, true},
      // Taller than the screen, and cut into parts by the CLI while it streams.
      {"a 9 KB paragraph", "One long paragraph", "long paragraph", long_paragraph_answer(), true,
       10ms, true},
      // A row filled to its last column: the next item starts a line of its
      // own; after such a row the next one holds a column less.
      {"a list item that fills its row", "A full list item", "full list item",
       full_row_item_answer(), true},
      {"a paragraph whose word starts the row after a full one", "The carried space paragraph",
       "carried space", carried_space_paragraph(), true},
      // Emoji of one code point and of several (U+FE0F, U+200D, skin
      // tones, flags, keycaps): the CLI gives each two columns and draws
      // those of several code points over a space it wrote first.
      {"an emoji list", "The emoji list please", "emoji list",
       read_fixture("cli-screens/model-text-emoji-list.md"), true},
      {"a line of joined emoji", "The joined emoji please", "joined emoji",
       read_fixture("cli-screens/model-text-emoji-zwj.md"), true},
      // Rows that read like the CLI's own lines (a REPL's prompts, a call's
      // log lines, its hints) and a spinner's verb, in the model's block.
      {"rows that read like the CLI's own",
       "Show the REPL rows",
       "REPL rows",
       read_fixture("cli-screens/model-text-own-rows.md"),
       true,
       {},
       false,
       read_fixture("cli-screens/drawn-text-own-rows.md")},
      {"names a spinner's verb", "Say what you were mulling", "were mulling",
       read_fixture("cli-screens/model-text-busy-words.md"), true},
      // Rows where the CLI draws its own lines, or of their shape: code rows
      // that end in the column its notices end in (one right-aligned
      // there), a quoted input box, an answer that opens like a call it
      // draws.
      {"code rows as deep as its notices",
       "Show the deep rows",
       "deep rows",
       read_fixture("cli-screens/model-text-deep-rows.md"),
       true,
       {},
       false,
       read_fixture("cli-screens/drawn-text-deep-rows.md")},
      {"a quoted input box",
       "Show the quoted box",
       "quoted box",
       read_fixture("cli-screens/model-text-quoted-box.md"),
       true,
       {},
       false,
       without_line_end_blanks(read_fixture("cli-screens/drawn-text-quoted-box.md"))},
      {"opens like a drawn call", "Open like a call", "like a call",
       read_fixture("cli-screens/model-text-call-shaped.md")},
      // A prompt with a line of code indented deep, its first row in the
      // CLI's echo ending in the column the CLI's notices end in.
      {"a prompt with a deep line",
       "The deep prompt line:\n" + std::string(20, ' ') + words_to(176) + " 1234567890 tail",
       "deep prompt line", "The deep one went."},
      {"quotes the busy footer", "Quote the busy footer", "busy footer",
       "When the CLI is working it shows: press esc to interrupt. That ends the turn."},
      {"quotes the idle footer", "Quote the idle footer", "idle footer",
       "Type ? for shortcuts to see the keys. Nothing else is needed."},
      {"prompt with invisible characters", "Hello\u200b there\x7f with\u0085 odd\ufeff characters",
       "characters", "The invisible ones went."},
      {"starts like the error line", "What did the old server say", "old server", said, true},
      {"Arabic-Indic digits after it", "Give the Indic digits", "Indic digits", "API Error: ٤٠٤ …",
       true},
      {"a later paragraph starts so", "A later paragraph please", "later paragraph",
       "First, the answer.\n\n" + said, true},
      // The lines the CLI draws for an upstream 401, 404 and 413.
      {"reads like the login failure", "What does the login failure say", "login failure",
       "Please run /login · API Error: 401 "
       R"({"type":"error","error":{"type":"authentication_error",)"
       R"("message":"OAuth token has expired."}})",
       true},
      {"reads like the model failure", "What does the model failure say", "model failure",
       "There's an issue with the selected model (claude-sonnet-4-5). It may not exist or you may "
       "not have access to it. Run /model to pick a different model.",
       true},
      {"reads like the size failure", "What does the size failure say", "size failure",
       "Request too large (max 32MB). Accumulated images and attachments in the conversation "
       "pushed the request over the limit. Run /compact, or double press esc to go back and "
       "remove attachments.",
       true},
  };
  // The stream-json runner reads no screen: a model's pace there only costs time.
  const bool pty = std::string_view(GetParam()) == "pty";
  for (const auto& c : cases) {
    api_.when_prompt_has(c.marker, c.pace && pty ? MockAnswer::say_paced(c.answer, *c.pace)
                                                 : MockAnswer::say(c.answer));
  }
  api_.when_prompt_has("Next one", MockAnswer::say("The next one, on its own."));

  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& want = pty && c.drawn ? *c.drawn : c.answer;
    std::string whole_key = "exact-" + std::to_string(n++);
    const bool tall = c.tall && pty;
    if (tall) {
      whole_key = ask_until_read_whole(daemon.port(), c.prompt, whole_key, want, false);
    } else {
      auto res = ask_long(daemon.port(), c.prompt, whole_key);
      ASSERT_TRUE(res) << daemon.output();
      EXPECT_EQ(res->status, 200u) << res->body;
      EXPECT_EQ(reply_text(*res), want);
    }
    if (!c.streamed_and_next) continue;
    std::string streamed_key = "exact-" + std::to_string(n++);
    if (tall)
      streamed_key = ask_until_read_whole(daemon.port(), c.prompt, streamed_key, want, true);
    else
      EXPECT_EQ(ask_streamed(daemon.port(), c.prompt, streamed_key), want) << daemon.output();
    for (const auto& key : {whole_key, streamed_key}) {
      auto next = ask_long(daemon.port(), "Next one, please", key);
      ASSERT_TRUE(next) << daemon.output();
      EXPECT_EQ(next->status, 200u) << next->body;
      EXPECT_EQ(reply_text(*next), "The next one, on its own.") << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, AnswerExactThroughRealCli,
                         ::testing::Values("pty", "stream-json"));

// Markdown as the model writes it. The pseudo-terminal runner reads the
// answer off the screen, so it gives the markdown as the CLI draws it: the
// same text whole and streamed (a table the CLI lays out anew as its rows
// come, a wider row last, never streams a layout it drew over; a table
// taller than the screen comes whole, every cell in order), and the call
// succeeds. The stream-json runner gives the model's text exactly.
TEST(MarkdownThroughRealCli, PtyGivesTheDrawnTextWholeAndStreamedStreamJsonTheModels) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    const char* prompt;  // holds the marker
    const char* marker;
    std::string markdown, drawn;
    std::chrono::milliseconds pace = 5ms;  // between its words
    bool tall = false;                     // taller than the screen
  };
  const std::vector<Case> cases = {
      {"markdown of every kind", "Some markdown please", "markdown",
       "Intro line with **bold**, *italic*, `code` and ~~struck~~ words.\n\n"
       "| Name | Value |\n|------|-------|\n| a | 1 |\n| a much wider cell here | 2 |\n\n"
       "```python\ndef f(x):\n    return x * 2\n```\n\n"
       "# Title\n\n## Sub\n\nSee [the docs](https://example.com/docs).\n\n"
       "- one\n- two\n  - nested\n1. first\n2. second\n\nDone.",
       "Intro line with bold, italic, code and ~~struck~~ words.\n\n"
       "┌────────────────────────┬───────┐\n"
       "│          Name          │ Value │\n"
       "├────────────────────────┼───────┤\n"
       "│ a                      │ 1     │\n"
       "├────────────────────────┼───────┤\n"
       "│ a much wider cell here │ 2     │\n"
       "└────────────────────────┴───────┘\n\n"
       "def f(x):\n    return x * 2\n\n"
       "Title\n\nSub\n\nSee the docs (https://example.com/docs).\n\n"
       "- one\n- two\n  - nested\n1. first\n2. second\n\nDone."},
      // A quote, drawn with a bar at the start of each of its lines.
      {"a quote", "A quote please", "quote please",
       "Before it.\n\n> The first quoted line.\n> The second quoted line.\n\nAfter it.",
       "Before it.\n\n▎ The first quoted line.\n▎ The second quoted line.\n\nAfter it."},
      // 53 rows of table: the CLI moves its view over it as rows come, and
      // lays it out anew, still in view, when row 10 widens the first column.
      {"a table of 25 rows", "A tall table please", "tall table", tall_table_markdown(),
       tall_table_drawn(), 20ms, true},
  };
  MockMessagesApi api({.event_delay = 5ms});
  for (const auto& c : cases)
    api.when_prompt_has(c.marker, MockAnswer::say_paced(c.markdown, c.pace));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  for (const char* runner : {"pty", "stream-json"}) {
    DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + runner}, 30s);
    ASSERT_TRUE(daemon.started()) << daemon.output();
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(runner) + ", " + c.name);
      const std::string& want = std::string_view(runner) == "pty" ? c.drawn : c.markdown;
      const std::string key = "md-" + std::to_string(n++);
      if (c.tall && std::string_view(runner) == "pty") {
        ask_until_read_whole(daemon.port(), c.prompt, key + "-whole", want, false);
        ask_until_read_whole(daemon.port(), c.prompt, key + "-streamed", want, true);
        continue;
      }
      auto whole = ask_long(daemon.port(), c.prompt, key + "-whole");
      ASSERT_TRUE(whole) << daemon.output();
      EXPECT_EQ(whole->status, 200u) << whole->body;
      EXPECT_EQ(reply_text(*whole), want);
      EXPECT_EQ(ask_streamed(daemon.port(), c.prompt, key + "-streamed"), want) << daemon.output();
    }
  }
}

unsigned short mock_port(const MockMessagesApi& api) {
  const std::string url = api.base_url();
  return static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Inodes of the established TCP connections to `port` on 127.0.0.1.
std::set<std::string> connections_to(unsigned short port) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "01" && remote.ends_with(want)) inodes.insert(inode);
  }
  return inodes;
}

// The CLI of the turn: the pseudo-terminal CLI the daemon started that holds
// a connection to the mock while it answers (the pool's warm spare holds none).
std::optional<ProcessInfo> turn_cli(const std::string& home_entry, unsigned short mock_port) {
  static const std::string path = (*claude_cli_bin_dir() / "claude").string() + " ";
  const auto inodes = connections_to(mock_port);
  for (auto& p : processes_with_env(home_entry)) {
    if (p.cmdline.find(" --mcp ") != std::string::npos) continue;
    if (p.cmdline.find(path) == std::string::npos) continue;
    if (p.cmdline.find("stream-json") != std::string::npos) continue;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid) + "/fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9)))
        return p;
    }
  }
  return std::nullopt;
}

TEST(AnswerExactThroughRealCli, CliKilledMidTurnFailsTheCallAtOnce) {
  ::signal(SIGPIPE, SIG_IGN);
  // Answers in slow steps, so the turn is under way when its CLI goes.
  MockMessagesApi api({.event_delay = 300ms});
  api.when_prompt_has("Slow", MockAnswer::say(repeat_text("slowly growing answer ", 60)));
  api.when_prompt_has("Quick", MockAnswer::say("Fine."));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  const std::string home_entry = "HOME=" + env.home().string();
  KillLeftWithEnv cleanup(home_entry);
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  auto call = std::async(std::launch::async,
                         [&] { return ask_long(daemon.port(), "Slow answer please", "killed"); });
  // The model has begun to answer: the CLI draws the turn.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto answering = [&] {
    for (const auto& c : api.calls())
      if (c.answered == "text" && c.first_delta != MessagesCall::TimePoint{}) return true;
    return false;
  };
  while (!answering() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(answering()) << daemon.output();
  const auto cli = turn_cli(home_entry, mock_port(api));
  ASSERT_TRUE(cli) << daemon.output();
  ASSERT_EQ(::kill(cli->pid, SIGKILL), 0);

  // At once: a daemon that missed the exit would wait on the frozen screen
  // for a minute or more (no output, no progress) before it gave up.
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << daemon.output();
  auto res = call.get();
  ASSERT_TRUE(res) << daemon.output();
  EXPECT_NE(res->status, 200u) << res->body;
  EXPECT_NE(res->body.find("claude exited during the turn"), std::string::npos) << res->body;

  // The session is replaced: the next call on it is answered.
  auto next = ask_long(daemon.port(), "Quick question", "killed");
  ASSERT_TRUE(next) << daemon.output();
  EXPECT_EQ(next->status, 200u) << next->body;
  EXPECT_EQ(reply_text(*next), "Fine.");
}

// Sixty paragraphs that read alike: every window of them repeats the rows
// above it anywhere, so the place where it joins is never certain. Word by
// word and all at once, whole and streamed, the call answers with the
// model's text or fails as not read whole, never with other text; the key's
// next call is answered after either.
TEST(TallAnswersThroughRealCli, SameParagraphsAreTheAnswerOrFailAsNotReadWhole) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string same;
  for (int i = 0; i < 60; ++i) same += (i ? "\n\n" : "") + std::string("The same paragraph again.");
  for (const auto pace : {5ms, 0ms}) {
    SCOPED_TRACE(std::to_string(pace.count()) + " ms between words");
    MockMessagesApi api({.event_delay = pace});
    api.when_prompt_has("same paragraph", MockAnswer::say(same));
    api.when_prompt_has("Next one", MockAnswer::say("The next one, on its own."));
    CliEnv env({.base_url = api.base_url()});
    if (!env.ready()) return;
    env.write_work_settings();
    DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
    ASSERT_TRUE(daemon.started()) << daemon.output();
    const std::string prompt = "The same paragraph sixty times";

    auto whole = ask_long(daemon.port(), prompt, "same-whole");
    ASSERT_TRUE(whole) << daemon.output();
    if (whole->status == 200) {
      EXPECT_EQ(reply_text(*whole), same);
    } else {
      EXPECT_NE(whole->body.find(kNotReadWhole), std::string::npos) << whole->body;
    }
    const TimedStream streamed =
        timed_stream(daemon.port(), cli_messages_request(prompt, "same-streamed", true), 180s);
    expect_answer_or_not_read_whole(streamed, same);

    for (const char* key : {"same-whole", "same-streamed"}) {
      auto next = ask_long(daemon.port(), "Next one, please", key);
      ASSERT_TRUE(next) << daemon.output();
      EXPECT_EQ(next->status, 200u) << next->body;
      EXPECT_EQ(reply_text(*next), "The next one, on its own.") << key;
    }
  }
}

// One paragraph of 500 words at a model's pace (a word every 10 ms, about
// 5 s), streamed through the pseudo-terminal runner: its text goes out as the
// CLI draws it, up to the last whole word, not once the paragraph is whole.
// Timed on the client from the bytes as they arrive: the first text comes
// within the first half of the time from the model's first word to the
// call's end. A daemon that sent the paragraph only once whole sent its
// first text at 99% of that time; drawn as it comes, it goes out at 10 to
// 15% (on two busy cores too).
TEST(TallAnswersThroughRealCli, AParagraphStreamsAsTheModelWritesIt) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string answer = paced_paragraph_answer();
  MockMessagesApi api({.event_delay = 10ms});
  api.when_prompt_has("paragraph of words", MockAnswer::say(answer));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  const TimedStream s = timed_stream(
      daemon.port(), cli_messages_request("A paragraph of words please", "paced", true), 180s);
  ASSERT_TRUE(s.complete) << s.body << daemon.output();
  ASSERT_EQ(s.status, 200u) << s.body;
  EXPECT_TRUE(s.find("message_stop")) << s.body << daemon.output();
  EXPECT_EQ(s.text(), answer);

  MessagesCall::TimePoint model_first{};
  for (const auto& c : api.calls())
    if (c.answer_text == answer) model_first = c.first_delta;
  ASSERT_NE(model_first, MessagesCall::TimePoint{}) << "the mock sent no answer";
  const auto first = s.first_text();
  ASSERT_TRUE(first) << s.body;
  using Ms = std::chrono::duration<double, std::milli>;
  const Ms to_first = *first - model_first, to_end = s.ended - model_first;
  EXPECT_LT(to_first, to_end / 2) << "the model's first word to the client's first text "
                                  << to_first.count() << " ms, to the call's end " << to_end.count()
                                  << " ms";
}

}  // namespace
}  // namespace wm::test
