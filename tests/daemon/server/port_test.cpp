// The base port, and the bind loop against free, zombie and live ports.
#include "daemon/server/port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/runtime.hpp"
#include "support/mock_upstream.hpp"

namespace wm::server {
namespace {

using namespace std::chrono_literals;
using test::MockResponse;
using test::MockUpstream;

// The probe timeout and the pause are cut down so each health probe of a busy port ends quickly.
// The saturation test shortens them further.
BindOptions fast() {
  BindOptions o;
  o.probe_timeout = 150ms;
  o.probe_pause = 10ms;
  return o;
}

// The runtime exists only for this call. bind_daemon_port runs to completion on its two threads,
// and the returned socket is held by the caller.
Result<ListenSocket> bind_from(uint16_t base, BindOptions opts = fast()) {
  Runtime rt(2);
  return rt.block_on(bind_daemon_port(base, opts));
}

// A port nothing listens on (freed right after the system chose it).
uint16_t free_port() {
  // The listener closes when l leaves scope, so on return the port is free, though nothing holds
  // it for the caller.
  auto l = listen_loopback(0);
  if (!l) std::abort();
  return l->port();
}

// A port is accepted as digits with at most one leading '+', with leading zeros allowed, up to
// 65535. Surrounding spaces, a minus sign, an empty string, other characters and values past 65535
// are rejected.
TEST(DaemonPort, ParsePortTable) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  };
  for (auto c : std::vector<Case>{{"8080", 8080},
                                  {"+80", 80},
                                  {"0", 0},
                                  {"007421", 7421},
                                  {"65535", 65535},
                                  {"65536", std::nullopt},
                                  {"-1", std::nullopt},
                                  {"", std::nullopt},
                                  {"+", std::nullopt},
                                  {" 80", std::nullopt},
                                  {"80 ", std::nullopt},
                                  {"++80", std::nullopt},
                                  {"8o", std::nullopt},
                                  {"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
  }
}

TEST(BindLoop, FreeBasePortIsBoundAtOnce) {
  uint16_t base = free_port();
  auto l = bind_from(base);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->port(), base);
  // The bound socket must carry close-on-exec, so child processes do not inherit it.
  EXPECT_TRUE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(BindLoop, BaseZeroLetsTheSystemChoose) {
  auto l = bind_from(0);
  ASSERT_TRUE(l) << l.error();
  EXPECT_NE(l->port(), 0);
}

TEST(BindLoop, BusyPortsThatDoNotAnswerHealthAreSkipped) {
  struct Case {
    const char* label;
    std::vector<MockResponse> answers;
  };
  MockResponse hang;
  hang.hang = true;
  std::vector<Case> cases = {
      {"never answers", {hang}},
      {"answers 404", {MockResponse::text(404, "", "text/plain")}},
      {"answers 500 twice", {MockResponse::json(500, "{}")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    MockUpstream zombie;
    // The zombie answers its health probes with this sequence of responses.
    zombie.on_sequence("GET", "/v1/health", c.answers);
    auto l = bind_from(zombie.port());
    ASSERT_TRUE(l) << l.error();
    EXPECT_GT(l->port(), zombie.port());
    EXPECT_LE(l->port(), zombie.port() + 10);
    // None of these answers counts as a live daemon. After two probes the loop moves on to a
    // higher port, at most ten above the base.
    EXPECT_EQ(zombie.request_count(), 2u);  // two probe attempts
  }
}

// A 2xx answer to either probe marks a live daemon. Binding then stops with an error naming the
// port instead of moving to the next one.
TEST(BindLoop, LiveDaemonRefusesTheStart) {
  struct Case {
    const char* label;
    std::vector<MockResponse> answers;
  };
  MockResponse hang;
  hang.hang = true;
  std::vector<Case> cases = {
      {"answers 200", {MockResponse::json(200, "{\"status\":\"ok\"}")}},
      {"answers 204", {MockResponse::text(204, "", "text/plain")}},
      {"first probe times out, second answers", {hang, MockResponse::json(200, "{}")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    MockUpstream live;
    live.on_sequence("GET", "/v1/health", c.answers);
    auto l = bind_from(live.port());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(),
              "port " + std::to_string(live.port()) + " already serving a live wendmoor daemon");
  }
}

TEST(BindLoop, TopPortSaturatesAndEveryAttemptIsProbed) {
  // A listener that never accepts: the kernel completes the probes'
  // connections, which then wait in its backlog unanswered.
  auto holder = listen_loopback(65535);
  // Without a holder on the top port, nothing here can be tested, so the test is skipped.
  if (!holder) GTEST_SKIP() << "port 65535 is in use here";
  BindOptions opts = fast();
  opts.probe_timeout = 30ms;
  opts.probe_pause = 1ms;
  auto none = bind_from(65535, opts);
  ASSERT_FALSE(none);
  // There is no port above 65535 to move on to, so the loop ends with the strerror text of
  // EADDRINUSE.
  EXPECT_EQ(none.error(), std::strerror(EADDRINUSE));
  int probes = 0;
  ::fcntl(holder->fd(), F_SETFL, O_NONBLOCK);
  // Each probe left one completed connection waiting in the backlog. Accepting and closing them
  // all counts the probes.
  for (int fd; (fd = ::accept(holder->fd(), nullptr, nullptr)) >= 0; ++probes) ::close(fd);
  EXPECT_EQ(probes, 22);  // 11 attempts on 65535, two probes each
}

}  // namespace
}  // namespace wm::server
