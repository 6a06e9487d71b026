// The streamed chat-completion body: chunk events framed as data lines.
#include <gtest/gtest.h>

#include <string>

#include "base/runtime.hpp"
#include "daemon/server/routes_openai.hpp"
#include "support/fake_provider.hpp"

namespace wm::server {
namespace {

// Appends every piece until next yields nullopt, so the result is the whole body, including any
// closing marker.
std::string drain(Runtime& rt, BodySource& src) {
  std::string out;
  while (auto piece = rt.block_on(src.next())) out += *piece;
  return out;
}

TEST(OpenAiChunkSource, FramesChunksAsDataEvents) {
  Runtime rt(2);
  struct Row {
    const char* name;
    std::vector<StreamEvent> events;
    std::string expected;
  };
  // Builds one expected data line with sorted keys, created 5 and id chatcmpl-x, matching the
  // state set up in the loop.
  auto chunk = [](const std::string& delta, const std::string& finish) {
    return "data: "
           R"({"choices":[{"delta":)" +
           delta + R"(,"finish_reason":)" + finish +
           R"(,"index":0}],"created":5,"id":"chatcmpl-x","model":"m","object":"chat.completion.chunk"})" +
           "\n\n";
  };
  // A text stream gives the first delta with role assistant, then end_turn as finish_reason
  // "stop", then [DONE]. An error gives one error object whose type repeats its code, and no
  // [DONE]. A stream without text emits nothing at all.
  std::vector<Row> rows = {
      {"text then done",
       {ev::MessageStart{"id", "m", "", 1}, ev::TextBlockStart{0}, ev::TextDelta{"hi", 0},
        ev::BlockStop{0}, ev::MessageDelta{"end_turn", 1}, ev::MessageStop{}},
       chunk(R"({"content":"hi","role":"assistant"})", "null") + chunk("{}", R"("stop")") +
           "data: [DONE]\n\n"},
      {"error chunk, no done",
       {ev::Error{"daemon_timeout", "slow"}},
       "data: "
       R"({"error":{"code":"daemon_timeout","message":"slow","type":"daemon_timeout"}})"
       "\n\n"},
      {"silent stream", {ev::MessageStart{}, ev::BlockStop{0}}, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    OpenAiStreamState state = new_openai_stream_state("chatcmpl-x", "m");
    // created is pinned to 5 so every expected chunk can spell it out.
    state.created = 5;
    state.stream = test::make_ready_stream(r.events);
    auto src = openai_chunk_source(std::move(state));
    EXPECT_EQ(drain(rt, *src), r.expected);
  }
}

}  // namespace
}  // namespace wm::server
