// A client that leaves mid-turn, through the built daemon and the real
// claude CLI, both runners: the abandoned turn is cut at once (the CLI's
// request to the upstream is closed), and the key's next call is answered
// promptly with its own answer, its request free of the abandoned prompt.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

// The abandoned turn's answer would start only after this long: a next call
// that waited for it could not be prompt.
constexpr auto kAbandonedAnswerDelay = 120s;
// The next call's bound: well below that, generous for a loaded machine (a
// first call on a key takes 1.5 to 5 s, and about 30 s on a busy sanitizer
// build).
constexpr auto kNextCallBound = 80s;

// The first messages request to the upstream whose body holds `marker`.
std::optional<std::size_t> upstream_request_with(const std::vector<MockRequest>& requests,
                                                 const std::string& marker) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path == "/v1/messages" && requests[i].complete &&
        requests[i].body.find(marker) != std::string::npos)
      return i;
  }
  return std::nullopt;
}

class ClientLeaves : public ::testing::TestWithParam<const char*> {
 protected:
  ClientLeaves() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(ClientLeaves, TurnIsCutAndTheKeysNextCallIsPromptAndItsOwn) {
  MockMessagesApi api;
  MockAnswer late = MockAnswer::say("Too late.");
  late.start_delay = kAbandonedAnswerDelay;
  api.when_prompt_has("LEAVE-", late);
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  struct Case {
    const char* name;
    bool stream;
    std::string marker;
    std::string key;
  };
  for (const auto& c : {Case{"a stream left after its first event", true, "LEAVE-STREAM", "left-s"},
                        Case{"a whole call left", false, "LEAVE-WHOLE", "left-w"}}) {
    SCOPED_TRACE(c.name);
    {
      RawConnection client(daemon.port(), 90s);
      auto req = cli_messages_request("Please " + c.marker + " now", c.key, c.stream);
      ASSERT_TRUE(client.connected() && client.send(req.to_text(daemon.port())));
      if (c.stream) {
        ASSERT_TRUE(client.read_until("message_start")) << daemon.output();
      }
      ASSERT_TRUE(api.server().wait_until(
          [&](const std::vector<MockRequest>& r) {
            return upstream_request_with(r, c.marker).has_value();
          },
          90s))
          << daemon.output();
    }  // the client leaves
    const auto left_at = std::chrono::steady_clock::now();
    auto next =
        raw_http(daemon.port(), cli_messages_request("What is the answer?", c.key, false), 150s);
    const auto took = std::chrono::steady_clock::now() - left_at;
    ASSERT_TRUE(next) << daemon.output();
    ASSERT_EQ(next->status, 200u) << next->body;
    EXPECT_EQ(reply_text(*next), "The answer is 42.") << next->body;
    EXPECT_LT(took, kNextCallBound) << "the next call waited for the abandoned turn";

    auto cut = upstream_request_with(api.server().requests(), c.marker);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(api.server().wait_client_gone(*cut, 15s))
        << "the abandoned turn's upstream request is still open";
    for (const auto& call : api.calls()) {
      if (call.user_text.find("What is the answer?") == std::string::npos) continue;
      EXPECT_EQ(dump_json(call.body).find("LEAVE-"), std::string::npos)
          << "a next call's request carries the abandoned prompt: " << dump_json(call.body);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, ClientLeaves, ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
