// The built daemon answering /v1/messages through the real claude CLI, both
// runners, against the mock Messages API.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

class DaemonThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  DaemonThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }

  std::optional<RawResponse> ask(unsigned short port, const std::string& text,
                                 const std::string& session) {
    Json body = {{"model", "claude-sonnet-4-5"},
                 {"max_tokens", 200},
                 {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
    RawRequest req{"POST",
                   "/v1/messages",
                   {{"content-type", "application/json"},
                    {"x-wm-provider", "claude-cli"},
                    {"x-wm-session-id", session}},
                   dump_json(body)};
    RawConnection c(port, 120s);
    req.headers.emplace_back("Connection", "close");
    if (!c.connected() || !c.send(req.to_text(port))) return std::nullopt;
    return c.read_response();
  }

  MockMessagesApi api_;
};

TEST_P(DaemonThroughRealCli, WholeAnswerIsTheModelsTextAndAnUpstreamFailureIsAnError) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  Json settings = {{"workingDir", env.work().string()}};
  env.write_settings(dump_json(settings));
  api_.when_prompt_has("FAIL400", MockAnswer::fail(400, "mock: FAIL400 requested"));
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  auto ok = ask(daemon.port(), "What is the answer?", "e2e-session-1");
  ASSERT_TRUE(ok) << daemon.output();
  ASSERT_EQ(ok->status, 200u) << ok->body << "\n" << daemon.output();
  auto reply = parse_json(ok->body);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE((*reply)["content"].is_array());
  ASSERT_FALSE((*reply)["content"].empty()) << ok->body;
  EXPECT_EQ((*reply)["content"][0]["text"], "The answer is 42.") << ok->body;

  auto bad = ask(daemon.port(), "please FAIL400 now", "e2e-session-2");
  ASSERT_TRUE(bad) << daemon.output();
  EXPECT_NE(bad->status, 200u) << bad->body;
}

INSTANTIATE_TEST_SUITE_P(Runners, DaemonThroughRealCli, ::testing::Values("pty", "stream-json"));

}  // namespace
}  // namespace wm::test
