/*
 * Folds a provider's stream items into per-index text and tool-use blocks, kept in the order their
 * start items first arrived, along with model, token counts, stop reason and first-text timing.
 * build_job_result walks that order to build the content array, then adds usage, stop reason and
 * model, an optional structuredOutput section and at most one warning. extract_first_json finds
 * the structured text by scanning for the first balanced object or array.
 */
#include "daemon/bridge/result_content.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "daemon/bridge/stream_events.hpp"

namespace wm {

// now_ms_ is declared before start_ms_, so it is set first and the start time can be read from it
// here; an empty function falls back to now_unix_ms.
JobResultAccumulator::JobResultAccumulator(NowMs now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : NowMs(now_unix_ms)), start_ms_(now_ms_()) {}

void JobResultAccumulator::add_to_order(uint32_t index) {
  // A repeated start for an index keeps its first position: starts 0, 1, 0 give the order [0, 1].
  if (std::find(block_order_.begin(), block_order_.end(), index) == block_order_.end())
    block_order_.push_back(index);
}

uint64_t JobResultAccumulator::first_text_elapsed_ms() const {
  // Guards the unsigned subtraction against a clock that stepped back.
  if (!first_text_ms_ || *first_text_ms_ < start_ms_) return 0;
  return *first_text_ms_ - start_ms_;
}

bool JobResultAccumulator::update(const StreamEvent& event) {
  bool first_text = false;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::MessageStart>) {
          model_ = e.model;
          input_tokens_ = e.input_tokens;
        } else if constexpr (std::is_same_v<E, ev::TextBlockStart>) {
          text_blocks_.try_emplace(e.index);
          add_to_order(e.index);
        } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
          // operator[] creates the entry even when no TextBlockStart came for this index; such a
          // block has no place in block_order_, so build_job_result does not emit it.
          text_blocks_[e.index].append(e.text);
          ++text_delta_count_;
          largest_text_delta_ = std::max<uint64_t>(largest_text_delta_, utf8::char_count(e.text));
          if (!first_text_ms_) {
            // Only the first text delta reads the clock, and only that call of update returns
            // true.
            first_text_ms_ = now_ms_();
            first_text = true;
          }
        } else if constexpr (std::is_same_v<E, ev::ToolUseStart>) {
          // A second start for the same index replaces the block and discards any input already
          // streamed for it.
          tool_blocks_[e.index] = ToolBlock{e.id, e.name, {}};
          add_to_order(e.index);
        } else if constexpr (std::is_same_v<E, ev::InputJsonDelta>) {
          auto it = tool_blocks_.find(e.index);
          // Argument fragments for an index with no tool start are dropped.
          if (it != tool_blocks_.end()) it->second.input.append(e.partial_json);
        } else if constexpr (std::is_same_v<E, ev::MessageDelta>) {
          // Overwrites the default "end_turn"; without a MessageDelta, that default and zero
          // output tokens remain.
          stop_reason_ = e.stop_reason;
          output_tokens_ = e.output_tokens;
        }
        // BlockStop, MessageStop and Error change nothing here.
      },
      event);
  return first_text;
}

Json build_job_result(const JobResultAccumulator& acc,
                      const std::optional<std::string>& structured_output_kind,
                      uint64_t upload_failures, bool upload_truncated) {
  Json content = Json::array();
  bool malformed_tool_input = false;
  for (uint32_t index : acc.block_order()) {
    // An index present in both maps is emitted as text only.
    if (auto t = acc.text_blocks().find(index); t != acc.text_blocks().end()) {
      content.push_back(Json{{"text", t->second}, {"type", "text"}});
      continue;
    }
    auto tool = acc.tool_blocks().find(index);
    if (tool == acc.tool_blocks().end()) continue;
    Json input = Json::object();
    // Empty streamed input becomes {}; input that fails to parse is kept as {"_raw": text} and
    // sets the tool_input_malformed warning.
    if (!tool->second.input.empty()) {
      auto parsed = parse_json(tool->second.input);
      if (parsed) {
        input = std::move(*parsed);
      } else {
        input = Json{{"_raw", tool->second.input}};
        malformed_tool_input = true;
      }
    }
    content.push_back(Json{{"id", tool->second.id},
                           {"input", std::move(input)},
                           {"name", tool->second.name},
                           {"type", "tool_use"}});
  }
  // A stream with no blocks still yields one empty text block, so content is never empty.
  if (content.empty()) content.push_back(Json{{"text", ""}, {"type", "text"}});

  Json result = Json::object();
  result["content"] = std::move(content);
  result["usage"] =
      Json{{"input_tokens", acc.input_tokens()}, {"output_tokens", acc.output_tokens()}};
  result["stop_reason"] = acc.stop_reason();
  result["model"] = acc.model();

  if (structured_output_kind) {
    std::string raw;
    bool first = true;
    for (uint32_t index : acc.block_order()) {
      auto t = acc.text_blocks().find(index);
      if (t == acc.text_blocks().end()) continue;
      // Text blocks are joined by newlines in block order. For example, "Here:" and {"a":1} give
      // the raw text Here:, a newline, {"a":1}, with jsonText {"a":1} and parseStatus valid.
      if (!first) raw.push_back('\n');
      raw.append(t->second);
      first = false;
    }
    Json json_text = nullptr;
    bool valid = false;
    // jsonText stays null and parseStatus is invalid when no balanced span is found; a balanced
    // span that fails to parse keeps its text but is also invalid.
    if (auto found = extract_first_json(raw)) {
      json_text = std::string(*found);
      valid = parse_json(*found).has_value();
    }
    result["structuredOutput"] = Json{{"jsonText", std::move(json_text)},
                                      {"kind", *structured_output_kind},
                                      {"parseStatus", valid ? "valid" : "invalid"},
                                      {"rawDeliverableText", std::move(raw)},
                                      {"structured", true}};
  }

  if (malformed_tool_input) {
    result["_wm_warn"] = Json{{"code", "tool_input_malformed"},
                              {"detail", "one or more tool_use blocks had unparseable input_json"}};
  }
  // The upload's warning wins: a result carries one warning at most.
  if (upload_failures > 0 || upload_truncated) {
    // Truncation chooses the code when both happen; the detail carries both values.
    result["_wm_warn"] =
        Json{{"code",
              upload_truncated ? "bridge_event_replay_truncated" : "bridge_event_upload_retried"},
             {"detail", fmt::format("event upload failures={}, replay_truncated={}",
                                    upload_failures, upload_truncated)}};
  }
  return result;
}

std::optional<std::string_view> extract_first_json(std::string_view text) {
  // Only the bracket kind of the first opener is counted and the other kind is ignored. For
  // example, in x {"k":[1]} y the result is {"k":[1]}.
  auto start = text.find_first_of("{[");
  if (start == std::string_view::npos) return std::nullopt;
  const char opener = text[start];
  const char closer = opener == '{' ? '}' : ']';
  std::size_t depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Skip the string; a backslash escapes the byte after it.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Skipping the escaped byte keeps an escaped quote from ending the string.
        if (text[i] == '\\') ++i;
      }
      // A string still open at the end of the text means the value never closes.
      if (i >= text.size()) return std::nullopt;
    } else if (c == opener) {
      ++depth;
    } else if (c == closer) {
      // The opener at start raised depth to 1, so a closer at depth 1 balances it.
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace wm
