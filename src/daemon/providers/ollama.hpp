#pragma once
// The "ollama" provider: whole answers from a local Ollama server through its
// OpenAI-compatible chat-completions endpoint. It serves no streams and no
// Anthropic-family models; both are refused as Unavailable so the cascade
// ends with them.
#include <chrono>
#include <string>
#include <string_view>

#include "base/http_client.hpp"
#include "daemon/providers/provider.hpp"
#include "daemon/state/settings_lock.hpp"

namespace wm {

struct OllamaTimeouts {
  // Total limit of one probe (its own client per probe).
  std::chrono::milliseconds probe{2000};
};

// The base address: the setting without its trailing "/" characters; the
// local default when the setting is empty.
std::string ollama_base_url(std::string_view setting);

// "claude", "claude-..." or "claude_..." in any ASCII letter case.
bool is_anthropic_family(std::string_view model);

class OllamaProvider final : public Provider {
 public:
  // `client` serves answers; each probe builds its own short-lived client.
  OllamaProvider(SharedSettings settings, HttpClient client, OllamaTimeouts timeouts = {});

  std::string_view name() const override { return "ollama"; }
  ProviderKind kind() const override { return ProviderKind::Ollama; }
  Task<ProviderHealth> probe() override;
  Task<Result<MessageRecord, ProviderError>> complete(ProviderRequest request) override;
  // Always fails Unavailable, without reading the settings or the network.
  Task<Result<EventStream, ProviderError>> stream(ProviderRequest request) override;

 private:
  SharedSettings settings_;
  HttpClient client_;
  OllamaTimeouts timeouts_;
};

}  // namespace wm
