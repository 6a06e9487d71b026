#pragma once
// The "openai" provider: the OpenAI chat-completions API with the key from
// the settings. Whole answers go through the shared mapping; streamed
// answers arrive as chat-completion chunks and are turned into the
// Anthropic-style stream items here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.hpp"
#include "base/sse.hpp"
#include "daemon/providers/provider.hpp"
#include "daemon/state/settings_lock.hpp"

namespace wm {

inline constexpr std::string_view kOpenAiChatUrl = "https://api.openai.com/v1/chat/completions";

// A status outside 200-299 as a provider error (body cut to 500 characters).
ProviderError openai_status_error(int status, std::string_view body);

// The state of one open chunk stream. Each event's data goes in, the stream
// items it completes come out. The message is closed once: at "[DONE]", or
// when the body ends after a finish reason, with the last finish reason seen
// and the last output token count; a body that ends any other way ends with
// an Error item.
class OpenAiSseState {
 public:
  // One server-sent event (only its data is read; names are ignored).
  void on_event(const SseEvent& event, std::vector<StreamEvent>& out);
  // The body ended cleanly.
  void on_end(std::vector<StreamEvent>& out);
  // The body broke (cut, timed out, unreadable).
  void on_error(std::string_view reason, std::vector<StreamEvent>& out);
  // Closed or failed: nothing more is produced, the rest need not be read.
  bool finished() const { return finished_; }

 private:
  struct ToolBlock {
    uint32_t key;                   // the chunk's tool-call index
    uint32_t block;                 // our block index
    std::optional<std::string> id;  // set once its ToolUseStart went out
  };
  ToolBlock& block_for(uint32_t key);
  ToolBlock& open_block(uint32_t key);
  void close(std::string_view stop_reason, std::vector<StreamEvent>& out);

  bool started_ = false;
  bool finished_ = false;
  bool text_open_ = false;
  uint32_t text_index_ = 0;
  uint32_t next_index_ = 0;
  // Open tool-use blocks in the order they opened (so in ascending block
  // index). A key may appear more than once when a server reuses a tool-call
  // index for a new call; its latest entry is the live one.
  std::vector<ToolBlock> tool_blocks_;
  std::optional<std::string> finish_reason_;  // mapped stop reason
  uint64_t output_tokens_ = 0;
};

// Holds no per-call state: each call copies what it needs when it starts.
class OpenAiProvider final : public Provider {
 public:
  // `endpoint` is the full chat-completions address.
  OpenAiProvider(SharedSettings settings, HttpClient client,
                 std::string endpoint = std::string(kOpenAiChatUrl));

  std::string_view name() const override { return "openai"; }
  ProviderKind kind() const override { return ProviderKind::OpenAi; }
  Task<ProviderHealth> probe() override;
  Task<Result<MessageRecord, ProviderError>> complete(ProviderRequest request) override;
  Task<Result<EventStream, ProviderError>> stream(ProviderRequest request) override;

 private:
  SharedSettings settings_;
  HttpClient client_;
  std::string endpoint_;
};

}  // namespace wm
