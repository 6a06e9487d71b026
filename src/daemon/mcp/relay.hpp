#pragma once
// Hands a tool call of the CLI over to the daemon's staging route
// (POST {daemon_url}/v1/internal/tool_call), where the CLI session driver
// picks it up and returns it to the HTTP client as a tool_use block.
#include <chrono>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace wm::mcp {

struct RelayCall {
  std::string daemon_url;
  std::string tool_use_id;
  std::string name;
  Json input;
  std::string session_id;
};

inline constexpr std::chrono::milliseconds kRelayTimeout{4000};

// The staging route's body: {input, name, session_id, tool_use_id}, keys
// sorted, compact.
std::string relay_body(const RelayCall& call);

// Posts the call once, without retry, bounded by `timeout`. Success only when
// the daemon answered with a 2xx status; otherwise the reason as text.
Task<Result<void>> relay_tool_call(RelayCall call, std::chrono::milliseconds timeout);

// The same, run to its end on the calling thread.
Result<void> relay_tool_call_blocking(RelayCall call, std::chrono::milliseconds timeout);

}  // namespace wm::mcp
