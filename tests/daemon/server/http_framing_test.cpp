// Request framing over raw sockets against the daemon's own routes: a
// Transfer-Encoding the server does not frame as chunked, a coding it does
// not implement, and more than one Host line are refused before any body is
// read, the connection closes, and nothing of the request (nor a request
// hidden in its body) reaches a provider.
#include <gtest/gtest.h>

#include "daemon/server/routes.hpp"
#include "server_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace wm::server {
namespace {

using test::FakeProvider;
using test::RawConnection;
using test::RawRequest;
using test::ServerRunner;
using namespace std::chrono_literals;

// The prompt is pasted in without escaping, so callers pass plain words only.
std::string framing_messages_body(std::string_view prompt) {
  return R"({"model":"m","messages":[{"role":"user","content":")" + std::string(prompt) + R"("}]})";
}

// Writes one hex-sized chunk, the zero-size last chunk and an empty trailer. For example, 40 bytes
// of data give "28\r\n<data>\r\n0\r\n\r\n".
std::string framing_chunked(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n0\r\n\r\n";
}

struct FramingDaemon {
  FramingDaemon() {
    provider = FakeProvider::make("claude-cli");
    provider->script_complete(FakeProvider::answer("fine"));
    // The scripted answer lets the normal call after each refused request come back with 200.
    state = test::test_app_state(dir.path(), {provider}, true, 200ms);
    server = std::make_unique<ServerRunner>(build_router(state));
  }
  uint16_t port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  // A complete messages request under session key `key`, kept alive.
  std::string hidden_request(std::string_view key) const {
    auto body = framing_messages_body("hidden");
    return "POST /v1/messages HTTP/1.1\r\nHost: " + host() +
           "\r\nx-wm-session-id: " + std::string(key) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // Session ids of every request the fake provider received, in order. An empty list shows no
  // request reached it.
  std::vector<std::string> session_keys() const {
    std::vector<std::string> out;
    for (const auto& r : provider->requests()) out.push_back(r.session_id);
    return out;
  }

  // Members are destroyed in reverse order, so the server stops before the state, the provider and
  // the temporary directory go away.
  test::TempDir dir;
  std::shared_ptr<FakeProvider> provider;
  AppState state;
  std::unique_ptr<ServerRunner> server;
};

TEST(HttpFraming, RefusedFramingNeverRunsTheRequestOrOneHiddenInItsBody) {
  // Whatever a server that misframes the request would run: the outer
  // request ("outer", its body read as chunked) or the request hidden after
  // it ("hidden").
  enum class Body { HiddenRequest, ChunkedCall, Call };
  struct Case {
    const char* label;
    std::string version;                    // "1.1" or "1.0"
    std::vector<std::string> header_lines;  // "{host}" stands for the daemon's
    Body body;
    unsigned status;
  };
  // 400 marks framing that is refused as malformed. 501 marks a transfer coding placed before
  // chunked that the server does not implement, in any letter case. Every Host-line case carries a
  // valid body, so only the duplicate Host is at fault.
  const std::vector<Case> cases = {
      {"final coding not chunked",
       "1.1",
       {"Transfer-Encoding: xchunked"},
       Body::HiddenRequest,
       400},
      {"chunked then identity",
       "1.1",
       {"Transfer-Encoding: chunked, identity"},
       Body::HiddenRequest,
       400},
      {"only another coding", "1.1", {"Transfer-Encoding: gzip"}, Body::HiddenRequest, 400},
      {"chunked twice in one line",
       "1.1",
       {"Transfer-Encoding: chunked, chunked"},
       Body::HiddenRequest,
       400},
      {"chunked twice in two lines",
       "1.1",
       {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
       Body::ChunkedCall,
       400},
      {"empty coding", "1.1", {"Transfer-Encoding:"}, Body::HiddenRequest, 400},
      {"empty coding before chunked",
       "1.1",
       {"Transfer-Encoding: , chunked"},
       Body::ChunkedCall,
       400},
      {"empty coding after chunked",
       "1.1",
       {"Transfer-Encoding: chunked,"},
       Body::ChunkedCall,
       400},
      {"coding not implemented",
       "1.1",
       {"Transfer-Encoding: gzip, chunked"},
       Body::ChunkedCall,
       501},
      {"coding not implemented, two lines",
       "1.1",
       {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"},
       Body::ChunkedCall,
       501},
      {"coding not implemented, other case",
       "1.1",
       {"TRANSFER-ENCODING: Deflate, Chunked"},
       Body::ChunkedCall,
       501},
      {"chunked in HTTP/1.0",
       "1.0",
       {"Transfer-Encoding: chunked", "Connection: keep-alive"},
       Body::ChunkedCall,
       400},
      {"a coding beside a length",
       "1.1",
       {"Transfer-Encoding: xchunked", "Content-Length: 0"},
       Body::HiddenRequest,
       400},
      {"chunked beside a length",
       "1.1",
       {"Content-Length: 0", "Transfer-Encoding: chunked"},
       Body::HiddenRequest,
       400},
      {"two Host lines, loopback then another",
       "1.1",
       {"Host: {host}", "Host: evil.example"},
       Body::Call,
       400},
      {"two Host lines, the same twice", "1.1", {"Host: {host}", "Host: {host}"}, Body::Call, 400},
      {"two Host lines in different case",
       "1.1",
       {"Host: {host}", "HOST: {host}"},
       Body::Call,
       400},
  };
  // A fresh daemon for each case keeps sessions recorded by an earlier case out of this case's
  // check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FramingDaemon d;
    std::string text = "POST /v1/messages HTTP/" + c.version + "\r\n";
    bool has_host = false;
    for (auto line : c.header_lines) {
      // 6 is the length of "{host}".
      if (auto at = line.find("{host}"); at != std::string::npos) line.replace(at, 6, d.host());
      // Only the two spellings the cases use are matched. This flag decides whether a Host line
      // must still be added.
      if (line.rfind("Host:", 0) == 0 || line.rfind("HOST:", 0) == 0) has_host = true;
      text += line + "\r\n";
    }
    // The loopback Host is added when a case has none, so only the header under test is at fault.
    if (!has_host) text += "Host: " + d.host() + "\r\n";
    // Refused before the origin is judged: no page of any origin may read it.
    text += "Origin: https://elsewhere.example\r\n";
    // The outer request uses session key "outer", so if it were ever run, "outer" would appear in
    // session_keys.
    text += "x-wm-session-id: outer\r\nContent-Type: application/json\r\n";
    switch (c.body) {
      // No length and no chunked body: the hidden request follows the headers directly. A server
      // that ignored the refused coding would read it as a second, pipelined request.
      case Body::HiddenRequest:
        text += "\r\n" + d.hidden_request("hidden");
        break;
      // A well-formed chunked outer body, followed by the hidden request. A server that accepted
      // the framing would run both requests.
      case Body::ChunkedCall:
        text +=
            "\r\n" + framing_chunked(framing_messages_body("outer")) + d.hidden_request("hidden");
        break;
      // An ordinary Content-Length body, so only the Host lines can cause the refusal.
      case Body::Call: {
        auto body = framing_messages_body("outer");
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        break;
      }
    }

    RawConnection conn(d.port(), 5s);
    ASSERT_TRUE(conn.send(text));
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // No CORS header is sent even though an Origin was given.
    EXPECT_EQ(res->header("access-control-allow-origin"), nullptr);
    // The Connection: close check applies only to the HTTP/1.1 cases.
    if (c.version == "1.1") {
      const std::string* connection = res->header("connection");
      EXPECT_TRUE(connection && *connection == "close");
    }
    // The server closes without a second answer.
    EXPECT_EQ(conn.read_to_close(), "");
    // Neither "outer" nor "hidden" reached the provider.
    EXPECT_EQ(d.session_keys(), std::vector<std::string>{});

    // A normal call on a new connection is served at once.
    RawRequest normal{"POST",
                      "/v1/messages",
                      {{"Content-Type", "application/json"}, {"x-wm-session-id", "normal"}},
                      framing_messages_body("normal")};
    // raw_http opens a new connection, which shows the daemon still serves requests after the
    // refusal.
    auto ok = test::raw_http(d.port(), normal, 5s);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200u) << ok->body;
    EXPECT_EQ(d.session_keys(), std::vector<std::string>{"normal"});
  }
}

TEST(HttpFraming, ChunkedAloneIsReadAsTheBody) {
  // chunked is accepted in any letter case and with surrounding spaces or a tab. The body is
  // decoded and the call reaches the provider under its own key.
  for (std::string te : {"chunked", "Chunked", "  chunked\t"}) {
    SCOPED_TRACE(te);
    FramingDaemon d;
    RawConnection conn(d.port(), 5s);
    auto body = framing_messages_body("chunked");
    ASSERT_TRUE(conn.send("POST /v1/messages HTTP/1.1\r\nHost: " + d.host() +
                          "\r\nTransfer-Encoding: " + te +
                          "\r\nx-wm-session-id: chunked\r\nContent-Type: application/json\r\n\r\n" +
                          framing_chunked(body)));
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u) << res->body;
    EXPECT_EQ(d.session_keys(), std::vector<std::string>{"chunked"});
  }
}

}  // namespace
}  // namespace wm::server
