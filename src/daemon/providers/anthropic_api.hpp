#pragma once
// The "anthropic-api" provider: the Anthropic Messages API with the key from
// the settings. The internal records already have the Messages shape, so the
// request goes out almost unchanged and the answer is read back field by
// field; a streamed answer's server-sent events become stream items.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/sse.hpp"
#include "daemon/providers/provider.hpp"
#include "daemon/state/settings_lock.hpp"

namespace wm {

inline constexpr std::string_view kAnthropicMessagesUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The request body: every key present (null when absent), keys sorted;
// "stream" holds the request's own field here.
Json create_params_to_value(const CreateParams& params);

// A status outside 200-299 as a provider error (body cut to 500 characters).
ProviderError anthropic_status_error(int status, std::string_view body);

// The item one server-sent event maps to, if any.
std::optional<StreamEvent> anthropic_sse_to_event(std::string_view name, std::string_view data);

// The state of one open event stream. A message ends at "message_stop"; a
// body that ends any other way, or an "error" event, ends it with an Error
// item, so a cut answer never looks complete.
class AnthropicStreamState {
 public:
  void on_event(const SseEvent& event, std::vector<StreamEvent>& out);
  // The body ended cleanly.
  void on_end(std::vector<StreamEvent>& out);
  // The body broke (cut, timed out, unreadable).
  void on_error(std::string_view reason, std::vector<StreamEvent>& out);
  // Stopped or failed: nothing more is produced, the rest need not be read.
  bool finished() const { return finished_; }

 private:
  bool finished_ = false;
};

// Holds no per-call state: each call copies the key when it starts.
class AnthropicApiProvider final : public Provider {
 public:
  // `endpoint` is the full Messages address.
  AnthropicApiProvider(SharedSettings settings, HttpClient client,
                       std::string endpoint = std::string(kAnthropicMessagesUrl));

  std::string_view name() const override { return "anthropic-api"; }
  ProviderKind kind() const override { return ProviderKind::AnthropicApi; }
  Task<ProviderHealth> probe() override;
  Task<Result<MessageRecord, ProviderError>> complete(ProviderRequest request) override;
  Task<Result<EventStream, ProviderError>> stream(ProviderRequest request) override;

 private:
  SharedSettings settings_;
  HttpClient client_;
  std::string endpoint_;
};

}  // namespace wm
