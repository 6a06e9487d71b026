// The CLIs the daemon keeps stay bounded however clients call, through the
// built daemon and the real claude CLI on the pseudo-terminal runner: calls
// without a session key keep no CLI, keyed sessions at rest stay at the
// ceiling (a closed key is served again), and a turn that ran out of time
// leaves its key, whose next call is answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "daemon/pty/sessions/pool.hpp"
#include "support/cli_env.hpp"
#include "support/mock_messages_api.hpp"
#include "support/raw_http.hpp"

namespace wm::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallLimit = 120s;

enum class Route { Messages, Chat };

// One call on `route`, with the session key `key` when it is not empty.
std::optional<RawResponse> call(unsigned short port, Route route, const std::string& text,
                                const std::string& key, bool stream,
                                std::vector<std::pair<std::string, std::string>> extra = {}) {
  Json body = {{"messages", Json::array({{{"role", "user"}, {"content", text}}})},
               {"stream", stream}};
  if (route == Route::Messages) {
    body["model"] = "claude-sonnet-4-5";
    body["max_tokens"] = 200;
  }
  RawRequest req{"POST",
                 route == Route::Messages ? "/v1/messages" : "/v1/chat/completions",
                 {{"content-type", "application/json"}, {"x-wm-provider", "claude-cli"}},
                 dump_json(body)};
  if (!key.empty()) req.headers.emplace_back("x-wm-session-id", key);
  for (auto& h : extra) req.headers.push_back(std::move(h));
  return raw_http(port, std::move(req), kCallLimit);
}

// The content of a chat-completions reply's first choice: its `part` is
// "message" in a whole reply, "delta" in a streamed chunk.
std::string chat_content(const Json& reply, const char* part) {
  const Json* choices = json_member(reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return "";
  const Json* of = json_member((*choices)[0], part);
  const std::string* content = of ? json_string(*of, "content") : nullptr;
  return content ? *content : "";
}

// The answer's text: a whole reply's, or a stream's deltas joined.
std::string answer_text(Route route, bool stream, const RawResponse& res) {
  if (route == Route::Messages) return stream ? streamed_text(res.body) : reply_text(res);
  if (!stream) {
    auto reply = parse_json(res.body);
    return reply ? chat_content(*reply, "message") : "";
  }
  std::string out;
  std::istringstream lines(res.body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    if (auto chunk = parse_json(line.substr(6))) out += chat_content(*chunk, "delta");
  }
  return out;
}

struct PoolView {
  uint64_t active = 0;
  uint64_t idle = 0;
};

std::optional<PoolView> pool_view(unsigned short port) {
  auto res = raw_http(port, RawRequest{"GET", "/v1/sessions", {}, ""});
  if (!res || res->status != 200) return std::nullopt;
  auto j = parse_json(res->body);
  if (!j) return std::nullopt;
  const Json* pool = json_member(*j, "pool");
  if (!pool) return std::nullopt;
  auto active = json_u64(*pool, "active");
  auto idle = json_u64(*pool, "idle");
  if (!active || !idle) return std::nullopt;
  return PoolView{*active, *idle};
}

// Polls until the CLIs under the daemon are at most `most`; how many run then.
std::size_t clis_settle_at_most(const CliEnv& env, std::size_t most,
                                std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t n = daemon_clis(env).size();
    if (n <= most || std::chrono::steady_clock::now() >= deadline) return n;
    std::this_thread::sleep_for(50ms);
  }
}

class SessionsStayBounded : public ::testing::Test {
 protected:
  SessionsStayBounded() { ::signal(SIGPIPE, SIG_IGN); }

  void expect_answer(const std::optional<RawResponse>& res, Route route, bool stream,
                     const std::string& want) {
    ASSERT_TRUE(res) << daemon_->output();
    ASSERT_EQ(res->status, 200u) << res->body << "\n" << daemon_->output();
    EXPECT_EQ(answer_text(route, stream, *res), want) << res->body;
  }

  MockMessagesApi api_;
  std::optional<CliEnv> env_;
  std::optional<DaemonProcess> daemon_;
};

TEST_F(SessionsStayBounded, WithoutKeysManyKeysAndAFailedTurn) {
  MockAnswer slow = MockAnswer::say("Slow answer.");
  slow.start_delay = 8s;
  api_.when_prompt_has("SLOW-", slow);
  api_.when_prompt_has("AGAIN-", MockAnswer::say("Served again."));
  env_.emplace(CliEnvOptions{.base_url = api_.base_url()});
  if (!env_->ready()) return;
  env_->write_work_settings();
  daemon_.emplace(*env_, std::vector<std::string>{"BW_DAEMON_RUNNER=pty"}, 30s);
  ASSERT_TRUE(daemon_->started()) << daemon_->output();
  const unsigned short port = daemon_->port();

  {
    SCOPED_TRACE("20 calls without a key, both routes, whole and streamed");
    for (int i = 0; i < 20; ++i) {
      const Route route = i % 2 == 0 ? Route::Messages : Route::Chat;
      const bool stream = i % 4 >= 2;
      SCOPED_TRACE(i);
      expect_answer(call(port, route, "Keyless question " + std::to_string(i), "", stream), route,
                    stream, "The answer is 42.");
    }
    auto view = pool_view(port);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->active, 0u);
    // Only the warm idle CLIs (and their refills) are left.
    EXPECT_LE(clis_settle_at_most(*env_, 2), 2u);
  }

  {
    SCOPED_TRACE("12 keys one after another, then 10 at once");
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      expect_answer(call(port, Route::Messages, "Question of key " + std::to_string(i),
                         "seq-" + std::to_string(i), false),
                    Route::Messages, false, "The answer is 42.");
    }
    // Ten turns at once: the eight keys kept and two new ones (whose CLIs the
    // warm pool gives), so no turn waits on a crowd of CLIs starting on a
    // small machine.
    std::vector<std::future<std::optional<RawResponse>>> at_once;
    for (int i = 0; i < 10; ++i) {
      const std::string key = i < 8 ? "seq-" + std::to_string(i + 4) : "par-" + std::to_string(i);
      at_once.push_back(std::async(std::launch::async, [port, i, key] {
        return call(port, Route::Messages, "Question at once " + std::to_string(i), key, false);
      }));
    }
    for (auto& f : at_once) expect_answer(f.get(), Route::Messages, false, "The answer is 42.");
    auto view = pool_view(port);
    ASSERT_TRUE(view);
    EXPECT_LE(view->active, pty::kKeyedSessionCeiling);
    EXPECT_LE(clis_settle_at_most(*env_, pty::kKeyedSessionCeiling + 2),
              pty::kKeyedSessionCeiling + 2);
  }

  {
    SCOPED_TRACE("a key whose session was closed is answered again");
    // The first key is the least recently used: its session went first.
    const auto gone = raw_http(port, RawRequest{"DELETE", "/v1/sessions/seq-0", {}, ""});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404u) << "seq-0 should have been closed for the ceiling";
    expect_answer(call(port, Route::Messages, "AGAIN-seq-0", "seq-0", true), Route::Messages, true,
                  "Served again.");
  }

  {
    SCOPED_TRACE("a turn past its time limit leaves its key");
    expect_answer(call(port, Route::Messages, "Warm up the key", "limited", false), Route::Messages,
                  false, "The answer is 42.");
    auto failed = call(port, Route::Messages, "SLOW-answer please", "limited", false,
                       {{"x-wm-timeout-ms", "1500"}});
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->status, 200u) << failed->body;
    EXPECT_NE(failed->body.find("daemon_max_timeout"), std::string::npos) << failed->body;
    const auto gone = raw_http(port, RawRequest{"DELETE", "/v1/sessions/limited", {}, ""});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404u) << "the failed turn's session is still bound to its key";
    expect_answer(call(port, Route::Messages, "AGAIN-limited", "limited", false), Route::Messages,
                  false, "Served again.");
  }

  {
    SCOPED_TRACE("every CLI closed on the way has ended");
    EXPECT_LE(clis_settle_at_most(*env_, pty::kKeyedSessionCeiling + 2),
              pty::kKeyedSessionCeiling + 2);
  }
}

}  // namespace
}  // namespace wm::test
