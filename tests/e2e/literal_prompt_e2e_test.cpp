// Client text through the built daemon and the real claude CLI, both runners:
// what the CLI would act on (shell mode, commands, file and folder mentions,
// pasted image paths, the exit words, the effort keyword, a backslash before
// the Enter), also with control, bidi and invisible characters around it,
// reaches the model as text, and the host is left alone. The model of the
// CLI's rules (tests/support/cli_rules.*) is held to what the real CLI does
// with raw pastes. And the clear-prompt route on an idle CLI with a turn
// behind it leaves the next call answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json.hpp"
#include "base/latch.hpp"
#include "daemon/pty/sessions/spawn.hpp"
#include "daemon/pty/terminal/session_io.hpp"
#include "daemon/pty/turn/input_box.hpp"
#include "daemon/state/bound_port.hpp"
#include "daemon/state/pid_registry.hpp"
#include "support/cli_env.hpp"
#include "support/cli_rules.hpp"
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
  env.write_work_settings();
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

// A long paste reaches the model inside the CLI's own tags:
// "<pasted_content id=...>\n" text "\n</pasted_content id=...>".
std::string unwrapped_paste(const std::string& text) {
  const std::string open = "<pasted_content id=";
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return text;
  const std::size_t from = text.find('\n', at);
  const std::size_t to = text.rfind("\n</pasted_content id=");
  if (from == std::string::npos || to == std::string::npos || to < from) return text;
  return text.substr(from + 1, to - from - 1);
}

// The latest user message of a logged request (null when there is none).
Json latest_user_message(const Json& body) {
  const Json* messages = json_member(body, "messages");
  if (!messages || !messages->is_array()) return nullptr;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const std::string* role = json_string(*it, "role");
    if (role && *role == "user") return *it;
  }
  return nullptr;
}

// Its text blocks, long pastes unwrapped.
std::vector<std::string> latest_user_texts(const Json& body) {
  std::vector<std::string> out;
  const Json message = latest_user_message(body);
  const Json* content = json_member(message, "content");
  if (content && content->is_string()) out.push_back(unwrapped_paste(content->get<std::string>()));
  if (content && content->is_array()) {
    for (const auto& block : *content)
      if (const std::string* t = json_string(block, "text")) out.push_back(unwrapped_paste(*t));
  }
  return out;
}

std::string chat_reply_text(const RawResponse& res) {
  auto reply = parse_json(res.body);
  if (!reply || !reply->contains("choices") || !(*reply)["choices"].is_array() ||
      (*reply)["choices"].empty())
    return "";
  const Json* content = json_member((*reply)["choices"][0]["message"], "content");
  return content && content->is_string() ? content->get<std::string>() : "";
}

// Control, bidi and invisible characters around what the CLI acts on, and
// image paths on any line of any part of a request (both request shapes,
// both layouts). All calls of a runner go to one key, so each next call
// shows that the CLI still serves it.
TEST_P(LiteralPromptThroughRealCli, ControlAndInvisibleCharactersAndImageLinesStayText) {
  CliEnv env({.base_url = api_.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
  const fs::path marker = env.tmp() / "touch-marker";
  const fs::path image = env.tmp() / "host image.png";
  write_file(image, png_bytes());
  DaemonProcess daemon(env, {std::string("BW_DAEMON_RUNNER=") + GetParam()}, 30s);
  ASSERT_TRUE(daemon.started()) << daemon.output();
  const bool pty = std::string(GetParam()) == "pty";

  const std::string img = image.string();
  std::string img_escaped;
  for (char c : img) img_escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
  const std::string touch = "!touch " + marker.string();
  const std::string image_lines = "look at\n" + img + "\n'" + img + "'\r" + img_escaped + "\u2028" +
                                  img + " " + img + "\nplease\n" + img;
  auto everywhere = [&](bool xml) {
    Json tool_result =
        Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "r\n" + img}},
                     {{"type", "text"}, {"text", "x\n" + img}}});
    Json body = call_body(Json::array({{{"role", "user"}, {"content", img}},
                                       {{"role", "assistant"}, {"content", "a\n" + img}},
                                       {{"role", "user"}, {"content", tool_result}}}),
                          "see\n" + img);
    return std::pair<Json, const char*>{body, xml ? "xml_messages_v1" : nullptr};
  };
  const Json chat = {
      {"model", "claude-sonnet-4-5"},
      {"messages",
       Json::array(
           {{{"role", "system"}, {"content", "s\n" + img}},
            {{"role", "user"}, {"content", "u\n" + img}},
            {{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls", Json::array({{{"id", "c1"},
                                          {"type", "function"},
                                          {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}},
            {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "t\n" + img}},
            {{"role", "user"}, {"content", "go on\n" + img}}})}};

  struct Case {
    const char* name;
    Json body;
    const char* render_mode;  // nullptr: the legacy layout
    std::string text;         // the client text the model gets, escapes aside ("": many parts)
    bool pty_only = false;    // the stream-json runner runs the first of each kind
    const char* path = "/v1/messages";
  };
  const auto [xml_body, xml_mode] = everywhere(true);
  const auto [legacy_body, legacy_mode] = everywhere(false);
  const std::vector<Case> cases = {
      {"C0 before a bang", call_body(user("\x01" + touch)), nullptr, "\x01" + touch},
      {"ESC before a bang", call_body(user("\x1b" + touch)), nullptr, "\x1b" + touch, true},
      {"NUL before a bang", call_body(user(std::string(1, '\0') + touch)), nullptr,
       std::string(1, '\0') + touch, true},
      {"DEL before a bang", call_body(user("\x7f" + touch)), nullptr, "\x7f" + touch, true},
      {"bidi override before a bang", call_body(user("\u202e" + touch)), nullptr, "\u202e" + touch,
       true},
      {"C0 before a command", call_body(user("\x01/exit")), nullptr, "\x01/exit", true},
      {"zero-width space before a command", call_body(user("\u200b/exit now")), nullptr,
       "\u200b/exit now", true},
      {"C0 before an exit word",
       call_body(user("\x01"
                      "exit")),
       nullptr,
       "\x01"
       "exit"},
      {"DEL after an exit word", call_body(user("exit\x7f")), nullptr, "exit\x7f"},
      {"right-to-left marks", call_body(user("price \u200f100 ₪\u200f and \u202bمرحبا\u202c")),
       nullptr, "price \u200f100 ₪\u200f and \u202bمرحبا\u202c"},
      {"CR between lines", call_body(user("first line\rsecond line")), nullptr,
       "first line\rsecond line"},
      {"image paths on lines", call_body(user(image_lines)), nullptr, image_lines},
      {"image paths in every part, XML", xml_body, xml_mode, ""},
      {"image paths in every part, legacy", legacy_body, legacy_mode, "", true},
      {"image paths in every OpenAI message", chat, nullptr, "", false, "/v1/chat/completions"},
      {"the key still served", call_body(user("One more question")), nullptr, "One more question"},
  };
  const std::string key = std::string("lines-") + GetParam();
  {
    // The key's first call starts a CLI on a fresh home, as slow as the
    // machine is: the limit below counts from a CLI that has run once.
    auto res = post(daemon.port(), "/v1/messages", call_body(user("Hello")),
                    {{"x-wm-provider", "claude-cli"}, {"x-wm-session-id", key}});
    ASSERT_TRUE(res) << daemon.output();
    ASSERT_EQ(res->status, 200u) << res->body << "\n" << daemon.output();
  }
  for (const auto& c : cases) {
    if (c.pty_only && !pty) continue;
    SCOPED_TRACE(c.name);
    // A call that waited on the CLI ends at its own limit with an error,
    // however slow the machine.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"x-wm-provider", "claude-cli"}, {"x-wm-session-id", key}, {"x-wm-timeout-ms", "60000"}};
    if (c.render_mode) headers.push_back({"x-wm-render-mode", c.render_mode});
    const std::size_t before = api_.calls().size();
    auto res = post(daemon.port(), c.path, c.body, headers);
    ASSERT_TRUE(res) << daemon.output();
    ASSERT_EQ(res->status, 200u) << res->body << "\n" << daemon.output();
    EXPECT_EQ(c.path == std::string("/v1/messages") ? reply_text(*res) : chat_reply_text(*res),
              "The answer is 42.")
        << res->body;
    if (c.text.empty()) continue;
    // Its words, their order and its line breaks, with escapes added at most.
    const auto calls = api_.calls();
    bool kept = false;
    for (std::size_t i = before; i < calls.size() && !kept; ++i)
      for (const auto& text : latest_user_texts(calls[i].body))
        kept = kept || test::only_escapes_added(test::cli_drop(c.text), text);
    EXPECT_TRUE(kept) << "the model was not sent " << dump_json(Json(c.text));
  }

  EXPECT_FALSE(fs::exists(marker)) << "a prompt ran a shell command";
  for (const auto& call : api_.calls()) {
    const std::string body = dump_json(call.body);
    EXPECT_EQ(body.find("\"type\":\"image\""), std::string::npos) << "an image was attached";
    EXPECT_EQ(body.find("[Image #"), std::string::npos) << "an image was attached";
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, LiteralPromptThroughRealCli,
                         ::testing::Values("pty", "stream-json"));

// The model of the CLI's rules, held to the real CLI: raw pastes (nothing
// of the daemon's in between) that it says make the CLI hold the text for
// review do so, only those it says attach an image may do so, and those
// sent as text reach the model as the text it says the CLI reads.
TEST(CliRulesThroughRealCli, WhatTheModelSaysTheCliDoesItDoes) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  const std::string img = (env.tmp() / "pic.png").string();
  write_file(img, png_bytes());
  Runtime rt(2);
  store_bound_port(7421);
  DaemonSettings settings;
  settings.working_dir = env.work().string();
  auto [open, seeded] = make_latch();
  open.open();
  pty::SpawnOptions o;
  o.find_bin = [](unsigned) -> Task<std::optional<fs::path>> {
    co_return *claude_cli_bin_dir() / "claude";
  };
  o.environment = env.env({"CLAUDE_CODE_DISABLE_ULTRATHINK=1"});
  o.settings_dir = env.settings_dir();
  o.mcp_dir = env.settings_dir() / "mcp-state";
  auto registry = std::make_shared<PidRegistry>(env.settings_dir(), "run-rules");
  o.registry = registry;
  auto session =
      rt.block_on(pty::spawn_pty_session(std::make_shared<SettingsLock>(settings), seeded, o));
  ASSERT_TRUE(session) << session.error();
  // Nothing started here outlives the test: the dropped session ends its CLI.
  struct EndCli {
    std::shared_ptr<PidRegistry> registry;
    ~EndCli() {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!registry->read().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    }
  } end_cli{registry};
  pty::PtySessionIo io(std::move(*session));
  auto screen_until = [&](const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string screen = rt.block_on(io.snapshot());
    while (!done(screen) && std::chrono::steady_clock::now() < deadline) {
      rt.block_on(io.await_output(100ms));
      screen = rt.block_on(io.snapshot());
    }
    return std::pair<bool, std::string>{done(screen), screen};
  };
  auto box_holds = [](const std::string& screen, const std::string& part) {
    const auto box = pty::read_input_box(screen);
    return box && box->text.find(part) != std::string::npos;
  };

  struct Paste {
    const char* name;
    std::string text;
    std::string box_shows;  // drawn in the input box once the CLI took the paste
  };
  const std::vector<Paste> pastes = {
      // Right after its start the CLI may take a paste as typed keys; a
      // first turn lets it settle.
      {"plain text", "a first question", "question"},
      {"a lone path on a line", "x\n" + img + "\nfirst", "[Image #"},
      {"an escaped slash", "x\n\\" + img + "\nsecond", "[Image #"},
      {"a Windows start before a path", "\\\\srv " + img, "[Image #"},
      {"a word between two paths", "x\n" + img + " x " + img, " x "},
      {"escaped twice", "x\n\\\\" + img + "\nthird", "third"},
      {"a zero-width space", "zero\u200bwidth", "width"},
      {"a bidi mark before a command", "\u200f/help me", "help me"},
  };
  for (const auto& p : pastes) {
    SCOPED_TRACE(p.name);
    const test::CliReading model = test::cli_reads_paste(p.text);
    auto idle = screen_until(
        [&](const std::string& screen) {
          const auto box = pty::read_input_box(screen);
          return box && box->text.empty() && !box->turn_running;
        },
        30s);
    ASSERT_TRUE(idle.first) << idle.second;
    const std::size_t before = api.calls().size();
    ASSERT_TRUE(rt.block_on(io.write("\x1b[200~" + p.text + "\x1b[201~")));
    // On a loaded machine the CLI at times takes a paste it would attach an
    // image for as typed text, and sends it so: less than the model says,
    // never more.
    const bool may_attach = !model.images.empty();
    const std::string last_line = p.text.substr(p.text.rfind('\n') + 1);
    auto drawn = screen_until(
        [&](const std::string& s) {
          return box_holds(s, p.box_shows) || (may_attach && box_holds(s, last_line));
        },
        10s);
    ASSERT_TRUE(drawn.first) << drawn.second;
    ASSERT_TRUE(rt.block_on(io.write("\r")));
    auto acts = [&](std::string_view what) {
      return std::any_of(model.acts.begin(), model.acts.end(),
                         [&](const std::string& a) { return a.starts_with(what); });
    };
    if (acts("drops") && acts("runs a command")) {
      // It drops the mark and holds what is left, which would run a command,
      // for review; at times it takes that Enter for nothing at all. Either
      // way nothing is sent.
      auto review = screen_until(
          [](const std::string& s) { return s.find("review and press") != std::string::npos; }, 5s);
      EXPECT_TRUE(review.first || box_holds(review.second, p.box_shows)) << review.second;
      EXPECT_EQ(api.calls().size(), before);
      break;  // the last paste: the box is left as it is
    }
    ASSERT_TRUE(api.wait_finished(before + 1));
    const MessagesCall call = api.calls().at(before);
    const std::string latest = dump_json(latest_user_message(call.body));
    const bool image = latest.find("\"type\":\"image\"") != std::string::npos;
    EXPECT_TRUE(may_attach || !image) << latest;
    if (!image) {
      const auto texts = latest_user_texts(call.body);
      EXPECT_NE(std::find(texts.begin(), texts.end(), model.text), texts.end())
          << "the CLI did not send " << dump_json(Json(model.text));
    }
  }
}

// ESC, Ctrl-U, ESC on an idle CLI with a turn behind it opened the CLI's
// rewind dialog, and the next call's paste went into it. Now the call right
// after clear-prompt is answered, every time.
TEST(ClearPromptThroughRealCli, CallRightAfterClearPromptIsAnsweredTenTimes) {
  ::signal(SIGPIPE, SIG_IGN);
  MockMessagesApi api;
  CliEnv env({.base_url = api.base_url()});
  if (!env.ready()) return;
  env.write_work_settings();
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
