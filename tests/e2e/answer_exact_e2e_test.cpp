// The answer a client gets through the built daemon and the real claude CLI
// is the answer the model sent, byte for byte: rows the CLI wrapped inside a
// word or at a space, answers taller than the screen, answers quoting the
// CLI's own footer, a prompt whose invisible characters make the CLI draw
// a notice, and answers that read like the CLI's upstream-failure lines
// ("API Error: …", "Please run /login · …", "There's an issue with the
// selected model …", "Request too large …"; whole and streamed, the key's
// next call answered after them). And a CLI killed in the middle of a turn
// fails the call at once.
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

TEST_P(AnswerExactThroughRealCli, AnswersComeBackByteForByte) {
  struct Case {
    const char* name;
    std::string prompt;
    const char* marker;  // what the mock finds in the prompt
    std::string answer;
    // Asked streamed as well, each time followed by the key's next call.
    bool streamed_and_next = false;
  };
  const std::string said = "API Error: 400 is what the old server said…";
  const std::vector<Case> cases = {
      {"long line of CJK text", "Say the Japanese line", "Japanese", cjk_line_answer()},
      {"long URL", "Give the url", "the url", long_url_answer()},
      {"seventy paragraphs", "Seventy paragraphs", "Seventy", seventy_paragraphs_answer()},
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
  for (const auto& c : cases) api_.when_prompt_has(c.marker, MockAnswer::say(c.answer));
  api_.when_prompt_has("Next one", MockAnswer::say("The next one, on its own."));

  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ask_long(daemon.port(), c.prompt, std::string("exact-") + std::to_string(n++));
    ASSERT_TRUE(res) << daemon.output();
    EXPECT_EQ(res->status, 200u) << res->body;
    EXPECT_EQ(reply_text(*res), c.answer);
    if (!c.streamed_and_next) continue;
    const std::string whole_key = "exact-" + std::to_string(n - 1);
    const std::string streamed_key = "exact-" + std::to_string(n++);
    EXPECT_EQ(ask_streamed(daemon.port(), c.prompt, streamed_key), c.answer) << daemon.output();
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
// come, a wider row last, never streams a layout it drew over), and the
// call succeeds. The stream-json runner gives the model's text exactly.
TEST(MarkdownThroughRealCli, PtyGivesTheDrawnTextWholeAndStreamedStreamJsonTheModels) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string markdown =
      "Intro line with **bold**, *italic*, `code` and ~~struck~~ words.\n\n"
      "| Name | Value |\n|------|-------|\n| a | 1 |\n| a much wider cell here | 2 |\n\n"
      "```python\ndef f(x):\n    return x * 2\n```\n\n"
      "# Title\n\n## Sub\n\nSee [the docs](https://example.com/docs).\n\n"
      "- one\n- two\n  - nested\n1. first\n2. second\n\nDone.";
  const std::string drawn =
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
      "- one\n- two\n  - nested\n1. first\n2. second\n\nDone.";
  MockMessagesApi api({.event_delay = 5ms});
  api.when_prompt_has("markdown", MockAnswer::say(markdown));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  for (const char* runner : {"pty", "stream-json"}) {
    SCOPED_TRACE(runner);
    DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + runner}, 30s);
    ASSERT_TRUE(daemon.started()) << daemon.output();
    const std::string& want = std::string_view(runner) == "pty" ? drawn : markdown;
    auto whole = ask_long(daemon.port(), "Some markdown please", "md-whole");
    ASSERT_TRUE(whole) << daemon.output();
    EXPECT_EQ(whole->status, 200u) << whole->body;
    EXPECT_EQ(reply_text(*whole), want);
    EXPECT_EQ(ask_streamed(daemon.port(), "Some markdown please", "md-streamed"), want)
        << daemon.output();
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

}  // namespace
}  // namespace wm::test
