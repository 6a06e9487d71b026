#pragma once
// The "--mcp" mode: a JSON-RPC 2.0 server on standard input and output, one
// message per line, that offers the CLI the tools of the session's tools
// file, tells it when they change and hands every call of a tool the file
// lists to the daemon (any other call is refused as a tool error).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "daemon/mcp/listed_ack.hpp"
#include "daemon/mcp/mcp_log.hpp"
#include "daemon/mcp/relay.hpp"

namespace wm::mcp {

// Time limits of the mode; tests shorten them.
struct McpTimings {
  std::chrono::milliseconds debounce{50};       // quiet period of a batch of file events
  std::chrono::milliseconds poll_interval{50};  // fallback polling of the tools file
  std::chrono::milliseconds watch_ready{500};   // self-test: the watch must be in place by then
  std::chrono::milliseconds relay_timeout{kRelayTimeout};
  // After the CLI's reply to the ping that follows a tools/list answer: the
  // wait before the second ping (the CLI applies listed tools on a timer).
  std::chrono::milliseconds cli_tools_batch{kCliToolsBatch};
};

struct McpConfig {
  std::string session_id;
  std::string daemon_url;
  std::string tools_file;  // empty: no file is read or watched
};

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<Json> id;  // a null id counts as none
  std::string method;
  Json params;  // null when absent
};

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::optional<Json> id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};

// Reads one request line: an object, or an array [jsonrpc, id, method,
// params] of three or four elements. The error names the problem.
Result<JsonRpcRequest> parse_request(std::string_view line);

// One compact line: jsonrpc, id (when present), then result or error.
std::string dump_response(const JsonRpcResponse& response);

// "toolu_" and the first 24 hex digits of a fresh version-4 UUID.
std::string new_tool_call_id();

// The text of a tool call that was handed over / could not be.
std::string deferred_text(std::string_view id);
std::string relay_failed_text(std::string_view id, std::string_view reason);
// The text of a refused call: the tools file does not list that tool.
std::string not_offered_text(std::string_view name);

// What a request needs from the running mode.
struct McpContext {
  McpConfig config;
  std::function<Result<void>(RelayCall)> relay;
  LogFn log;
  // Told the tools file's text each "tools/list" answered from.
  std::function<void(const std::string&)> listed;
};

// The reply to one request; nullopt for "notifications/initialized". A
// "tools/call" of a tool the tools file does not list is answered with a
// tool error and never relayed.
std::optional<JsonRpcResponse> handle_request(JsonRpcRequest request, const McpContext& ctx);

// Runs the mode over the given descriptors until `in_fd` ends (success) or a
// read or a reply write fails (the error's text).
Result<void> run_mcp_server(McpConfig config, int in_fd, int out_fd, McpTimings timings = {});

// The entry's call: run_mcp_server on standard input and output.
Result<void> run_mcp_stdio(std::string session_id, std::string daemon_url, std::string tools_file);

}  // namespace wm::mcp
