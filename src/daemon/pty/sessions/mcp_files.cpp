/*
 * Builds the per-session files of the MCP tool server in a private state folder. It picks the
 * folder and names each session's tools and config files from the first eight characters of its
 * id. The config JSON starts this same executable with --mcp, passing the daemon's address, the
 * session id and the tools path in its environment. McpToolsFile renders tool lists as JSON arrays
 * and keeps a ".listed" file beside them in step: writing changed content removes it, and clear
 * writes "[]" along with that text's digest. digest and listed_digest let callers compare the
 * bytes on disk with what was last reported as listed.
 */
#include "daemon/pty/sessions/mcp_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "daemon/state/bound_port.hpp"
#include "daemon/state/cli_seed.hpp"
#include "daemon/state/settings.hpp"

namespace wm::pty {

namespace {

// An id shorter than eight characters is used whole.
std::string id8(const std::string& session_id) {
  return session_id.substr(0, 8);
}

std::string path_text(const fs::path& p) {
  return utf8::lossy(p.native());
}

}  // namespace

fs::path mcp_state_dir_from(const std::optional<fs::path>& home, const char* bw_settings_dir,
                            const char* tmpdir) {
  if (home) return *home / ".brackwater" / "mcp-state";
  // A BW_SETTINGS_DIR that is not valid UTF-8 is treated as unset, so with no home and TMPDIR
  // unset the result is /tmp/brackwater-mcp.
  if (bw_settings_dir && utf8::is_valid(bw_settings_dir))
    return fs::path(bw_settings_dir) / "mcp-state";
  return fs::path(tmpdir ? tmpdir : "/tmp") / "brackwater-mcp";
}

fs::path mcp_state_dir() {
  return mcp_state_dir_from(resolve_home_folder(), std::getenv("BW_SETTINGS_DIR"),
                            std::getenv("TMPDIR"));
}

Result<void> ensure_mcp_state_dir(const fs::path& dir) {
  if (auto r = files::create_dirs_private(dir); !r) return r;
  // An older folder may have been made with wider permissions.
  if (::chmod(dir.c_str(), 0700) != 0) return unexpected(files::errno_text(errno));
  return {};
}

fs::path tools_file_path(const fs::path& dir, const std::string& session_id) {
  return dir / ("tools-" + id8(session_id) + ".json");
}

fs::path config_file_path(const fs::path& dir, const std::string& session_id) {
  return dir / ("config-" + id8(session_id) + ".json");
}

Result<fs::path> current_exe() {
  std::error_code ec;
  // On Linux this link names the running binary, so the tool server is launched from the same
  // executable as the daemon.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected("current_exe lookup failed: " + ec.message());
  return p;
}

std::string mcp_config_json(const fs::path& exe, uint16_t port, const std::string& session_id,
                            const fs::path& tools_path) {
  Json env = Json::object();
  // The server listens on 127.0.0.1 only; "localhost" might resolve to ::1.
  env["BW_DAEMON_URL"] = "http://127.0.0.1:" + std::to_string(port);
  env["BW_SESSION_ID"] = session_id;
  env["BW_TOOLS_FILE"] = path_text(tools_path);
  Json bw = Json::object();
  // The command is this executable run with the single argument --mcp.
  bw["args"] = Json::array({"--mcp"});
  bw["command"] = path_text(exe);
  bw["env"] = std::move(env);
  Json servers = Json::object();
  servers[std::string(kMcpServerName)] = std::move(bw);
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  return dump_json(root);
}

Result<void> write_mcp_config(const fs::path& config_path, const fs::path& tools_path,
                              const std::string& session_id, uint16_t port) {
  auto exe = current_exe();
  if (!exe) return unexpected(exe.error());
  auto w = files::write_private(config_path, mcp_config_json(*exe, port, session_id, tools_path));
  if (!w) return unexpected("mcp config write failed: " + w.error());
  return {};
}

Result<void> write_mcp_config(const fs::path& config_path, const fs::path& tools_path,
                              const std::string& session_id) {
  return write_mcp_config(config_path, tools_path, session_id, daemon_port());
}

std::string McpToolsFile::render(const std::vector<Json>& tools) {
  Json arr = Json::array();
  // Tools keep their given order, so the same tools in another order give different bytes and a
  // different digest.
  for (const auto& t : tools) arr.push_back(t);
  return dump_json(arr);
}

Result<void> McpToolsFile::write(const std::vector<Json>& tools) const {
  return files::write_private(path_, render(tools));
}

namespace {

fs::path listed_path(const fs::path& tools_path) {
  fs::path p = tools_path;
  p += ".listed";
  return p;
}

}  // namespace

Result<bool> McpToolsFile::write_if_changed(const std::vector<Json>& tools) const {
  const std::string text = render(tools);
  // A missing or unreadable file never equals the rendered text, so it is always written.
  auto now = files::read_file(path_);
  if (now && *now == text) return false;
  std::error_code ec;
  // The old digest goes before the new bytes land, so a reader never pairs the new tools with a
  // stale listed digest; a failed removal is ignored.
  fs::remove(listed_path(path_), ec);
  auto written = files::write_private(path_, text);
  if (!written) return unexpected(written.error());
  return true;
}

Result<void> McpToolsFile::clear() const {
  const std::string text = render({});
  // The tools file is written first and its digest second, so once both succeed listed_digest
  // equals digest(); if the first write fails, the listed file is left untouched.
  if (auto written = files::write_private(path_, text); !written) return written;
  return files::write_private(listed_path(path_), sha256_hex(text));
}

std::string McpToolsFile::digest() const {
  auto now = files::read_file(path_);
  return now ? sha256_hex(*now) : std::string();
}

std::string McpToolsFile::listed_digest() const {
  auto listed = files::read_file(listed_path(path_));
  // Surrounding whitespace is trimmed so a trailing newline in the file does not keep it from
  // matching digest().
  return listed ? std::string(utf8::trim(*listed)) : std::string();
}

}  // namespace wm::pty
