#include "daemon/providers/cascade.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "support/fake_provider.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

// Retry waits short enough for the tables; one test keeps the real ones.
constexpr CascadeRetryDelays kFast{1ms, 2ms};

ProviderRequest cascade_request() {
  ProviderRequest r;
  r.params.model = "claude-x";
  r.params.max_tokens = 64;
  r.params.messages.push_back({"user", Json::parse(R"([{"type":"text","text":"hi"}])")});
  r.params.tools = std::vector<Json>{Json::parse(R"({"name":"t","input_schema":{}})")};
  r.timeout_ms = 5000;
  r.session_id = "sess-1";
  r.call_id = "call-1";
  r.render_mode = "xml_messages_v1";
  r.stateless = true;
  return r;
}

// One outcome of a call: success, or the error.
struct Ok {};
using Outcome = std::variant<Ok, ProviderError>;

ProviderError U(std::string m) {
  return ProviderError::unavailable(std::move(m));
}
ProviderError R(std::string m) {
  return ProviderError::refused(std::move(m));
}
ProviderError T(std::string m) {
  return ProviderError::transient(std::move(m));
}

struct Script {
  std::string name;
  ProviderHealth health;
  std::vector<Outcome> outcomes;
  int probes;  // expected
  int calls;   // expected
};

enum class Op { Complete, Stream };

// The provider that answered, or the error returned.
using Expected = std::variant<std::string, ProviderError>;

std::shared_ptr<FakeProvider> build(const Script& s, Op op) {
  auto p = FakeProvider::make(s.name, s.health);
  for (const auto& o : s.outcomes) {
    if (op == Op::Complete) {
      if (std::holds_alternative<Ok>(o))
        p->script_complete(FakeProvider::answer("from " + s.name, s.name));
      else
        p->script_complete(std::get<ProviderError>(o));
    } else {
      if (std::holds_alternative<Ok>(o))
        p->script_stream(std::vector<StreamEvent>{ev::MessageStart{s.name, "m", "", 1}});
      else
        p->script_stream(std::get<ProviderError>(o));
    }
  }
  return p;
}

// Runs the operation and reduces its result to Expected; for a stream the
// first item must name the provider that opened it.
Expected run(Runtime& rt, Op op, const Cascade& cascade, std::optional<std::string> pin,
             ProviderRequest req = cascade_request()) {
  if (op == Op::Complete) {
    auto r = rt.block_on(cascade_complete(std::move(req), cascade, std::move(pin)));
    if (!r) return r.error();
    const auto& text = std::get<TextBlock>(r->record.content.at(0)).text;
    EXPECT_EQ(text, "from " + r->provider);
    return r->provider;
  }
  auto r = rt.block_on(cascade_stream(std::move(req), cascade, std::move(pin)));
  if (!r) return r.error();
  auto first = rt.block_on(r->stream.next());
  EXPECT_TRUE(first);
  if (first) {
    EXPECT_EQ(std::get<ev::MessageStart>(*first).id, r->provider);
  }
  return r->provider;
}

void expect_result(const Expected& got, const Expected& want) {
  if (auto* name = std::get_if<std::string>(&want)) {
    ASSERT_TRUE(std::holds_alternative<std::string>(got))
        << "error: " << std::get<ProviderError>(got).to_string();
    EXPECT_EQ(std::get<std::string>(got), *name);
  } else {
    ASSERT_TRUE(std::holds_alternative<ProviderError>(got))
        << "answered by " << std::get<std::string>(got);
    EXPECT_EQ(std::get<ProviderError>(got), std::get<ProviderError>(want))
        << std::get<ProviderError>(got).to_string();
  }
}

struct WalkCase {
  const char* name;
  std::vector<Script> providers;
  std::optional<std::string> pin;
  Expected expected;
};

const auto kUp = ProviderHealth::up();
ProviderHealth Down(std::string r) {
  return ProviderHealth::down(std::move(r));
}

const WalkCase kWalks[] = {
    {"first_up_answers", {{"a", kUp, {Ok{}}, 1, 1}, {"b", kUp, {}, 0, 0}}, {}, "a"},
    {"down_is_skipped_and_never_called",
     {{"a", Down("off"), {Ok{}}, 1, 0}, {"b", kUp, {Ok{}}, 1, 1}},
     {},
     "b"},
    {"degraded_is_tried", {{"a", ProviderHealth::degraded("slow"), {Ok{}}, 1, 1}}, {}, "a"},
    {"unavailable_moves_on", {{"a", kUp, {U("no")}, 1, 1}, {"b", kUp, {Ok{}}, 1, 1}}, {}, "b"},
    {"refused_stops_at_once",
     {{"a", kUp, {R("bad key")}, 1, 1}, {"b", kUp, {Ok{}}, 0, 0}},
     {},
     R("bad key")},
    {"transient_then_success",
     {{"a", kUp, {T("blip"), Ok{}}, 1, 2}, {"b", kUp, {}, 0, 0}},
     {},
     "a"},
    {"transient_then_refused",
     {{"a", kUp, {T("blip"), R("no")}, 1, 2}, {"b", kUp, {Ok{}}, 0, 0}},
     {},
     R("no")},
    {"transient_three_times_moves_on",
     {{"a", kUp, {T("1"), T("2"), T("3"), Ok{}}, 1, 3}, {"b", kUp, {Ok{}}, 1, 1}},
     {},
     "b"},
    {"transient_twice_then_unavailable_moves_on",
     {{"a", kUp, {T("1"), T("2"), U("gone")}, 1, 3}, {"b", kUp, {Ok{}}, 1, 1}},
     {},
     "b"},
    {"last_error_wins",
     {{"a", kUp, {T("1"), T("2"), T("3")}, 1, 3}, {"b", kUp, {U("b gone")}, 1, 1}},
     {},
     U("b gone")},
    {"transient_error_recorded_after_retries",
     {{"a", kUp, {U("a gone")}, 1, 1}, {"b", kUp, {T("1"), T("2"), T("b flaky")}, 1, 3}},
     {},
     T("b flaky")},
    {"down_error_built_from_the_last_probe",
     {{"claude-cli", kUp, {U("cli gone")}, 1, 1},
      {"anthropic-api", Down("anthropic_api_key not set in settings"), {}, 1, 0},
      {"openai", Down("openai_api_key not set in settings"), {}, 1, 0},
      {"ollama", Down("Ollama not reachable at http://127.0.0.1:11434"), {}, 1, 0}},
     {},
     U("ollama down: Ollama not reachable at http://127.0.0.1:11434")},
    {"later_provider_error_replaces_down",
     {{"a", Down("off"), {}, 1, 0}, {"b", kUp, {U("b gone")}, 1, 1}},
     {},
     U("b gone")},
    {"empty_list", {}, {}, U("no providers configured")},
    {"pinned_empty_list", {}, "claude-cli", R("unknown provider: claude-cli")},

    // Pinned calls: once, no probe, no retry, result unchanged.
    {"pinned_down_provider_is_called",
     {{"claude-cli", Down("off"), {Ok{}}, 0, 1}, {"b", kUp, {}, 0, 0}},
     "claude-cli",
     "claude-cli"},
    {"pinned_transient_is_not_retried", {{"a", kUp, {T("blip"), Ok{}}, 0, 1}}, "a", T("blip")},
    {"pinned_unavailable_does_not_fall_through",
     {{"a", kUp, {U("no")}, 0, 1}, {"b", kUp, {Ok{}}, 0, 0}},
     "a",
     U("no")},
    {"pinned_refused_unchanged", {{"a", kUp, {R("no")}, 0, 1}}, "a", R("no")},
    {"pinned_later_provider_skips_earlier",
     {{"a", kUp, {Ok{}}, 0, 0}, {"b", kUp, {Ok{}}, 0, 1}},
     "b",
     "b"},
    {"pin_matches_letter_case",
     {{"claude-cli", kUp, {Ok{}}, 0, 0}, {"b", kUp, {Ok{}}, 0, 0}},
     "Claude-CLI",
     R("unknown provider: Claude-CLI")},
    {"pin_takes_the_first_of_a_name",
     {{"a", kUp, {Ok{}}, 0, 1}, {"a", kUp, {Ok{}}, 0, 0}},
     "a",
     "a"},
};

class CascadeWalk : public ::testing::TestWithParam<std::tuple<WalkCase, Op>> {};

TEST_P(CascadeWalk, ReturnsTheRightResultAndCallsEachProviderAsExpected) {
  const auto& [c, op] = GetParam();
  Runtime rt(2);
  std::vector<std::shared_ptr<FakeProvider>> fakes;
  std::vector<ProviderPtr> list;
  for (const auto& s : c.providers) {
    fakes.push_back(build(s, op));
    list.push_back(fakes.back());
  }
  Cascade cascade(list, kFast);
  expect_result(run(rt, op, cascade, c.pin), c.expected);
  for (std::size_t i = 0; i < fakes.size(); ++i) {
    EXPECT_EQ(fakes[i]->probes(), c.providers[i].probes) << "probes of provider " << i;
    EXPECT_EQ(fakes[i]->calls(), c.providers[i].calls) << "calls of provider " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CascadeWalk,
                         ::testing::Combine(::testing::ValuesIn(kWalks),
                                            ::testing::Values(Op::Complete, Op::Stream)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Op::Complete ? "_complete"
                                                                           : "_stream");
                         });

// Log lines go straight to standard output; collect what one call writes.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  std::string take() { return ::testing::internal::GetCapturedStdout(); }
};

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

const std::string kTarget = "wendmoor_app::daemon::providers::cascade: ";

TEST(CascadeRetry, TransientThreeTimesWaitsTheDocumentedDelaysAndWarnsTwice) {
  Runtime rt(2);
  auto a = FakeProvider::make("claude-cli");
  a->script_complete(T("pty turn failed"))
      .script_complete(T("pty turn failed"))
      .script_complete(T("pty turn failed"));
  auto b = FakeProvider::make("anthropic-api");
  b->script_complete(FakeProvider::answer("from anthropic-api"));
  Cascade cascade({a, b});  // the real delays

  StdoutCapture capture;
  auto result = rt.block_on(cascade_complete(cascade_request(), cascade, std::nullopt));
  std::string out = capture.take();

  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->provider, "anthropic-api");
  ASSERT_EQ(a->calls(), 3);
  EXPECT_EQ(b->probes(), 1);
  EXPECT_EQ(b->calls(), 1);
  auto t = a->call_times();
  EXPECT_GE(t[1] - t[0], 250ms);
  EXPECT_GE(t[2] - t[1], 500ms);
  EXPECT_GE(b->call_times().at(0) - t[0], 750ms);

  EXPECT_EQ(count(out, "transient retry"), 2u) << out;
  EXPECT_NE(out.find(" WARN " + kTarget +
                     "cascade: claude-cli transient retry 1/2 after 250ms — pty turn failed\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN " + kTarget +
                     "cascade: claude-cli transient retry 2/2 after 500ms — pty turn failed\n"),
            std::string::npos)
      << out;
}

TEST(CascadeRetry, StreamWarningNamesTheStreamConnect) {
  Runtime rt(2);
  auto a = FakeProvider::make("openai");
  a->script_stream(T("connect reset")).script_stream(std::vector<StreamEvent>{});
  Cascade cascade({a}, kFast);
  StdoutCapture capture;
  auto result = rt.block_on(cascade_stream(cascade_request(), cascade, std::nullopt));
  std::string out = capture.take();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_NE(
      out.find(kTarget + "cascade: openai stream-connect transient retry 1/2 after 1ms — connect "
                         "reset\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(count(out, "transient retry"), 1u) << out;
}

TEST(CascadeRetry, WarningShowsAtMostTheFirst120Characters) {
  struct Case {
    std::string message;
    std::string shown;
  };
  std::string e120, e200;
  for (int i = 0; i < 120; ++i) e120 += "é";
  for (int i = 0; i < 200; ++i) e200 += "é";
  const Case cases[] = {
      {e200, e120},
      {e120, e120},
      {std::string(119, 'x') + "€€", std::string(119, 'x') + "€"},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    Runtime rt(2);
    auto a = FakeProvider::make("a");
    a->script_complete(T(c.message)).script_complete(FakeProvider::answer("from a"));
    Cascade cascade({a}, kFast);
    StdoutCapture capture;
    auto result = rt.block_on(cascade_complete(cascade_request(), cascade, std::nullopt));
    std::string out = capture.take();
    ASSERT_TRUE(result);
    EXPECT_NE(out.find("after 1ms — " + c.shown + "\n"), std::string::npos) << out;
  }
}

TEST(CascadeRequests, EveryAttemptGetsTheWholeRequest) {
  Runtime rt(2);
  auto a = FakeProvider::make("a");
  a->script_complete(T("1")).script_complete(U("2"));
  auto b = FakeProvider::make("b");
  b->script_complete(FakeProvider::answer("from b"));
  Cascade cascade({a, b}, kFast);
  ASSERT_TRUE(rt.block_on(cascade_complete(cascade_request(), cascade, std::nullopt)));
  auto pinned = rt.block_on(cascade_complete(cascade_request(), cascade, std::string("a")));
  EXPECT_FALSE(pinned);  // script exhausted
  auto seen = a->requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r, cascade_request());
  EXPECT_EQ(b->requests().at(0), cascade_request());
}

TEST(CascadeStream, OnlyTheOpeningIsRetried) {
  Runtime rt(2);
  auto a = FakeProvider::make("claude-cli");
  std::vector<StreamEvent> items = {
      ev::MessageStart{"msg_1", "m", "call-1", 3}, ev::TextBlockStart{0}, ev::TextDelta{"par", 0},
      ev::Error{"daemon_error", "pty write failed"}, ev::MessageStop{}};
  a->script_stream(T("spawn")).script_stream(items);
  auto b = FakeProvider::make("anthropic-api");
  b->script_stream(std::vector<StreamEvent>{ev::MessageStop{}});
  Cascade cascade({a, b}, kFast);

  auto opened = rt.block_on(cascade_stream(cascade_request(), cascade, std::nullopt));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->provider, "claude-cli");
  std::vector<StreamEvent> got;
  while (auto e = rt.block_on(opened->stream.next())) got.push_back(*e);
  EXPECT_EQ(got, items);
  EXPECT_EQ(a->calls(), 2);
  EXPECT_EQ(b->probes(), 0);
  EXPECT_EQ(b->calls(), 0);
}

TEST(CascadeCancellation, CancellingDuringTheRetryWaitEndsTheWalk) {
  Runtime rt(2);
  auto a = FakeProvider::make("a");
  a->script_complete(T("blip")).script_complete(FakeProvider::answer("from a"));
  Cascade cascade({a}, CascadeRetryDelays{std::chrono::hours(1), std::chrono::hours(1)});

  auto strand = asio::make_strand(rt.executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::promise<std::exception_ptr> done;
  asio::co_spawn(
      strand, cascade_complete(cascade_request(), cascade, std::nullopt),
      asio::bind_cancellation_slot(
          signal->slot(), [&done, signal](std::exception_ptr e, auto) { done.set_value(e); }));
  // Wait until the first attempt has failed; the walk then sleeps.
  auto limit = Clock::now() + 10s;
  while (a->calls() < 1 && Clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(a->calls(), 1);
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });

  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  std::exception_ptr e = fut.get();
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    EXPECT_EQ(err.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(a->calls(), 1);
}

TEST(CascadeFind, TheFirstProviderOfThatExactName) {
  auto a = FakeProvider::make("ollama", kUp);
  auto b = FakeProvider::make("openai", kUp);
  auto b2 = FakeProvider::make("openai", kUp);
  Cascade cascade({a, b, b2});
  struct Case {
    std::string name;
    ProviderPtr want;
  };
  const Case cases[] = {
      {"ollama", a}, {"openai", b}, {"OpenAI", nullptr}, {"", nullptr}, {"openai ", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(cascade.find(c.name), c.want) << c.name;
  EXPECT_EQ(Cascade{}.find("ollama"), nullptr);
}

TEST(CascadeOrder, ByKindKeepsEqualKindsInTheirOrder) {
  auto p4 = std::make_shared<FakeProvider>("ollama", ProviderKind::Ollama);
  auto p1 = std::make_shared<FakeProvider>("claude-cli", ProviderKind::ClaudeCli);
  auto p3 = std::make_shared<FakeProvider>("openai", ProviderKind::OpenAi);
  auto p2 = std::make_shared<FakeProvider>("anthropic-api", ProviderKind::AnthropicApi);
  auto p1b = std::make_shared<FakeProvider>("claude-cli-2", ProviderKind::ClaudeCli);
  auto cascade = Cascade::ordered_by_kind({p4, p1, p3, p2, p1b});
  EXPECT_EQ(cascade.names(), (std::vector<std::string>{"claude-cli", "claude-cli-2",
                                                       "anthropic-api", "openai", "ollama"}));
}

TEST(ProviderErrorText, PrefixesTheKind) {
  EXPECT_EQ(U("x").to_string(), "unavailable: x");
  EXPECT_EQ(R("bad").to_string(), "refused: bad");
  EXPECT_EQ(T("").to_string(), "transient: ");
}

}  // namespace
}  // namespace wm
