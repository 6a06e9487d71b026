#pragma once
// The MCP mode's own log: every line goes to standard error and is appended,
// with a millisecond timestamp, to the session's log file under
// ~/.brackwater/mcp-state. Nothing here ever writes to standard output,
// which carries the JSON-RPC stream.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wm::mcp {

// A sink for the mode's log lines; tests collect them instead.
using LogFn = std::function<void(std::string_view)>;

// The user's home folder: HOME when set and not empty, else the user
// database's entry; nullopt when neither names one.
std::optional<std::filesystem::path> mcp_home_folder();

// "mcp-{id8}.log": the first 8 bytes of the session id (cut back to a
// character boundary); a "/" would name a sub-folder and becomes "_".
std::string mcp_log_file_name(std::string_view session_id);

// Writes `message` to standard error and appends it to the log file of
// `session_id` in `<home>/.brackwater/mcp-state` (folder 0700, file 0600).
// Without a home folder the line goes to standard error only. Never fails.
void mcp_log_in(const std::optional<std::filesystem::path>& home, std::string_view session_id,
                std::string_view message);

// mcp_log_in with the home folder looked up afresh.
void mcp_log(std::string_view session_id, std::string_view message);

// Writes one line (text and "\n") to standard error in one write.
void write_stderr_line(std::string_view text);

}  // namespace wm::mcp
