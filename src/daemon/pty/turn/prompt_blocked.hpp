#pragma once
// A prompt a user's prompt hook kept from the model: blocked (exit 2, a JSON
// "block") or stopped ("continue": false). Both runners fail the call so,
// and the provider reports it as refused: asking another provider would send
// the prompt the hook kept back.
#include <string>
#include <string_view>

namespace wm::pty {

inline constexpr std::string_view kPromptBlockedCode = "daemon_prompt_blocked";
inline constexpr std::string_view kPromptBlockedText = "the CLI's prompt hook blocked the prompt";

// The message, with the hook's reason when it gave one.
inline std::string prompt_blocked_message(std::string_view reason) {
  std::string out(kPromptBlockedText);
  if (!reason.empty()) {
    out += ": ";
    out += reason;
  }
  return out;
}

}  // namespace wm::pty
