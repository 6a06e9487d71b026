/*
 * Tests for OllamaProvider against a MockUpstream HTTP server and against a port that refuses
 * connections. The pure helpers, base-address trimming and the model-family check, are
 * table-tested first. The fixture then builds providers from a shared SettingsLock and checks
 * probe results and the exact request sent by complete. It also checks how HTTP statuses, bad
 * bodies, refused connections and timeouts map to ProviderErrorKind and messages, how a Cascade
 * retries or skips the provider, and which calls are refused before any traffic.
 */
#include "daemon/providers/ollama.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/cascade.hpp"
#include "daemon/providers/http_provider_support.hpp"
#include "support/mock_upstream.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::MockRequest;
using test::MockResponse;
using test::MockUpstream;

constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kTags = "/api/tags";
// A non-streaming chat-completion answer with finish_reason "stop" and usage of 8 tokens in and 2
// out, which the provider turns into a MessageRecord.
constexpr const char* kAnswer =
    R"({"id":"chatcmpl-o","model":"llama3.2","choices":[{"message":{"role":"assistant",)"
    R"("content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":8,"completion_tokens":2}})";

ProviderRequest request_for(std::optional<std::string> model) {
  ProviderRequest r;
  r.params.model = std::move(model);
  r.params.messages.push_back({"user", "hi"});
  return r;
}

// The mock accepts the request but never answers, so only a client or probe time limit can end the
// call.
MockResponse hanging() {
  MockResponse r;
  r.hang = true;
  return r;
}

class OllamaProviderTest : public ::testing::Test {
 protected:
  // The HTTP library's global setup runs before any HttpClient in the test is built.
  OllamaProviderTest() { http_global_init(); }

  // Each call stores fresh settings in the fixture, so a test or a mock handler can later rewrite
  // the base address that the provider reads.
  std::shared_ptr<OllamaProvider> provider(std::string base, HttpClientConfig config = {}) {
    DaemonSettings s;
    s.ollama_base_url = std::move(base);
    settings = std::make_shared<SettingsLock>(s);
    return std::make_shared<OllamaProvider>(settings, HttpClient(config));
  }

  Result<MessageRecord, ProviderError> complete(ProviderPtr p, ProviderRequest r) {
    return rt.block_on(p->complete(std::move(r)));
  }
  ProviderError stream_error(ProviderPtr p, ProviderRequest r) {
    auto s = rt.block_on(p->stream(std::move(r)));
    EXPECT_FALSE(s.has_value());
    // If the stream unexpectedly opened, a default ProviderError is returned so that the caller's
    // comparison fails too.
    return s ? ProviderError{} : s.error();
  }

  SharedSettings settings;
  MockUpstream mock;
  test::RefusingPort refusing;
  // Members are destroyed in reverse order, so the runtime goes first, then the refusing port,
  // then the mock.
  Runtime rt{2};
};

// --- pure helpers --------------------------------------------------------------

TEST(OllamaBaseUrl, Table) {
  struct Case {
    std::string setting;
    std::string base;
  };
  // Only trailing slashes are removed. An empty setting falls back to the default local address,
  // and a setting made only of slashes becomes empty.
  const Case cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
      {"http://host:1/ollama///", "http://host:1/ollama"},
      {"", "http://localhost:11434"},
      {"///", ""},
      {" http://host:1/ ", " http://host:1/ "},  // no other normalisation
  };
  for (const Case& c : cases) EXPECT_EQ(ollama_base_url(c.setting), c.base) << c.setting;
}

TEST(AnthropicFamily, Table) {
  struct Case {
    std::string model;
    bool family;
  };
  // The family word matches in any letter case when it is the whole name or is followed by '-' or
  // '_'. A longer word, the word later in the name, a trailing space or an accented letter does
  // not match.
  const Case cases[] = {
      {"claude", true},         {"CLAUDE", true},         {"claude-sonnet-4-6", true},
      {"Claude-3-Haiku", true}, {"claude_custom", true},  {"claudette", false},
      {"my-claude", false},     {"llama3.2", false},      {"", false},
      {"claude ", false},       {"cl\xC3\xA1ude", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_anthropic_family(c.model), c.family) << c.model;
}

// --- probe ---------------------------------------------------------------------

TEST_F(OllamaProviderTest, ProbeTable) {
  struct Case {
    const char* name;
    std::optional<MockResponse> tags;  // nullopt: nothing listening
    bool up;
  };
  const Case cases[] = {
      {"up", MockResponse::json(200, R"({"models":[]})"), true},
      {"server_error", MockResponse::json(500, "{}"), false},
      {"not_found", MockResponse::json(404, ""), false},
      {"nothing_listening", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = mock.url();
    if (c.tags) {
      mock.on("GET", kTags, *c.tags);
    } else {
      base = refusing.url();
    }
    // The provider is given the base with a trailing slash, but the down reason names it without
    // one.
    auto p = provider(base + "/");
    ProviderHealth h = rt.block_on(p->probe());
    if (c.up) {
      EXPECT_EQ(h, ProviderHealth::up());
    } else {
      EXPECT_EQ(h, ProviderHealth::down("Ollama not reachable at " + base));
    }
  }
}

TEST_F(OllamaProviderTest, HangingServerIsDownWithinTheProbeLimit) {
  mock.on("GET", kTags, hanging());
  auto p = provider(mock.url());
  auto started = Clock::now();
  ProviderHealth h = rt.block_on(p->probe());
  auto took = Clock::now() - started;
  EXPECT_EQ(h, ProviderHealth::down("Ollama not reachable at " + mock.url()));
  // The probe gives up within its own limit, under 2.5 s, even with a default HttpClientConfig.
  EXPECT_LT(took, 2500ms);
}

TEST_F(OllamaProviderTest, ProbeReportsTheBaseReadAfterTheProbe) {
  // The reason names the base address as set when the probe ends.
  mock.on("GET", kTags, [this](const MockRequest&) {
    settings->write([](DaemonSettings& s) { s.ollama_base_url = "http://changed.invalid:1//"; });
    return MockResponse::json(503, "");
  });
  auto p = provider(mock.url());
  EXPECT_EQ(rt.block_on(p->probe()),
            ProviderHealth::down("Ollama not reachable at http://changed.invalid:1"));
}

// --- whole answers -------------------------------------------------------------

TEST_F(OllamaProviderTest, CompleteSendsPlainRequestToTrimmedBase) {
  mock.on("POST", kChat, MockResponse::json(200, kAnswer));
  // The three trailing slashes must be trimmed so that the request target is exactly the chat
  // path.
  auto p = provider(mock.url() + "///");
  auto r = complete(p, request_for(std::nullopt));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->provider, "ollama");
  EXPECT_EQ(r->model, "llama3.2");
  EXPECT_EQ(r->content, (std::vector<ContentBlock>{TextBlock{"hello"}}));
  // The upstream finish_reason "stop" is reported as "end_turn".
  EXPECT_EQ(r->stop_reason, "end_turn");
  EXPECT_EQ(r->input_tokens, 8u);
  EXPECT_EQ(r->output_tokens, 2u);

  // The mock records requests on its own, so the test waits until one complete request is recorded
  // before reading it.
  ASSERT_TRUE(
      mock.wait_until([](const auto& reqs) { return reqs.size() == 1 && reqs[0].complete; }));
  const MockRequest req = mock.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kChat);
  // The body is compact JSON with keys in alphabetical order, a default max_tokens of 4096 and
  // stream false. Because the request named no model, the default model name shown here is sent.
  EXPECT_EQ(req.body, R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],)"
                      R"("model":"gpt-4o-mini","stream":false})");
  ASSERT_NE(req.header("content-type"), nullptr);
  EXPECT_EQ(*req.header("content-type"), "application/json");
  // No credential header of either kind is sent.
  EXPECT_EQ(req.header("authorization"), nullptr);
  EXPECT_EQ(req.header("x-api-key"), nullptr);
}

TEST_F(OllamaProviderTest, CompleteFailures) {
  struct Case {
    const char* name;
    std::optional<MockResponse> chat;  // nullopt: nothing listening
    HttpClientConfig config;
    ProviderErrorKind kind;
    std::string message;  // "{chat}" stands for the chat address
    bool prefix_only;
  };
  std::string long_body(700, 'x');
  // Every HTTP error status, 4xx as well as 5xx, is Transient, with the status, the chat URL and
  // the body cut to 500 characters (the 700-byte body appears as 500 'x'). A refused connection or
  // a 300 ms total timeout is Unavailable. Prefix-only cases end in text from the parser or the
  // HTTP client, so only their start is compared.
  const Case cases[] = {
      {"not_found",
       MockResponse::text(404, "model \"gpt-4o-mini\" not found", "text/plain"),
       {},
       ProviderErrorKind::Transient,
       "Ollama 404 at {chat}: model \"gpt-4o-mini\" not found",
       false},
      {"bad_request_is_transient_too",
       MockResponse::json(400, long_body),
       {},
       ProviderErrorKind::Transient,
       "Ollama 400 at {chat}: " + std::string(500, 'x'),
       false},
      {"server_error",
       MockResponse::json(500, ""),
       {},
       ProviderErrorKind::Transient,
       "Ollama 500 at {chat}: ",
       false},
      {"not_json",
       MockResponse::json(200, "<html>"),
       {},
       ProviderErrorKind::Transient,
       "parse Ollama response JSON: ",
       true},
      {"nothing_listening",
       std::nullopt,
       {},
       ProviderErrorKind::Unavailable,
       "Ollama unreachable at {chat}: ",
       true},
      {"no_answer_in_time",
       hanging(),
       {.total_timeout = 300ms},
       ProviderErrorKind::Unavailable,
       "Ollama unreachable at {chat}: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = mock.url();
    if (c.chat) {
      mock.on("POST", kChat, *c.chat);
    } else {
      base = refusing.url();
    }
    std::string want = c.message;
    if (auto at = want.find("{chat}"); at != std::string::npos) {
      // 6 is the length of "{chat}".
      want.replace(at, 6, base + kChat);
    }
    auto r = complete(provider(base, c.config), request_for("llama3.2"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (c.prefix_only) {
      EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want);
    }
  }
}

TEST_F(OllamaProviderTest, UnparseableBaseIsTransient) {
  // A base that cannot be parsed as a URL is Transient, not Unavailable.
  auto r = complete(provider("not a url"), request_for("llama3.2"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProviderErrorKind::Transient);
  EXPECT_EQ(r.error().message.rfind("Ollama request failed: ", 0), 0u) << r.error().message;
}

TEST_F(OllamaProviderTest, NotFoundIsTriedThreeTimesThroughTheCascade) {
  mock.on("GET", kTags, MockResponse::json(200, R"({"models":[]})"));
  mock.on("POST", kChat, MockResponse::text(404, "no such model", "text/plain"));
  // The cascade first probes the tags path and finds the server up. Three chat attempts follow,
  // with the two given retry delays, and the error returned is the 404's.
  Cascade cascade({provider(mock.url())}, CascadeRetryDelays{1ms, 2ms});
  auto r = rt.block_on(cascade_complete(request_for("llama3.2"), cascade, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            ProviderError::transient("Ollama 404 at " + mock.url(kChat) + ": no such model"));
  std::vector<std::string> paths;
  for (const auto& req : mock.requests()) paths.push_back(req.method + " " + req.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"GET /api/tags", "POST /v1/chat/completions",
                                      "POST /v1/chat/completions", "POST /v1/chat/completions"}));
}

TEST_F(OllamaProviderTest, DownServerIsSkippedByCascadeButPinnedCallTriesIt) {
  std::string base = refusing.url();
  Cascade cascade({provider(base)}, CascadeRetryDelays{1ms, 2ms});
  // With no pin, the cascade probes first and skips a down provider, reporting its reason as
  // Unavailable.
  auto walked = rt.block_on(cascade_complete(request_for("llama3.2"), cascade, std::nullopt));
  EXPECT_EQ(walked.error(),
            ProviderError::unavailable("ollama down: Ollama not reachable at " + base));
  // Pinning the provider by name sends the chat request anyway, and it fails as unreachable.
  auto pinned = rt.block_on(cascade_complete(request_for("llama3.2"), cascade, "ollama"));
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().kind, ProviderErrorKind::Unavailable);
  EXPECT_EQ(pinned.error().message.rfind("Ollama unreachable at " + base + kChat + ": ", 0), 0u)
      << pinned.error().message;
}

// --- refusals before any traffic -----------------------------------------------

TEST_F(OllamaProviderTest, RefusalsNeedNoServer) {
  // For complete, a family model is refused with this long message, which repeats the requested
  // name as given. For stream, the message is shorter.
  const std::string family_long =
      "Ollama does not serve Anthropic-family models (Claude-Sonnet-4); this provider only "
      "handles models present in Ollama's local registry";
  mock.on("POST", kChat, MockResponse::json(200, kAnswer));
  auto p = provider(mock.url());
  EXPECT_EQ(complete(p, request_for("Claude-Sonnet-4")).error(),
            ProviderError::unavailable(family_long));
  EXPECT_EQ(complete(p, request_for("claude")).error().kind, ProviderErrorKind::Unavailable);
  EXPECT_EQ(stream_error(p, request_for("claude_x")),
            ProviderError::unavailable("Ollama does not serve Anthropic-family models (claude_x)"));
  // Streaming is refused for every other model, whether named or not.
  for (auto model : {std::optional<std::string>("llama3.2"), std::optional<std::string>()}) {
    EXPECT_EQ(
        stream_error(p, request_for(model)),
        ProviderError::unavailable(
            "Ollama streaming not implemented yet \xE2\x80\x94 fall through to next provider"));
  }
  // Every refusal above happens before any request is sent.
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(OllamaProviderTest, NameContainingFamilyWordLaterIsSentRewritten) {
  mock.on("POST", kChat, MockResponse::json(200, kAnswer));
  // A name with the family word after a prefix passes the check, so the call goes out. The body
  // then carries a different model name from the one requested.
  ASSERT_TRUE(complete(provider(mock.url()), request_for("my-claude-tune")).has_value());
  ASSERT_TRUE(
      mock.wait_until([](const auto& reqs) { return reqs.size() == 1 && reqs[0].complete; }));
  EXPECT_NE(mock.requests()[0].body.find(R"("model":"gpt-4o")"), std::string::npos)
      << mock.requests()[0].body;
}

}  // namespace
}  // namespace wm
