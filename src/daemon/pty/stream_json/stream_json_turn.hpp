#pragma once
// A turn answered by the stream-json runner, in both forms: the streaming
// task (events on the call's stream) and the whole turn (one record). Each
// writes the session's tools file and MCP configuration, drops calls staged
// by an earlier turn, renders the prompt, runs the CLI once, reports the
// calls its MCP tool server staged as tool_use blocks, and deletes the
// prompt's attachments.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/provider.hpp"
#include "daemon/pty/stream_json/stream_json.hpp"

namespace wm {
class JobStatusStore;
class StagedToolCallStore;
}  // namespace wm

namespace wm::pty {

// What a turn uses of its CLI session.
struct TurnSession {
  std::string id;  // the key of its staged tool calls
  std::filesystem::path working_dir;
  std::filesystem::path tools_path;
  std::filesystem::path config_path;
  bool builtin_tools_enabled = false;
};

// An error text split into its code and message: "daemon_x: message" gives
// code "daemon_x" and the message trimmed; any other text is "daemon_error"
// with the whole text.
struct TurnError {
  std::string code;
  std::string message;
  friend bool operator==(const TurnError&, const TurnError&) = default;
};
TurnError split_turn_error(std::string_view text);

struct StreamJsonTurnDeps {
  // Its set_model_input_tokens is the turn's own.
  StreamJsonDeps runner;
  JobStatusStore* jobs = nullptr;
  StagedToolCallStore* staged = nullptr;
  // Writes the session's MCP configuration; errors are the text to report.
  std::function<Result<void>(const TurnSession&)> write_mcp_config;
};

// The daemon's wiring over these stores: the CLI searched for as usual, the
// configuration naming the port the HTTP API is bound to.
StreamJsonTurnDeps stream_json_turn_deps(JobStatusStore& jobs, StagedToolCallStore& staged);

struct StreamJsonTurnLimits {
  StreamJsonLimits run{};
  // A whole turn's limit when the request sets none.
  std::chrono::milliseconds default_wall_clock{180000};
};

// The streaming task: everything goes through `events`, which ends when it
// returns. Staged calls come after the CLI's text blocks, before the closing
// MessageDelta (stop reason "tool_use"). A failure is also returned, as the
// whole turn's ("{code}: {message}" from the run).
Task<Result<void>> stream_json_stream_turn(TurnSession session, ProviderRequest request,
                                           StreamSink events, StreamJsonTurnDeps deps,
                                           StreamJsonTurnLimits limits = {});

// The whole turn, under the request's wall-clock limit (180 s when none).
// Errors are "{code}: {message}".
Task<Result<MessageRecord>> stream_json_complete_turn(TurnSession session, ProviderRequest request,
                                                      StreamJsonTurnDeps deps,
                                                      StreamJsonTurnLimits limits = {});

}  // namespace wm::pty
