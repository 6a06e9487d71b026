/*
 * Tests `relay_tool_call_blocking` against a mock daemon, covering its time limit and how it
 * builds the request URL and body.
 */
#include "daemon/mcp/relay.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/mock_upstream.hpp"

namespace wm::mcp {
namespace {

using namespace std::chrono_literals;
using test::MockResponse;
using test::MockUpstream;

TEST(Relay, DaemonThatNeverAnswersEndsAtTheTimeLimit) {
  MockUpstream daemon;
  MockResponse hang;
  hang.hang = true;
  daemon.on("POST", "/v1/internal/tool_call", hang);
  auto started = std::chrono::steady_clock::now();
  auto r =
      relay_tool_call_blocking(RelayCall{daemon.url(), "toolu_x", "n", Json::object(), "s"}, 200ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("daemon not reached"), std::string::npos) << r.error();
  EXPECT_LT(took, 3s);
  EXPECT_EQ(daemon.request_count(), 1u);
}

TEST(Relay, UrlIsTakenAsGivenWithThePathAppended) {
  MockUpstream daemon;
  // A base URL ending in "/" yields a double slash, which shows the path is appended without
  // normalizing.
  daemon.on("POST", "//v1/internal/tool_call", MockResponse::json(200, R"({"ok":true})"));
  auto r =
      relay_tool_call_blocking(RelayCall{daemon.url("/"), "toolu_x", "n", Json(nullptr), "s"}, 2s);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(daemon.request_count(), 1u);
  // Body keys are sorted, and a null input is sent as null.
  EXPECT_EQ(daemon.requests()[0].body,
            R"({"input":null,"name":"n","session_id":"s","tool_use_id":"toolu_x"})");
}

}  // namespace
}  // namespace wm::mcp
