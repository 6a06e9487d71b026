#pragma once
// The answer of a bridge job, put together from its provider stream: the
// accumulator each stream item updates, the result object built from it when
// the stream ended cleanly (with structured output and the one warning a
// result may carry), and the search for the first JSON text in an answer.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "daemon/providers/provider.hpp"

namespace wm {

class JobResultAccumulator {
 public:
  using NowMs = std::function<uint64_t()>;

  // Notes the start time from `now_ms` (the wall clock by default), which is
  // read again only for the first text delta.
  explicit JobResultAccumulator(NowMs now_ms = {});

  // Applies one item; true when it was the job's first text delta.
  bool update(const StreamEvent& event);

  struct ToolBlock {
    std::string id;
    std::string name;
    std::string input;  // the arguments' JSON as streamed
  };

  const std::string& model() const { return model_; }
  uint64_t input_tokens() const { return input_tokens_; }
  uint64_t output_tokens() const { return output_tokens_; }
  const std::string& stop_reason() const { return stop_reason_; }
  const std::vector<uint32_t>& block_order() const { return block_order_; }
  const std::map<uint32_t, std::string>& text_blocks() const { return text_blocks_; }
  const std::map<uint32_t, ToolBlock>& tool_blocks() const { return tool_blocks_; }
  uint64_t start_ms() const { return start_ms_; }
  uint64_t text_delta_count() const { return text_delta_count_; }
  uint64_t largest_text_delta_chars() const { return largest_text_delta_; }
  std::optional<uint64_t> first_text_ms() const { return first_text_ms_; }
  // First-text time minus start time; 0 without a text delta (and when the
  // wall clock stepped back in between).
  uint64_t first_text_elapsed_ms() const;

 private:
  void add_to_order(uint32_t index);

  NowMs now_ms_;
  std::string model_;
  uint64_t input_tokens_ = 0;
  uint64_t output_tokens_ = 0;
  std::string stop_reason_ = "end_turn";
  std::vector<uint32_t> block_order_;
  std::map<uint32_t, std::string> text_blocks_;
  std::map<uint32_t, ToolBlock> tool_blocks_;
  uint64_t start_ms_ = 0;
  uint64_t text_delta_count_ = 0;
  uint64_t largest_text_delta_ = 0;
  std::optional<uint64_t> first_text_ms_;
};

// The result object of a job whose stream ended without an error item.
// `upload_failures` and `upload_truncated` are what finishing the job's event
// upload reported.
Json build_job_result(const JobResultAccumulator& acc,
                      const std::optional<std::string>& structured_output_kind,
                      uint64_t upload_failures, bool upload_truncated);

// The first balanced JSON object or array in `text` (strings inside it
// skipped), or nothing when there is no opener or it is never closed.
std::optional<std::string_view> extract_first_json(std::string_view text);

}  // namespace wm
