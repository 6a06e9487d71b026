// An upstream that fails a prompt with one HTTP status (and tells the CLI
// not to retry) ends the call within seconds as the CLI provider's upstream
// failure, whole and streamed, through the built daemon and the real CLI: the
// error names the status or carries the CLI's own words, none of it streams
// as answer text, and the key's next call is answered by a CLI that does not
// hold the failed prompt. After a 401, 403, 404, 413 or 5xx the CLI leaves a
// dim hint in its input box (`❯ Resend your message to try again`), unlike
// after a 400; such calls used to wait for their time limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/sse.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The call's own time limit. A call that waited for it ends no sooner, and
// as a time-limit error; a failure the daemon ends comes back well before
// it. The CLI draws its failure line within about 2 s of the prompt (a 401
// after its own second try), but a cold CLI start on two busy cores took
// 20 s: the limit leaves room for a machine however slow.
constexpr auto kFailingCallLimit = 60s;

struct Failure {
  unsigned status = 0;             // of the daemon's reply
  std::string kind;                // the whole reply's error kind
  std::string code, message;       // the CLI provider's error
  std::string streamed_text;       // text deltas sent before it (streamed)
  std::vector<std::string> after;  // events after the error (streamed)
  bool answer_ended = false;       // a message_delta came (streamed)
  bool stopped = false;            // a message_stop came (streamed)
  Clock::duration took{};
};

RawRequest failing_request(const Json& content, const std::string& key, bool stream) {
  RawRequest req = cli_messages_request(content, key, stream);
  req.headers.emplace_back(
      "x-wm-timeout-ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(kFailingCallLimit).count()));
  return req;
}

// A whole reply's error: {"code": kind, "error": "<kind>: <code>: <message>"}.
Failure whole_failure(unsigned short port, const Json& content, const std::string& key) {
  Failure f;
  const auto start = Clock::now();
  auto res = raw_http(port, failing_request(content, key, false), 120s);
  f.took = Clock::now() - start;
  if (!res) return f;
  f.status = res->status;
  auto body = parse_json(res->body);
  const std::string* error = body ? json_string(*body, "error") : nullptr;
  if (!error) {
    f.message = res->body;
    return f;
  }
  const auto code_at = error->find("daemon_");
  const auto code_end = error->find(": ", code_at);
  if (code_at == std::string::npos || code_end == std::string::npos) {
    f.message = *error;
    return f;
  }
  f.code = error->substr(code_at, code_end - code_at);
  f.message = error->substr(code_end + 2);
  if (const std::string* kind = json_string(*body, "code")) f.kind = *kind;
  return f;
}

Failure streamed_failure(unsigned short port, const Json& content, const std::string& key) {
  Failure f;
  const auto start = Clock::now();
  RawConnection c(port, 120s);
  if (!c.connected() || !c.send(failing_request(content, key, true).to_text(port))) return f;
  auto res = c.read_response();
  f.took = Clock::now() - start;
  if (!res) return f;
  f.status = res->status;
  SseParser parser;
  std::vector<SseEvent> events;
  if (!parser.feed(res->body, events)) return f;
  f.streamed_text = streamed_text(res->body);
  bool failed = false;
  for (const auto& e : events) {
    if (failed) f.after.push_back(e.event);
    if (e.event == "message_delta") f.answer_ended = true;
    if (e.event == "message_stop") f.stopped = true;
    if (e.event != "error" || failed) continue;
    failed = true;
    auto data = parse_json(e.data);
    if (!data) continue;
    const Json& err = (*data)["error"];
    if (const std::string* type = json_string(err, "type")) f.code = *type;
    if (const std::string* message = json_string(err, "message")) f.message = *message;
  }
  return f;
}

// The key's next call ("Next one after <key>", which the mock answers with
// "The next one, on its own."): answered, and its upstream request does not
// carry the earlier prompt's `marker`.
void next_call_answered(DaemonProcess& daemon, const MockMessagesApi& api, const std::string& key,
                        const std::string& marker) {
  const std::string next_prompt = "Next one after " + key;
  auto next = raw_http(daemon.port(), cli_messages_request(next_prompt, key, false), 120s);
  ASSERT_TRUE(next) << daemon.output();
  EXPECT_EQ(next->status, 200u) << next->body;
  EXPECT_EQ(reply_text(*next), "The next one, on its own.") << next->body;
  for (const auto& call : api.calls()) {
    if (call.user_text.find(next_prompt) == std::string::npos) continue;
    EXPECT_EQ(call.user_text.find(marker), std::string::npos) << call.user_text;
  }
}

// A user message of `text` after a small PNG, which the daemon hands the CLI
// as a file the prompt names.
Json with_image(const std::string& text) {
  return Json::array({{{"type", "image"},
                       {"source",
                        {{"type", "base64"},
                         {"media_type", "image/png"},
                         {"data",
                          "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ"
                          "/pLvAAAAAElFTkSuQmCC"}}}},
                      {{"type", "text"}, {"text", text}}});
}

// Whether an upstream request carrying `marker` had an image in it.
bool sent_an_image(const MockMessagesApi& api, const std::string& marker) {
  for (const auto& call : api.calls()) {
    if (call.user_text.find(marker) != std::string::npos &&
        dump_json(call.body).find("\"type\":\"image\"") != std::string::npos)
      return true;
  }
  return false;
}

// The failure of a prompt with a file attached is the failure's line, never
// the CLI's line about the file it read.
void expect_not_the_attachment(const std::string& message) {
  EXPECT_EQ(message.find("Read"), std::string::npos) << message;
  EXPECT_EQ(message.find("bw-attachment"), std::string::npos) << message;
}

// A stream the CLI gave up after `partial` and asked again for `text`,
// streamed: the final text alone as a whole answer when nothing of the
// attempt went out; else a part of the attempt's text and an error, never a
// normal end after it, nor the final text joined to it.
void expect_final_or_broken(const Failure& f, const std::string& partial, const std::string& text) {
  EXPECT_EQ(f.status, 200u);
  if (f.code.empty()) {
    EXPECT_EQ(f.streamed_text, text) << f.message;
    EXPECT_TRUE(f.answer_ended && f.stopped) << "the answer never ended";
    return;
  }
  EXPECT_FALSE(f.streamed_text.empty()) << "nothing went out, yet the stream failed: " << f.message;
  EXPECT_TRUE(partial.starts_with(f.streamed_text)) << f.streamed_text;
  EXPECT_EQ(f.code, "daemon_claude_api_error") << f.message;
  EXPECT_NE(f.message.find("after part of the answer was sent"), std::string::npos) << f.message;
  EXPECT_FALSE(f.answer_ended) << "a broken stream reads as an answer";
  EXPECT_TRUE(f.after.empty() || f.after == std::vector<std::string>{"message_stop"})
      << testing::PrintToString(f.after);
}

// A stream the upstream broke after whole lines, in steps the CLI draws as
// they come before it gives the attempt up; asked without streaming, the
// upstream answers other lines.
constexpr const char* kPartialLines =
    "Partial line one.\nPartial line two.\nPartial line three.\nPartial line f";
constexpr const char* kFinalLines = "Final line one.\nFinal line two.\nFinal line three.";
MockAnswer breaks_after_lines() {
  return MockAnswer::stream_breaks(kPartialLines, kFinalLines, 100ms);
}

class UpstreamFailureThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  UpstreamFailureThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(UpstreamFailureThroughRealCli, EndsAsTheCliProvidersFailureAndTheKeyGoesOn) {
  struct Row {
    unsigned status;
    // What the error carries: the status, or the CLI's words where its line
    // names none.
    const char* words;
    bool both_runners = false;
  };
  const std::vector<Row> rows = {
      // The CLI shows "API error · retrying in 1s" and sends a 401 twice
      // even when told not to retry; its failure line follows the second.
      {401, "API Error: 401"},
      {404, "There's an issue with the selected model"},
      {413, "Request too large (max 32MB)"},
      {500, "API Error: 500", true},
      {529, "API Error: 529"},
  };
  const std::string runner = GetParam();
  const bool pty = runner == "pty";
  // Each runner's code for an upstream failure.
  const std::string code = pty ? "daemon_api_error" : "daemon_claude_api_error";

  MockMessagesApi api;
  // The failing rules come first: a CLI that sends the failed prompt again
  // (merged with the next one) is failed again rather than answered.
  for (const auto& row : rows) {
    const std::string marker = "FAILX" + std::to_string(row.status);
    api.when_prompt_has(marker, MockAnswer::fail(row.status, "mock: " + marker + " requested"));
  }
  api.when_prompt_has("Next one", MockAnswer::say("The next one, on its own."));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=" + runner}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  for (const auto& row : rows) {
    if (!pty && !row.both_runners) continue;
    for (const bool stream : {false, true}) {
      const std::string key =
          "fail-" + std::to_string(row.status) + (stream ? "-streamed" : "-whole");
      SCOPED_TRACE(key);
      const std::string prompt = "Please FAILX" + std::to_string(row.status) + " now";
      const Failure f = stream ? streamed_failure(daemon.port(), prompt, key)
                               : whole_failure(daemon.port(), prompt, key);
      ASSERT_LT(f.took, kFailingCallLimit)
          << "the call waited for its limit (the rows after it would too): " << f.code << " "
          << f.message << "\n"
          << daemon.output();
      if (stream) {
        EXPECT_EQ(f.status, 200u);
        EXPECT_EQ(f.streamed_text, "");
        EXPECT_FALSE(f.answer_ended) << "a failed stream reads as an answer";
        EXPECT_TRUE(f.after.empty() || f.after == std::vector<std::string>{"message_stop"})
            << testing::PrintToString(f.after);
      } else {
        // A failure of the CLI provider the cascade may pass over.
        EXPECT_EQ(f.status, 500u);
        EXPECT_EQ(f.kind, "transient");
      }
      EXPECT_EQ(f.code, code) << f.message;
      EXPECT_NE(f.message.find(row.words), std::string::npos) << f.message;
      {
        // The CLI's line stays in the daemon's log too, one warning worded
        // alike on both runners (a streamed call's line may follow its error
        // event by a moment).
        const std::regex logged(".* WARN .*: the turn of call [0-9a-f-]{36} on " + key +
                                " failed: " + code + ": .*");
        const auto until = Clock::now() + 10s;
        std::vector<std::string> lines;
        while (lines.empty() && Clock::now() < until) {
          std::istringstream out(daemon.output());
          for (std::string l; std::getline(out, l);)
            if (std::regex_match(l, logged)) lines.push_back(l);
          if (lines.empty()) std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(lines.size(), 1u) << daemon.output();
        EXPECT_NE(lines[0].find(row.words), std::string::npos) << lines[0];
      }

      next_call_answered(daemon, api, key, "FAILX");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, UpstreamFailureThroughRealCli,
                         ::testing::Values("pty", "stream-json"));

// Calls of the key whose upstream request carries `marker`.
std::size_t calls_with(const MockMessagesApi& api, const std::string& marker) {
  std::size_t n = 0;
  for (const auto& call : api.calls())
    if (call.user_text.find(marker) != std::string::npos) ++n;
  return n;
}

// The CLI's own notices on the pseudo-terminal runner are never the model's
// answer. A spent usage limit (five-hour, weekly), a prompt too long and a
// credit too low end the call within seconds as the CLI provider's failure
// with the CLI's line, whole and streamed, nothing of it streamed; the key's
// next call is answered by a CLI that does not hold the failed prompt, and the
// CLI that waited for the limit's reset was closed, so the prompt never goes
// upstream again; with an image attached, the error is the failure's line,
// not the CLI's line about the file it read. A retried stream and a continued
// refusal answer with the model's text alone; a stream the CLI gave up after
// drawing whole lines of it answers, whole, with the final text alone, and
// streamed, with that text too or with the lines that went out and an error.
TEST(CliNoticesThroughRealCli, FailuresEndTheCallAndAnswersAreTheModelsTextAlone) {
  ::signal(SIGPIPE, SIG_IGN);
  // The CLI would send the prompt again by itself at the reset.
  constexpr auto kReset = 10s;
  struct Failed {
    const char* marker;
    MockAnswer answer;
    const char* words;   // what the CLI's line says
    bool image = false;  // the prompt comes after an image
  };
  const std::vector<Failed> failures = {
      {"LIMITFIVE", MockAnswer::usage_limit("five_hour", kReset), "You've hit your 5-hour limit"},
      {"LIMITWEEK", MockAnswer::usage_limit("seven_day", kReset), "You've hit your weekly limit"},
      {"TOOLONG", MockAnswer::fail(400, kPromptTooLongMessage), "Prompt is too long"},
      {"CREDITLOW", MockAnswer::fail(400, kCreditTooLowMessage), "Credit balance too low"},
      // A prompt too long is most likely when a large file is attached.
      {"IMGLONG", MockAnswer::fail(400, kPromptTooLongMessage), "Prompt is too long", true},
  };
  struct Answered {
    const char* marker;
    MockAnswer answer;
    std::string text;
    // The attempt the CLI gave up, when it drew whole lines of it: streamed,
    // a part of it may have gone out before the final text came.
    std::string partial = "";
  };
  const std::vector<Answered> answers = {
      {"DROPMID", MockAnswer::stream_breaks("The answer is 42, an"), "The answer is 42."},
      {"REFUSAL", MockAnswer::refuse("I can't help with that.", "The answer is 42."),
       "I can't help with that.\n\nThe answer is 42."},
      {"BREAKLINES", breaks_after_lines(), kFinalLines, kPartialLines},
  };

  MockMessagesApi api;
  for (const auto& f : failures) api.when_prompt_has(f.marker, f.answer);
  for (const auto& a : answers) api.when_prompt_has(a.marker, a.answer);
  api.when_prompt_has("Next one", MockAnswer::say("The next one, on its own."));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  Clock::time_point last_limit{};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const Failed& row = failures[i];
    for (const bool stream : {false, true}) {
      // The key does not name the marker: the next call's prompt names the key.
      const std::string key = "notice-" + std::to_string(i) + (stream ? "-streamed" : "-whole");
      SCOPED_TRACE(key);
      const std::string prompt = std::string("Please ") + row.marker + " now";
      const Json content = row.image ? with_image(prompt) : Json(prompt);
      const Failure f = stream ? streamed_failure(daemon.port(), content, key)
                               : whole_failure(daemon.port(), content, key);
      if (std::string_view(row.marker).starts_with("LIMIT")) last_limit = Clock::now();
      ASSERT_LT(f.took, kFailingCallLimit) << f.code << " " << f.message << "\n" << daemon.output();
      EXPECT_EQ(f.code, "daemon_api_error") << f.message;
      EXPECT_NE(f.message.find(row.words), std::string::npos) << f.message;
      if (row.image) {
        EXPECT_TRUE(sent_an_image(api, row.marker)) << "the image was not attached";
        expect_not_the_attachment(f.message);
      }
      if (stream) {
        EXPECT_EQ(f.status, 200u);
        EXPECT_EQ(f.streamed_text, "");
        EXPECT_FALSE(f.answer_ended) << "a failed stream reads as an answer";
      } else {
        EXPECT_EQ(f.status, 500u);
        EXPECT_EQ(f.kind, "transient");
      }
      next_call_answered(daemon, api, key, row.marker);
    }
  }

  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answered& row = answers[i];
    for (const bool stream : {false, true}) {
      const std::string key = "answer-" + std::to_string(i) + (stream ? "-streamed" : "-whole");
      SCOPED_TRACE(key);
      const std::string prompt = std::string("Please ") + row.marker + " now";
      if (stream && !row.partial.empty()) {
        const Failure f = streamed_failure(daemon.port(), prompt, key);
        ASSERT_LT(f.took, kFailingCallLimit) << f.code << " " << f.message << "\n"
                                             << daemon.output();
        expect_final_or_broken(f, row.partial, row.text);
      } else {
        auto res = raw_http(daemon.port(), cli_messages_request(prompt, key, stream), 120s);
        ASSERT_TRUE(res) << daemon.output();
        EXPECT_EQ(res->status, 200u) << res->body;
        EXPECT_EQ(stream ? streamed_text(res->body) : reply_text(*res), row.text) << res->body;
      }
      next_call_answered(daemon, api, key, row.marker);
    }
  }

  // Past the usage limits' reset: no closed CLI sent its prompt again.
  const std::size_t limit_calls = calls_with(api, "LIMIT");
  const auto past_reset = last_limit + kReset + 5s;
  while (Clock::now() < past_reset) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls_with(api, "LIMIT"), limit_calls);
}

// The stream-json runner against what a subscription user's upstream does. A
// prompt too long (with an image attached too) and credit too low end as the
// CLI provider's failure with the CLI's line. (A spent usage limit is the
// CLI's own: under load it has waited past the call's limit before it
// reported one, so the mock's test of `claude -p` covers it.) A stream that
// broke after part of the answer (the CLI tries twice, then asks without
// streaming) is answered with the last attempt's text alone when whole;
// streamed, the part that went out is followed by an error, never by the
// next attempt's text. A refusal the CLI continued is answered with the
// model's texts. The key's next call is answered every time.
TEST(StreamJsonRunnerSubscriptionUpstream, FailuresARetriedStreamAndARefusal) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Outcome {
    std::string text;             // answered, or streamed before the error
    const char* error = nullptr;  // words of the error
  };
  struct Row {
    const char* marker;
    MockAnswer answer;
    Outcome whole, streamed;
    bool image = false;  // the prompt comes after an image
    // The attempt the CLI gave up: streamed, the whole text alone, or a part
    // of this and an error (instead of `streamed`).
    std::string partial = "";
  };
  const char* kBroke = "the upstream stream broke after part of the answer was sent";
  const std::string refused = "I can't help with that.Here is a safer answer.";
  const std::vector<Row> rows = {
      {"TOOLONG",
       MockAnswer::fail(400, kPromptTooLongMessage),
       {"", "Prompt is too long · the request is ~212345 tokens (limit 200000)"},
       {"", "Prompt is too long · the request is ~212345 tokens (limit 200000)"}},
      {.marker = "IMGLONG",
       .answer = MockAnswer::fail(400, kPromptTooLongMessage),
       .whole = {"", "Prompt is too long · the request is ~212345 tokens (limit 200000)"},
       .streamed = {"", "Prompt is too long · the request is ~212345 tokens (limit 200000)"},
       .image = true},
      {"NOCREDIT",
       MockAnswer::fail(400, kCreditTooLowMessage),
       {"", "Credit balance is too low"},
       {"", "Credit balance is too low"}},
      {"BREAKS",
       MockAnswer::stream_breaks("The answer is 42, an"),
       {"The answer is 42."},
       {"The answer is 42, an", kBroke}},
      {.marker = "BREAKLINES",
       .answer = breaks_after_lines(),
       .whole = {kFinalLines},
       .streamed = {},
       .partial = kPartialLines},
      {"REFUSE",
       MockAnswer::refuse("I can't help with that.", "Here is a safer answer."),
       {refused},
       {refused}},
  };
  MockMessagesApi api;
  for (const auto& row : rows) api.when_prompt_has(row.marker, row.answer);
  api.when_prompt_has("Next one", MockAnswer::say("The next one, on its own."));
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=stream-json"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  for (const auto& row : rows) {
    for (const bool stream : {false, true}) {
      // Lower case: the next prompt names the key, and must not match the row.
      std::string key = std::string(row.marker) + (stream ? "-streamed" : "-whole");
      for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      SCOPED_TRACE(key);
      const Outcome& want = stream ? row.streamed : row.whole;
      const std::string prompt = std::string("Please ") + row.marker + " now";
      const Json content = row.image ? with_image(prompt) : Json(prompt);
      if (stream && !row.partial.empty()) {
        const Failure f = streamed_failure(daemon.port(), content, key);
        ASSERT_LT(f.took, kFailingCallLimit) << f.code << " " << f.message << "\n"
                                             << daemon.output();
        expect_final_or_broken(f, row.partial, row.whole.text);
      } else if (!stream && !want.error) {
        auto res = raw_http(daemon.port(), failing_request(content, key, false), 120s);
        ASSERT_TRUE(res) << daemon.output();
        EXPECT_EQ(res->status, 200u) << res->body;
        EXPECT_EQ(reply_text(*res), want.text) << res->body;
      } else {
        const Failure f = stream ? streamed_failure(daemon.port(), content, key)
                                 : whole_failure(daemon.port(), content, key);
        ASSERT_LT(f.took, kFailingCallLimit) << f.code << " " << f.message << "\n"
                                             << daemon.output();
        if (row.image) {
          EXPECT_TRUE(sent_an_image(api, row.marker)) << "the image was not attached";
          expect_not_the_attachment(f.message);
        }
        if (stream) {
          EXPECT_EQ(f.status, 200u);
          EXPECT_EQ(f.streamed_text, want.text);
          EXPECT_EQ(f.answer_ended, !want.error) << "a broken stream reads as an answer";
        } else {
          EXPECT_EQ(f.status, 500u);
          EXPECT_EQ(f.kind, "transient");
        }
        if (want.error) {
          EXPECT_EQ(f.code, "daemon_claude_api_error") << f.message;
          EXPECT_EQ(f.message.find(want.error), 0u) << f.message;
          EXPECT_TRUE(f.after.empty() || f.after == std::vector<std::string>{"message_stop"})
              << testing::PrintToString(f.after);
        } else {
          EXPECT_EQ(f.code, "") << f.message;
        }
      }

      auto next =
          raw_http(daemon.port(), cli_messages_request("Next one after " + key, key, false), 120s);
      ASSERT_TRUE(next) << daemon.output();
      EXPECT_EQ(next->status, 200u) << next->body;
      EXPECT_EQ(reply_text(*next), "The next one, on its own.") << next->body;
    }
  }
}

}  // namespace
}  // namespace wm::test
