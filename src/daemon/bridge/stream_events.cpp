/*
 * Turns each provider stream item into one JSON event object for the job service. std::visit picks
 * a branch by the item's alternative type, and each branch builds a fixed object from that item's
 * fields. Only the message_start object carries the daemon call id, under `_wm`. A small clock
 * wrapper stamps the bridge's own events.
 */
#include "daemon/bridge/stream_events.hpp"

#include <type_traits>

#include "daemon/state/job_status.hpp"

namespace wm {

namespace {

// A dependent false value, so the static_assert in the last branch fires only when an alternative
// without a branch is instantiated. Adding an item type to StreamEvent without a branch therefore
// stops the build.
template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace

Json stream_event_to_bridge_json(const StreamEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::MessageStart>) {
          // The opening message has empty content, null stop fields and output_tokens 0; the
          // output count arrives later in message_delta.
          return Json{{"_wm", {{"daemonCallId", e.daemon_call_id}}},
                      {"message",
                       {{"content", Json::array()},
                        {"id", e.id},
                        {"model", e.model},
                        {"role", "assistant"},
                        {"stop_reason", nullptr},
                        {"stop_sequence", nullptr},
                        {"type", "message"},
                        {"usage", {{"input_tokens", e.input_tokens}, {"output_tokens", 0u}}}}},
                      {"type", "message_start"}};
        } else if constexpr (std::is_same_v<E, ev::TextBlockStart>) {
          // A text block opens with empty text; its text follows as text_delta pieces carrying the
          // same index.
          return Json{{"content_block", {{"text", ""}, {"type", "text"}}},
                      {"index", e.index},
                      {"type", "content_block_start"}};
        } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
          return Json{{"delta", {{"text", e.text}, {"type", "text_delta"}}},
                      {"index", e.index},
                      {"type", "content_block_delta"}};
        } else if constexpr (std::is_same_v<E, ev::ToolUseStart>) {
          // Tool input starts as an empty object; its JSON text follows in input_json_delta
          // fragments at the same index.
          return Json{
              {"content_block",
               {{"id", e.id}, {"input", Json::object()}, {"name", e.name}, {"type", "tool_use"}}},
              {"index", e.index},
              {"type", "content_block_start"}};
        } else if constexpr (std::is_same_v<E, ev::InputJsonDelta>) {
          return Json{{"delta", {{"partial_json", e.partial_json}, {"type", "input_json_delta"}}},
                      {"index", e.index},
                      {"type", "content_block_delta"}};
        } else if constexpr (std::is_same_v<E, ev::BlockStop>) {
          return Json{{"index", e.index}, {"type", "content_block_stop"}};
        } else if constexpr (std::is_same_v<E, ev::MessageDelta>) {
          return Json{{"delta", {{"stop_reason", e.stop_reason}, {"stop_sequence", nullptr}}},
                      {"type", "message_delta"},
                      {"usage", {{"output_tokens", e.output_tokens}}}};
        } else if constexpr (std::is_same_v<E, ev::MessageStop>) {
          return Json{{"type", "message_stop"}};
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          // Every provider error is sent as type api_error, keeping the item's code and message.
          return Json{{"error", {{"code", e.code}, {"message", e.message}, {"type", "api_error"}}},
                      {"type", "error"}};
        } else {
          static_assert(kAlwaysFalse<E>, "every stream item has an event object");
        }
      },
      event);
}

uint64_t now_unix_ms() {
  return unix_time_ms();
}

}  // namespace wm
