#pragma once
// The mock upstream's whole Messages reply in the daemon benches: a short
// text answer.

namespace wm::bench {

inline constexpr const char* kWholeReply =
    R"({"id":"msg_b","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
    R"("content":[{"type":"text","text":"benchmark answer"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":12,"output_tokens":4}})";

}  // namespace wm::bench
