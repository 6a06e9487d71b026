/*
 * Writes the CLI's trust file and credentials file in the home folder from the daemon's settings
 * as read from disk. Each seed reads the existing file, changes only the members it manages, and
 * returns early without writing when nothing would change. Otherwise it pretty-prints the whole
 * document and replaces the file through a private temporary sibling and a rename. The credentials
 * seed holds a process-wide mutex for its whole run; the trust seed takes no lock. The overloads
 * without arguments build their context from the process environment and the system clock.
 */
#include "daemon/state/cli_seed.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "daemon/state/settings.hpp"

namespace wm {

namespace {

constexpr std::string_view kTrustFileName = ".claude.json";
constexpr std::string_view kCredentialsFolderName = ".claude";
constexpr std::string_view kCredentialsFileName = ".credentials.json";

// Serialises the credentials seed of the start-up and of the settings route:
// both write the same temporary file.
std::mutex g_credentials_mu;

// Two-space indentation and non-ASCII text kept as is; invalid UTF-8 inside a string is replaced
// rather than making the dump fail.
std::string pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Appends to the full native path, so "a/b.json" becomes "a/b.json.tmp" in the same folder, and
// the later rename stays within that folder.
fs::path tmp_sibling(const fs::path& target) {
  return fs::path(target.native() + ".tmp");
}

// True only when stat succeeds, so a file whose metadata cannot be read is treated like a missing
// one.
bool metadata_ok(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The bytes are checked as UTF-8 before any JSON parsing, so a file in another encoding fails here
// with a fixed message.
Result<std::string> read_utf8(const fs::path& p) {
  auto text = files::read_file(p);
  if (!text) return unexpected(std::move(text.error()));
  if (!utf8::is_valid(*text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// The old credentials file as a JSON value; none when it is missing,
// unreadable or does not parse.
std::optional<Json> read_credentials(const fs::path& p) {
  if (!metadata_ok(p)) return std::nullopt;
  auto text = read_utf8(p);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Writes `text` to the target's ".tmp" sibling (0600 from the start) and
// renames it into place.
Result<void> replace_through_tmp(const fs::path& target, const std::string& text) {
  const fs::path tmp = tmp_sibling(target);
  if (auto w = files::write_temp_private(tmp, text); !w) {
    return unexpected("write tmp: " + w.error());
  }
  // On POSIX, rename replaces an existing target in one step, so readers see either the old file
  // or the new one; when the rename fails, the temporary file is left in place.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return unexpected("rename: " + files::errno_text(errno));
  }
  return {};
}

Json scopes_json() {
  Json a = Json::array();
  for (auto s : kClaudeOauthScopes) a.push_back(std::string(s));
  return a;
}

}  // namespace

// now_ms is a lambda, so each seed reads the clock at the moment it asks, not when the context was
// built.
SeedContext seed_context_from_env() {
  SeedContext ctx;
  ctx.home = resolve_home_folder();
  ctx.settings_dir = settings_dir();
  ctx.now_ms = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  return ctx;
}

// Example: now_ms 1,000 gives 1,000 + 3,153,600,000,000. A now_ms within one lifetime of the int64
// maximum returns that maximum, and testing before adding keeps the sum from overflowing.
int64_t seeded_token_expiry_ms(int64_t now_ms) {
  if (now_ms < 0) now_ms = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (now_ms > kMax - kSeededTokenLifetimeMs) return kMax;
  return now_ms + kSeededTokenLifetimeMs;
}

Result<void> seed_claude_trust(const SeedContext& ctx) {
  // Both checks come before the file is touched, so these failures never write anything.
  if (!ctx.home) return unexpected(std::string("no home dir"));
  const DaemonSettings settings = load_settings(ctx.settings_dir);
  const std::string& cwd = settings.working_dir;
  if (cwd.empty()) return unexpected(std::string("settings.working_dir is empty"));

  const fs::path path = *ctx.home / kTrustFileName;
  Json root = Json::object();
  // A missing file starts as an empty object and gets created; an existing one must read as UTF-8
  // and parse, or the seed stops.
  if (metadata_ok(path)) {
    auto text = read_utf8(path);
    if (!text) return unexpected("read " + path.string() + ": " + text.error());
    auto doc = parse_json(*text);
    // Never rebuild a file we cannot read: it holds every other setting of
    // the CLI, and the CLI may be writing it right now. The parser's detail
    // is left out: it can quote the file's content.
    if (!doc) return unexpected("read " + path.string() + ": not valid JSON; left unchanged");
    root = std::move(*doc);
  }
  if (!root.is_object()) return unexpected(std::string("claude.json root is not an object"));

  // operator[] on an object inserts a null member for an absent key, so null here means absent and
  // becomes an empty object; any other non-object type stops the seed unwritten.
  Json& projects = root["projects"];
  if (projects.is_null()) projects = Json::object();
  if (!projects.is_object()) {
    return unexpected(std::string("claude.json projects field is not an object"));
  }
  Json& entry = projects[cwd];
  if (entry.is_null()) entry = Json::object();
  if (!entry.is_object()) return unexpected("claude.json projects[" + cwd + "] is not an object");

  bool changed = false;
  Json& trusted = entry["hasTrustDialogAccepted"];
  // Only a boolean true counts; a string "true" or a number is overwritten with true.
  if (!(trusted.is_boolean() && trusted.get<bool>())) {
    trusted = true;
    changed = true;
  }
  Json& servers = entry["enabledMcpjsonServers"];
  if (servers.is_null()) servers = Json::array();
  // A servers member of any other non-array type is left as it is and counts as no change. An
  // existing entry equal to the server name prevents a duplicate push.
  if (servers.is_array()) {
    bool has_bw = false;
    for (const auto& s : servers) {
      if (s.is_string() && s.get_ref<const std::string&>() == kMcpServerName) has_bw = true;
    }
    if (!has_bw) {
      servers.push_back(std::string(kMcpServerName));
      changed = true;
    }
  }
  // With nothing changed the file is not rewritten, so repeated start-ups leave it byte for byte
  // as it was.
  if (!changed) return {};

  if (auto w = replace_through_tmp(path, pretty(root)); !w) return w;
  log::info(log::target::daemon,
            "v1.1.42 trust-seed: claude.json updated for cwd={} "
            "(hasTrustDialogAccepted=true, enabledMcpjsonServers+=\"bw\")",
            cwd);
  return {};
}

Result<void> seed_claude_credentials(const SeedContext& ctx) {
  std::lock_guard lock(g_credentials_mu);
  const DaemonSettings settings = load_settings(ctx.settings_dir);
  // An absent or empty token means success with no action. This is checked before the home folder,
  // so a missing home is an error only when there is a token to write.
  if (!settings.claude_code_oauth_token || settings.claude_code_oauth_token->empty()) return {};
  const std::string& token = *settings.claude_code_oauth_token;
  if (!ctx.home) return unexpected(std::string("no home dir"));

  const fs::path folder = *ctx.home / kCredentialsFolderName;
  const fs::path path = folder / kCredentialsFileName;

  // Current when the file holds the token, and the scopes without which the
  // CLI refuses the file.
  if (auto old = read_credentials(path)) {
    const Json* oauth = json_member(*old, "claudeAiOauth");
    if (oauth != nullptr) {
      const std::string* stored = json_string(*oauth, "accessToken");
      // The scopes member only has to exist; its content is not compared.
      if (stored != nullptr && *stored == token && json_member(*oauth, "scopes") != nullptr) {
        return {};
      }
    }
  }

  if (auto d = files::create_dirs_private(folder); !d) {
    return unexpected("create_dir_all " + folder.string() + ": " + d.error());
  }
  const int64_t expires_at = seeded_token_expiry_ms(ctx.now_ms());

  // Only the members managed here change; everything else the CLI keeps in
  // the file (scopes, its own fields) stays.
  Json root = Json::object();
  // A missing, unparsable or non-object file is replaced by a fresh object.
  if (auto old = read_credentials(path); old && old->is_object()) root = std::move(*old);
  Json oauth = Json::object();
  // A claudeAiOauth member that is not an object is dropped for a new one.
  if (auto it = root.find("claudeAiOauth"); it != root.end() && it->is_object()) oauth = *it;
  oauth["accessToken"] = token;
  oauth["expiresAt"] = expires_at;
  // Defaults fill only absent members, so values already in the file survive, while accessToken
  // and expiresAt are always overwritten.
  if (!oauth.contains("refreshToken")) oauth["refreshToken"] = nullptr;
  if (!oauth.contains("subscriptionType")) oauth["subscriptionType"] = "max";
  if (!oauth.contains("rateLimitTier")) oauth["rateLimitTier"] = "unknown";
  if (!oauth.contains("scopes")) oauth["scopes"] = scopes_json();
  root["claudeAiOauth"] = std::move(oauth);
  if (!root.contains("organizationUuid")) root["organizationUuid"] = nullptr;

  if (auto w = replace_through_tmp(path, pretty(root)); !w) return w;
  log::info(log::target::daemon,
            "v1.1.46 credentials-seed: ~/.claude/.credentials.json updated with daemon's "
            "claudeCodeOauthToken (session length ≈ 100y)");
  return {};
}

Result<void> seed_claude_trust() {
  return seed_claude_trust(seed_context_from_env());
}

Result<void> seed_claude_credentials() {
  return seed_claude_credentials(seed_context_from_env());
}

}  // namespace wm
