// The server's waits for a client, with the limits shortened: a head or a
// body that comes too slowly and a quiet keep-alive connection are closed; a
// slow event stream and a call waiting on a slow provider are not. And the
// memory of a large body goes back to the system once its request is done.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/memory.hpp"
#include "daemon/server/http.hpp"
#include "daemon/server/routes.hpp"
#include "server_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm::server {
namespace {

using test::RawConnection;
using test::RawRequest;
using test::ServerRunner;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

ServerOptions short_limits() {
  ServerOptions o;
  o.timeouts.head = 200ms;
  o.timeouts.body = 200ms;
  o.timeouts.body_floor_rate = 5000;
  o.timeouts.idle = 800ms;
  return o;
}

// Answers with the size of the body it got.
Router sizing_router() {
  Router r;
  r.add("POST", "/size", BodyKind::None, [](Request req) -> Task<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  });
  r.add("GET", "/v1/health", BodyKind::None,
        [](Request) -> Task<Response> { co_return Response::text(200, "ok"); });
  return r;
}

Ms since(Clock::time_point t) {
  return std::chrono::duration_cast<Ms>(Clock::now() - t);
}

// Sends `pieces` one at a time, `gap` apart, from a thread of its own,
// until all is sent or the server has closed.
class Trickle {
 public:
  Trickle(RawConnection& conn, std::vector<std::string> pieces, Ms gap)
      : thread_([&conn, pieces = std::move(pieces), gap, this] {
          for (const auto& p : pieces) {
            if (stop_ || !conn.send(p)) return;
            std::this_thread::sleep_for(gap);
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::string> bytes_of(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(HttpTimeouts, ASlowHeadIsClosed) {
  const ServerOptions opts = short_limits();
  ServerRunner server(sizing_router(), opts);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    const char* label;
    std::string sent;
    bool trickled;    // one byte every 20 ms, for longer than the limit
    unsigned status;  // 0: closed without an answer
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false, 0},
      {"a partial request line", "GET /v1/hea", false, 408},
      {"a head without its blank line", "GET /v1/health HTTP/1.1\r\n" + host, false, 408},
      {"a head trickled byte by byte",
       "GET /v1/health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(60, 'p') + "\r\n\r\n", true,
       408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto start = Clock::now();
    RawConnection conn(server.port());
    std::optional<Trickle> trickle;
    if (c.trickled) {
      trickle.emplace(conn, bytes_of(c.sent), 20ms);
    } else {
      ASSERT_TRUE(conn.send(c.sent));
    }
    if (c.status != 0) {
      auto res = conn.read_response();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      ASSERT_NE(res->header("connection"), nullptr);
      EXPECT_EQ(*res->header("connection"), "close");
    }
    EXPECT_EQ(conn.read_to_close(), "");
    auto took = since(start);
    EXPECT_GE(took, opts.timeouts.head);
    EXPECT_LT(took, 5s);
  }
  // The server still answers at once.
  auto ok = test::raw_http(server.port(), {"GET", "/v1/health", {}, ""}, 5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
}

TEST(HttpTimeouts, AQuietKeepAliveConnectionIsClosedAfterTheIdleLimit) {
  const ServerOptions opts = short_limits();
  ServerRunner server(sizing_router(), opts);
  RawConnection conn(server.port());
  Clock::time_point last_sent;
  for (int i = 0; i < 2; ++i) {
    last_sent = Clock::now();
    ASSERT_TRUE(conn.send(RawRequest{"GET", "/v1/health", {}, ""}.to_text(server.port())));
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
  }
  EXPECT_EQ(conn.read_to_close(), "");  // closed without a word
  auto quiet = since(last_sent);
  // Not at the head limit: the idle limit (longer) applies between requests.
  EXPECT_GE(quiet, opts.timeouts.idle);
  EXPECT_LT(quiet, 5s);
}

TEST(HttpTimeouts, ASlowBodyIsClosedAndALargeSteadyOneGetsItsTime) {
  const ServerOptions opts = short_limits();
  ServerRunner server(sizing_router(), opts);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  const std::string kb(1000, 'b');
  struct Case {
    const char* label;
    std::string head;
    std::vector<std::string> pieces;  // sent 100 ms apart
    unsigned status;
    std::string body;  // the answer's, when 200
  };
  // At 5000 bytes a second, 6000 bytes have 200 ms + 1200 ms; sent in 600 ms.
  std::vector<std::string> steady(6, kb);
  std::vector<std::string> steady_chunks(6, chunk(kb));
  steady_chunks.push_back("0\r\n\r\n");
  const std::vector<Case> cases = {
      {"a declared body that stops",
       "POST /size HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n",
       {"0123456789"},
       408,
       ""},
      {"a chunked body that stops",
       "POST /size HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       {chunk("0123456789")},
       408,
       ""},
      {"a declared body at a steady rate",
       "POST /size HTTP/1.1\r\n" + host + "Content-Length: 6000\r\n\r\n", steady, 200, "6000"},
      {"a chunked body at a steady rate",
       "POST /size HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", steady_chunks, 200,
       "6000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawConnection conn(server.port());
    auto start = Clock::now();
    ASSERT_TRUE(conn.send(c.head));
    Trickle trickle(conn, c.pieces, 100ms);
    auto res = conn.read_response();
    auto took = since(start);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_GE(took, 500ms);  // well past the base limit
    } else {
      EXPECT_GE(took, opts.timeouts.body);
      EXPECT_EQ(conn.read_to_close(), "");
    }
  }
}

// Yields `count` events, `gap` apart.
class SlowSource : public BodySource {
 public:
  SlowSource(int count, Ms gap) : left_(count), gap_(gap) {}
  Task<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    co_await sleep_for(gap_);
    --left_;
    co_return sse_event("tick", std::to_string(left_));
  }

 private:
  int left_;
  Ms gap_;
};

// Answers a whole call after `delay`.
class SlowProvider : public Provider {
 public:
  explicit SlowProvider(Ms delay) : delay_(delay) {}
  std::string_view name() const override { return "claude-cli"; }
  ProviderKind kind() const override { return ProviderKind::ClaudeCli; }
  Task<ProviderHealth> probe() override { co_return ProviderHealth::up(); }
  Task<Result<MessageRecord, ProviderError>> complete(ProviderRequest) override {
    co_await sleep_for(delay_);
    co_return test::FakeProvider::answer("late but whole");
  }
  Task<Result<EventStream, ProviderError>> stream(ProviderRequest) override {
    co_return unexpected(ProviderError::unavailable("whole replies only"));
  }

 private:
  Ms delay_;
};

TEST(HttpTimeouts, ASlowEventStreamAndACallWaitingOnASlowProviderAreNotCut) {
  const ServerOptions opts = short_limits();
  // Each outlasts every limit together.
  const Ms slow = opts.timeouts.idle + opts.timeouts.head + opts.timeouts.body;

  {
    SCOPED_TRACE("event stream");
    Router r;
    r.add("GET", "/events", BodyKind::None, [slow](Request) -> Task<Response> {
      co_return Response::event_stream(std::make_unique<SlowSource>(8, slow / 8));
    });
    ServerRunner server(std::move(r), opts);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(RawRequest{"GET", "/events", {}, ""}.to_text(server.port())));
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    EXPECT_TRUE(res->chunked);
    for (int i = 7; i >= 0; --i)
      EXPECT_NE(res->body.find("data: " + std::to_string(i) + "\n\n"), std::string::npos) << i;
  }
  {
    SCOPED_TRACE("whole call on a slow provider");
    test::TempDir dir;
    auto state =
        test::test_app_state(dir.path(), {std::make_shared<SlowProvider>(slow)}, true, 200ms);
    ServerRunner server(build_router(state), opts);
    RawConnection conn(server.port());
    RawRequest call{"POST",
                    "/v1/messages",
                    {{"Content-Type", "application/json"}},
                    R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"};
    auto start = Clock::now();
    ASSERT_TRUE(conn.send(call.to_text(server.port())));
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    EXPECT_GE(since(start), slow);
    EXPECT_EQ(res->status, 200u) << res->body;
    EXPECT_NE(res->body.find("late but whole"), std::string::npos) << res->body;
  }
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(HttpMemory, TheMemoryOfALargeBodyGoesBackOnceItsRequestIsDone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one trimmed";
#endif
  memory::pin_allocator_thresholds();  // as the daemon does at start
  struct Case {
    const char* label;
    std::string prefix, piece, suffix;  // the body: prefix, `count` pieces, suffix
    std::size_t count;
    int times;
  };
  const std::vector<Case> cases = {
      // Large blocks: the body, the parsed string as it grows.
      {"one long string", R"({"pad":")", std::string(64 * 1024, 'x'), R"("})", 256, 2},
      // Many small blocks: the parsed tree.
      {"many short strings", R"({"pad":[)", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)", R"(""]})",
       300000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Router r;
    r.add("POST", "/parse", BodyKind::Json, [](Request req) -> Task<Response> {
      const Json& pad = req.json["pad"];
      co_return Response::text(
          200, std::to_string(pad.is_string() ? pad.get<std::string>().size() : pad.size()));
    });
    ServerRunner server(std::move(r));
    // The body goes out in pieces, so that this side holds no large buffer.
    auto send = [&](std::size_t count) {
      RawConnection conn(server.port(), 60s);  // parsing is slow on a loaded machine
      std::size_t length = c.prefix.size() + count * c.piece.size() + c.suffix.size();
      ASSERT_TRUE(conn.send(
          "POST /parse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
          "\r\n\r\n" + c.prefix));
      std::string batch;
      for (std::size_t i = 0; i < count; ++i) {
        batch += c.piece;
        if (batch.size() >= 64 * 1024 || i + 1 == count) {
          ASSERT_TRUE(conn.send(batch));
          batch.clear();
        }
      }
      ASSERT_TRUE(conn.send(c.suffix));
      auto res = conn.read_response();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200u);
    };
    send(1);
    const std::size_t idle = resident_bytes();
    for (int i = 0; i < c.times; ++i) send(c.count);
    constexpr std::size_t kSlack = 16u << 20;
    // Generous: a trim waits its turn (one a second) and is slow on a loaded machine.
    EXPECT_TRUE(test::eventually([&] { return resident_bytes() < idle + kSlack; }, 20s))
        << "idle " << (idle >> 20) << " MiB, now " << (resident_bytes() >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace wm::server
