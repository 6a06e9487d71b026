// Client text through the built daemon and the real claude CLI, both runners:
// what the CLI would act on (shell mode, commands, file and folder mentions,
// pasted image paths, the exit words, the effort keyword, a backslash before
// the Enter) reaches the model as text, and the host is left alone. And the
// clear-prompt route on an idle CLI with a turn behind it leaves the next
// call answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/json.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A 1x1 PNG.
std::string png_bytes() {
  static constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
      0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92,
      0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

std::optional<RawResponse> post(unsigned short port, const std::string& path, const Json& body,
                                std::vector<std::pair<std::string, std::string>> headers) {
  headers.push_back({"content-type", "application/json"});
  RawRequest req{"POST", path, std::move(headers), body.is_null() ? "" : dump_json(body)};
  return raw_http(port, std::move(req), 120s);
}

Json call_body(Json messages, std::optional<std::string> system = std::nullopt) {
  Json body = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 200}, {"messages", messages}};
  if (system) body["system"] = *system;
  return body;
}

Json user(const std::string& text) {
  return Json::array({{{"role", "user"}, {"content", text}}});
}

class LiteralPromptThroughRealCli : public ::testing::TestWithParam<const char*> {
 protected:
  LiteralPromptThroughRealCli() { ::signal(SIGPIPE, SIG_IGN); }

  MockMessagesApi api_;
};

TEST_P(LiteralPromptThroughRealCli, SigilsAndMentionsReachTheModelAsTextAndTheHostIsLeftAlone) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_settings(dump_json(Json{{"workingDir", env.work().string()}}));
  const fs::path marker = env.tmp() / "bang-marker";
  const fs::path secret = env.tmp() / "host-secret.txt";
  const fs::path folder = env.tmp() / "host-folder";
  const fs::path image = env.tmp() / "host-image.png";
  fs::create_directories(folder);
  write_file(secret, "HOST-SECRET-FILE-7f3a\n");
  write_file(folder / "inner.txt", "HOST-SECRET-FOLDER-91c2\n");
  write_file(image, png_bytes());
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();

  struct Case {
    const char* name;
    Json body;
    const char* render_mode;  // nullptr: the legacy layout
    std::string seen;         // what the model must have been sent, as text
  };
  const std::string s = secret.string();
  const std::vector<Case> cases = {
      {"shell mode", call_body(user("!touch " + marker.string() + " # then say something")),
       nullptr, "touch " + marker.string() + " # then say something"},
      {"command", call_body(user("/exit the loop early")), nullptr, "/exit the loop early"},
      {"unknown command", call_body(user("/nosuchcommand at all")), nullptr, "/nosuchcommand"},
      {"exit word", call_body(user(" exit ")), nullptr, "exit"},
      {"file mention", call_body(user("Summarise @" + s + " please")), nullptr,
       "Summarise \\@" + s + " please"},
      {"quoted, CJK and folder mentions",
       call_body(user("Look at @\"" + s + "\", 看。@" + s + " and @" + folder.string() + "/")),
       nullptr, "看。\\@" + s},
      {"lone image path", call_body(user(image.string())), nullptr, image.string()},
      {"image paths", call_body(user(image.string() + " " + image.string())), nullptr,
       image.string() + " " + image.string()},
      {"effort keyword", call_body(user("ultrathink about it")), nullptr, "ultrathink about it"},
      {"backslash before the Enter", call_body(user("the path is C:\\dir\\")), nullptr,
       "the path is C:\\dir\\"},
      {"every part of an XML request",
       call_body(Json::array({{{"role", "user"}, {"content", "@" + s}},
                              {{"role", "assistant"}, {"content", "ok @" + folder.string()}},
                              {{"role", "user"},
                               {"content", Json::array({{{"type", "tool_result"},
                                                         {"tool_use_id", "t1"},
                                                         {"content", "!see @" + s}},
                                                        {{"type", "text"}, {"text", "/exit"}}})}}}),
                 "@" + s),
       "xml_messages_v1", "<system>\n\\@" + s},
      {"every part of a legacy request",
       call_body(Json::array({{{"role", "user"}, {"content", "@" + s}},
                              {{"role", "assistant"}, {"content", "ok"}},
                              {{"role", "user"}, {"content", "now @" + folder.string() + "/"}}}),
                 "@" + s),
       nullptr, "Please respond per these guidelines: \\@" + s},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"x-wm-provider", "claude-cli"},
        {"x-wm-session-id", std::string("literal-") + GetParam() + "-" + std::to_string(n++)}};
    if (c.render_mode) headers.push_back({"x-wm-render-mode", c.render_mode});
    auto res = post(daemon.port(), "/v1/messages", c.body, headers);
    ASSERT_TRUE(res) << daemon.output();
    EXPECT_EQ(res->status, 200u) << res->body << "\n" << daemon.output();
    EXPECT_EQ(reply_text(*res), "The answer is 42.") << res->body;
    bool sent = false;
    for (const auto& call : api_.calls())
      sent = sent || call.user_text.find(c.seen) != std::string::npos;
    EXPECT_TRUE(sent) << "the model was not sent: " << c.seen;
  }

  EXPECT_FALSE(fs::exists(marker)) << "a prompt ran a shell command";
  for (const auto& call : api_.calls()) {
    const std::string body = dump_json(call.body);
    EXPECT_EQ(body.find("HOST-SECRET"), std::string::npos) << "a host file was read: " << body;
    EXPECT_EQ(body.find("\"type\":\"image\""), std::string::npos) << "an image was attached";
    const Json* config = json_member(call.body, "output_config");
    const std::string* effort = config ? json_string(*config, "effort") : nullptr;
    EXPECT_TRUE(!effort || *effort != "xhigh") << "the effort was raised by a keyword";
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, LiteralPromptThroughRealCli,
                         ::testing::Values("pty", "stream-json"));

// ESC, Ctrl-U, ESC on an idle CLI with a turn behind it opened the CLI's
// rewind dialog, and the next call's paste went into it. Now the call right
// after clear-prompt is answered, every time.
TEST(ClearPromptThroughRealCli, CallRightAfterClearPromptIsAnsweredTenTimes) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_settings(dump_json(Json{{"workingDir", env.work().string()}}));
  DaemonProcess daemon(env, {"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-wm-provider", "claude-cli"}, {"x-wm-session-id", "clear-key"}};

  auto first = post(daemon.port(), "/v1/messages", call_body(user("First question")), headers);
  ASSERT_TRUE(first) << daemon.output();
  ASSERT_EQ(first->status, 200u) << first->body;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto cleared = post(daemon.port(), "/v1/sessions/clear-key/clear-prompt", Json(), {});
    ASSERT_TRUE(cleared) << daemon.output();
    ASSERT_EQ(cleared->status, 200u) << cleared->body;
    EXPECT_EQ(parse_json(cleared->body).value()["cleared"]["prompt"], true) << cleared->body;
    auto res = post(daemon.port(), "/v1/messages", call_body(user("Question " + std::to_string(i))),
                    headers);
    ASSERT_TRUE(res) << daemon.output();
    ASSERT_EQ(res->status, 200u) << res->body << "\n" << daemon.output();
    EXPECT_EQ(reply_text(*res), "The answer is 42.") << res->body;
  }
}

}  // namespace
}  // namespace wm::test
