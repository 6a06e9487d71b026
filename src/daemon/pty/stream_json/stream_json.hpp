#pragma once
// The stream-json runner: one CLI process per turn in the CLI's stream-json
// mode. The prompt goes to its standard input as one JSON line; the JSON
// lines it prints become the turn's stream events. Tool calls are never read
// from this output: the MCP tool server stages them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/providers/provider.hpp"

namespace wm::pty {

inline constexpr std::string_view kStreamJsonDefaultModel = "claude-sonnet-4-6";
inline constexpr std::string_view kStreamJsonLogTarget = "wendmoor_app::daemon::pty::stream_json";

// How a run's text reaches its caller. The CLI may give up an attempt at the
// upstream call after part of its text (a stream that broke) and make another.
enum class StreamJsonText {
  // Each piece as it comes. An attempt given up after some of its text went
  // out ends the run with an error: text sent cannot be taken back.
  Live,
  // Each attempt's text once the attempt is over; a given-up attempt's text
  // is dropped.
  Whole,
};

struct StreamJsonInput {
  std::string call_id;
  std::string prompt;                // rendered
  std::optional<std::string> model;  // the request's, unchanged
  std::filesystem::path working_dir;
  std::filesystem::path config_path;  // the session's MCP configuration file
  bool builtin_tools_enabled = false;
  StreamJsonText text = StreamJsonText::Live;
};

struct StreamJsonLimits {
  unsigned find_seconds = 5;
  // How long the process may take to exit after its result line or the end
  // of its output; then it is killed with its group.
  std::chrono::milliseconds exit_wait{5000};
};

// What the runner needs of the rest of the driver.
struct StreamJsonDeps {
  // The CLI executable, searched for at most the given whole seconds.
  std::function<Task<std::optional<std::filesystem::path>>(unsigned seconds)> find_bin;
  // The job status's model and input tokens (call id, model, tokens).
  std::function<void(std::string_view, const std::string&, uint64_t)> set_model_input_tokens;
};

// A failure: "{code}: {message}" is the runner's error text.
struct StreamJsonError {
  std::string code;
  std::string message;
  std::string text() const { return code + ": " + message; }
  friend bool operator==(const StreamJsonError&, const StreamJsonError&) = default;
};

// The CLI's arguments (after the executable).
std::vector<std::string> stream_json_args(const StreamJsonInput& in);
// The one input line, without its line feed: keys sorted, compact.
std::string stream_json_input_line(std::string_view prompt);
// The CLI raises its reasoning effort for a turn whose text holds the word
// "ultrathink"; client text must not change how the CLI runs.
inline constexpr std::string_view kNoKeywordEffort = "CLAUDE_CODE_DISABLE_ULTRATHINK=1";
// A call is one request and one answer: the CLI's own agents run inside the
// model's turn, not in the background where their end would start a turn of
// the model's after the call was answered. The environment sets it; the
// settings given on the command line hold it over a user's settings file,
// whose "env" the CLI lets override its environment.
inline constexpr std::string_view kForegroundAgents = "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1";
// Nor does anything the model schedules start a turn after the call: a cron
// job or a wake-up in a CLI that lives on, or a job the CLI saves in the
// working folder, which any later CLI there would run. The CLI's switch
// takes its cron tools away and stops its scheduler.
inline constexpr std::string_view kNoSchedules = "CLAUDE_CODE_DISABLE_CRON=1";
// kForegroundAgents and kNoSchedules as the command line's settings.
inline constexpr std::string_view kCallEndSettings =
    R"({"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1"}})";
// The daemon's environment for the CLI: without TMUX, TMUX_PANE and the
// bridge's WM_BRIDGE_* variables (its device token must not reach the CLI),
// with kNoKeywordEffort, kForegroundAgents and kNoSchedules in place of the
// user's values.
std::vector<std::string> stream_json_env(const char* const* environ);

// Turns the CLI's output lines into stream events. Owns the run state.
class StreamJsonParser {
 public:
  explicit StreamJsonParser(std::function<void(StreamEvent)> emit,
                            StreamJsonText mode = StreamJsonText::Live)
      : emit_(std::move(emit)), mode_(mode) {}

  // One line, its line end removed. Once the run is over (the result line,
  // or a Live run's attempt given up after its text went out), returns its
  // outcome (the closing events already sent); nullopt before.
  std::optional<Result<void, StreamJsonError>> line(std::string_view text);
  // The output ended without a result line: closes an open text block (a
  // Whole run's held text goes out).
  void end_of_output();
  // The closing events of a run that ended well / failed.
  void finish_ok();
  void finish_error(const StreamJsonError& e);
  // The run ended on an attempt given up after its text went out, not on the
  // result line: the CLI is still at work.
  bool broke_after_text() const { return broke_after_text_; }

 private:
  // A text block of the current attempt, by the CLI's index.
  struct AttemptBlock {
    uint64_t cli_index = 0;
    std::string text;
  };
  uint32_t open_index() const { return next_index_ == 0 ? 0 : next_index_ - 1; }
  void close_open_block();
  void on_assistant(const Json& line);
  std::optional<Result<void, StreamJsonError>> on_stream_event(const Json& line, const Json& event);
  std::optional<Result<void, StreamJsonError>> on_message_stop(const Json& line);
  Result<void, StreamJsonError> on_result(const Json& line);
  void open_block(uint64_t cli_index);
  void add_text(const std::string& text);
  // Whole: the held blocks go out, each as one block.
  void flush_attempt();

  std::function<void(StreamEvent)> emit_;
  StreamJsonText mode_;
  uint32_t next_index_ = 0;
  // The CLI has a text block open; Live: `started_` once its start went out
  // (with its first text).
  bool block_open_ = false;
  bool started_ = false;
  std::vector<AttemptBlock> attempt_;
  bool broke_after_text_ = false;
  std::string stop_reason_ = "end_turn";
  std::optional<uint64_t> output_tokens_;
  // The error an assistant line reported ("authentication_failed", ...).
  std::optional<std::string> assistant_error_;
  // A user's prompt hook blocked the prompt, for this reason.
  std::optional<std::string> blocked_;
};

using StreamJsonEmit = std::function<void(StreamEvent)>;

// Runs one turn. Events go to `emit` as they arise (on the run's task). Success, or the error
// text "{code}: {message}". The run ends at the CLI's result line: the CLI
// then has `exit_wait` to exit, in a task of its own, before it is killed
// with its group. When the run ends otherwise, or is dropped, before the
// process has exited, the process's group is killed and the process reaped.
Task<Result<void>> run_stream_json(StreamJsonInput in, StreamJsonEmit emit, StreamJsonDeps deps,
                                   StreamJsonLimits limits = {});

}  // namespace wm::pty
