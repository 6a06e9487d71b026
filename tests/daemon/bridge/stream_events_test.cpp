#include "daemon/bridge/stream_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm {
namespace {

struct Case {
  const char* name;
  // Any of the ev:: kinds; each row builds one with aggregate initialisation.
  StreamEvent event;
  std::string line;  // the compact text
};

TEST(StreamEventToBridgeJson, EveryKindAsWritten) {
  const std::vector<Case> cases = {
      {"message start", ev::MessageStart{"msg_1", "claude-x", "call-1", 12},
       R"({"_wm":{"daemonCallId":"call-1"},"message":{"content":[],"id":"msg_1","model":"claude-x",)"
       R"("role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)"
       R"("usage":{"input_tokens":12,"output_tokens":0}},"type":"message_start"})"},
      {"message start without a call id keeps _wm", ev::MessageStart{"m", "x", "", 0},
       R"({"_wm":{"daemonCallId":""},"message":{"content":[],"id":"m","model":"x",)"
       R"("role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})"},
      {"text block start", ev::TextBlockStart{0},
       R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"},
      {"text delta", ev::TextDelta{"Hi", 0},
       R"({"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"})"},
      {"empty text delta, largest index", ev::TextDelta{"", 4294967295u},
       R"({"delta":{"text":"","type":"text_delta"},"index":4294967295,"type":"content_block_delta"})"},
      {"escapes and non-ASCII unchanged", ev::TextDelta{"a\"b\\c\n\x01 é", 2},
       R"({"delta":{"text":"a\"b\\c\n\u0001 é","type":"text_delta"},"index":2,"type":"content_block_delta"})"},
      {"tool use start", ev::ToolUseStart{"tu_1", "search", 1},
       R"({"content_block":{"id":"tu_1","input":{},"name":"search","type":"tool_use"},"index":1,)"
       R"("type":"content_block_start"})"},
      {"input json delta", ev::InputJsonDelta{R"({"q":)", 1},
       R"({"delta":{"partial_json":"{\"q\":","type":"input_json_delta"},"index":1,)"
       R"("type":"content_block_delta"})"},
      {"block stop", ev::BlockStop{3}, R"({"index":3,"type":"content_block_stop"})"},
      {"message delta", ev::MessageDelta{"tool_use", 42},
       R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
       R"("usage":{"output_tokens":42}})"},
      {"message stop", ev::MessageStop{}, R"({"type":"message_stop"})"},
      {"error", ev::Error{"daemon_no_activity", "no output for 90s"},
       R"({"error":{"code":"daemon_no_activity","message":"no output for 90s","type":"api_error"},)"
       R"("type":"error"})"},
  };
  for (const auto& c : cases) {
    // The case name goes into the failure message, because the table loop alone would not show
    // which row failed.
    EXPECT_EQ(dump_json(stream_event_to_bridge_json(c.event)), c.line) << c.name;
  }
}

}  // namespace
}  // namespace wm
