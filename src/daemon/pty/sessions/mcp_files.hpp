#pragma once
// The per-session files of the MCP tool server: its configuration (which
// executable to start, the daemon's address, the session id, the tools file)
// and the tools file listing the request's tools. Both private to the user:
// 0600 files in a 0700 folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace wm::pty {

namespace fs = std::filesystem;

// HOME/.brackwater/mcp-state when a home folder is known; else
// BW_SETTINGS_DIR/mcp-state; else brackwater-mcp in TMPDIR (or /tmp).
fs::path mcp_state_dir();
fs::path mcp_state_dir_from(const std::optional<fs::path>& home, const char* bw_settings_dir,
                            const char* tmpdir);

// Creates the folder (missing parents too) and makes it 0700.
Result<void> ensure_mcp_state_dir(const fs::path& dir);

// tools-{id8}.json and config-{id8}.json in `dir`.
fs::path tools_file_path(const fs::path& dir, const std::string& session_id);
fs::path config_file_path(const fs::path& dir, const std::string& session_id);

// The daemon's own executable. Error: "current_exe lookup failed: {}".
Result<fs::path> current_exe();

// The configuration text: compact JSON, keys sorted.
std::string mcp_config_json(const fs::path& exe, uint16_t port, const std::string& session_id,
                            const fs::path& tools_path);

// Writes the configuration naming `port`, the port the HTTP API is bound to.
// Errors: "current_exe lookup failed: {}", "mcp config write failed: {}".
Result<void> write_mcp_config(const fs::path& config_path, const fs::path& tools_path,
                              const std::string& session_id, uint16_t port);
// As above with `daemon_port()`.
Result<void> write_mcp_config(const fs::path& config_path, const fs::path& tools_path,
                              const std::string& session_id);

// The session's tools file: a compact JSON array of the request's tool
// definitions (keys sorted). Rewritten in place, never replaced by a rename:
// the tool server's watch is on this very file.
class McpToolsFile {
 public:
  explicit McpToolsFile(fs::path path) : path_(std::move(path)) {}
  const fs::path& path() const { return path_; }

  static std::string render(const std::vector<Json>& tools);
  // Error: the OS error text.
  Result<void> write(const std::vector<Json>& tools) const;
  // Writes only when the file's bytes would change (and then first removes
  // the listed digest, which named the old content): whether it wrote.
  Result<bool> write_if_changed(const std::vector<Json>& tools) const;
  // SHA-256 (hex) of the file's bytes now; "" when it cannot be read.
  std::string digest() const;
  // What the tool server wrote beside the file ("<file>.listed") once the
  // CLI had taken in its answer to a tool listing: the SHA-256 (hex) of the
  // bytes it listed.
  std::string listed_digest() const;
  // A session's start: "[]", and that empty list named as listed, since a
  // CLI not yet started holds no tools (its first turn without tools then
  // waits for nothing, not even for its tool server to connect).
  Result<void> clear() const;

 private:
  fs::path path_;
};

}  // namespace wm::pty
