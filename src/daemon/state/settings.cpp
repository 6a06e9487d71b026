/*
 * Finds, reads, checks, writes and converts the daemon's settings file. Loading runs
 * load_settings, read_settings_file, parse_settings and apply_member, which applies each known key
 * to a copy of the defaults and fails the whole parse on the first bad value; load_settings then
 * logs and falls back to the defaults. Writing serializes every member in a fixed order and
 * replaces the file through a temporary file under a process-wide mutex, after renaming aside a
 * regular file the loader would reject. The folder comes from BW_SETTINGS_DIR, else the home
 * folder, else a relative path.
 */
#include "daemon/state/settings.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace wm {

namespace {

// JSON-escapes the text and wraps it in quotes, so serialize_settings can splice it into its
// hand-built output.
std::string quote(std::string_view s) {
  return dump_json(Json(std::string(s)));
}

Result<void> fail(std::string text) {
  return unexpected(std::move(text));
}

// Takes a non-negative integer whether the JSON value holds it as unsigned or as signed; floats,
// negatives, strings and values above `max` fail. For example 70000 for port, with max 65535,
// gives "expected an integer from 0 to 65535".
Result<uint64_t> read_unsigned(const Json& v, std::string_view key, uint64_t max) {
  std::optional<uint64_t> n;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(v.get<int64_t>());
  }
  if (!n || *n > max) {
    return unexpected("invalid value for `" + std::string(key) +
                      "`: expected an integer from 0 to " + std::to_string(max));
  }
  return *n;
}

Result<bool> read_bool(const Json& v, std::string_view key) {
  if (!v.is_boolean())
    return unexpected("invalid type for `" + std::string(key) + "`: expected a boolean");
  return v.get<bool>();
}

Result<std::string> read_string(const Json& v, std::string_view key) {
  if (!v.is_string())
    return unexpected("invalid type for `" + std::string(key) + "`: expected a string");
  return v.get<std::string>();
}

// The caps for set_u: the port is 16-bit, counts and poll intervals 32-bit, the response timeout
// takes the full 64-bit range.
constexpr uint64_t kU16 = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

// A two-member record of 32-bit counts: both members required, others skipped.
Result<std::pair<uint32_t, uint32_t>> read_pair(const Json& v, std::string_view key,
                                                std::string_view first, std::string_view second) {
  // Null is handled by the caller before this call, hence "or null" in the error text.
  if (!v.is_object()) {
    return unexpected("invalid type for `" + std::string(key) + "`: expected an object or null");
  }
  std::optional<uint32_t> a, b;
  // Walks every member instead of looking up two, so unknown members are skipped; each of the two
  // named members must be an integer from 0 to 4294967295.
  for (const auto& [k, m] : v.items()) {
    if (k == first || k == second) {
      auto n = read_unsigned(m, k, kU32);
      if (!n) return unexpected(n.error());
      (k == first ? a : b) = static_cast<uint32_t>(*n);
    }
  }
  // For example {"min":5} fails with "missing field `max`".
  if (!a) return unexpected("missing field `" + std::string(first) + "`");
  if (!b) return unexpected("missing field `" + std::string(second) + "`");
  return std::pair{*a, *b};
}

// Applies one key to `s`, with the typed helpers naming the key in their errors. Keys are compared
// exactly, case included, and an unknown key returns success so the file still loads.
Result<void> apply_member(DaemonSettings& s, const std::string& key, const Json& v) {
  auto set_u = [&](auto& field, uint64_t max) -> Result<void> {
    auto n = read_unsigned(v, key, max);
    if (!n) return fail(n.error());
    // The cast goes to the field's own type, and read_unsigned has already held the value to that
    // type's range, so nothing is cut.
    field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
    return {};
  };
  auto set_b = [&](bool& field) -> Result<void> {
    auto b = read_bool(v, key);
    if (!b) return fail(b.error());
    field = *b;
    return {};
  };
  auto set_s = [&](std::string& field) -> Result<void> {
    auto t = read_string(v, key);
    if (!t) return fail(t.error());
    field = std::move(*t);
    return {};
  };

  if (key == "port") return set_u(s.port, kU16);
  if (key == "responseTimeoutMs") return set_u(s.response_timeout_ms, kU64);
  if (key == "workingDir") return set_s(s.working_dir);
  if (key == "autoRecoveryEnabled") return set_b(s.auto_recovery_enabled);
  if (key == "humanPaceJitter") {
    // Null clears the jitter and an object sets both members; the rate limit below follows the
    // same rule.
    if (v.is_null()) {
      s.human_pace_jitter.reset();
      return {};
    }
    auto p = read_pair(v, key, "min", "max");
    if (!p) return fail(p.error());
    s.human_pace_jitter = HumanPaceJitter{p->first, p->second};
    return {};
  }
  if (key == "perAccountRateLimit") {
    if (v.is_null()) {
      s.per_account_rate_limit.reset();
      return {};
    }
    auto p = read_pair(v, key, "rps", "concurrency");
    if (!p) return fail(p.error());
    s.per_account_rate_limit = RateLimit{p->first, p->second};
    return {};
  }
  if (key == "telemetryEnabled") return set_b(s.telemetry_enabled);
  if (key == "maxSessions") return set_u(s.max_sessions, kU32);
  if (key == "anthropicApiKey") return set_s(s.anthropic_api_key);
  if (key == "openaiApiKey") return set_s(s.openai_api_key);
  if (key == "ollamaBaseUrl") return set_s(s.ollama_base_url);
  if (key == "debugLogging") return set_b(s.debug_logging);
  if (key == "streamPollIntervalMs") return set_u(s.stream_poll_interval_ms, kU32);
  if (key == "cascadeEnabled") return set_b(s.cascade_enabled);
  if (key == "builtinToolsEnabled") return set_b(s.builtin_tools_enabled);
  if (key == "autoStartOnLogin") return set_b(s.auto_start_on_login);
  if (key == "updateNotificationsEnabled") return set_b(s.update_notifications_enabled);
  // Unlike the other string keys, which reject null, the token takes null to clear it.
  if (key == "claudeCodeOauthToken") {
    if (v.is_null()) {
      s.claude_code_oauth_token.reset();
      return {};
    }
    auto t = read_string(v, key);
    if (!t) return fail(t.error());
    s.claude_code_oauth_token = std::move(*t);
    return {};
  }
  return {};  // not a settings key: skipped
}

// Why the file at `path` (known to exist) cannot be used, or the record.
Result<DaemonSettings> read_settings_file(const fs::path& path, const DaemonSettings& defaults) {
  // Shared by loading and by write_settings' check, so a file counts as unusable for the same
  // reasons in both: unreadable, not UTF-8, or rejected by parse_settings.
  auto text = files::read_file(path);
  if (!text) return unexpected("read failed: " + text.error());
  if (!utf8::is_valid(*text)) return unexpected(std::string("not valid UTF-8"));
  return parse_settings(*text, defaults);
}

// The JSON reader quotes the text it stopped in ("; last read: '...'"), which
// in this file can be part of a key or token: keep only what went wrong and
// where.
std::string without_quoted_input(const std::string& reason) {
  constexpr std::string_view kQuoted = "; last read: ";
  auto cut = reason.find(kQuoted);
  if (cut == std::string::npos) return reason;
  std::string out = reason.substr(0, cut);
  constexpr std::string_view kAt = " at line ";
  auto at = reason.rfind(kAt);
  if (at != std::string::npos && at > cut) out += reason.substr(at);
  return out;
}

// A function-local static, so write_settings calls are serialized within this process only.
std::mutex& settings_write_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// A non-empty HOME wins; otherwise the passwd entry of the real user id is looked up, and nullopt
// is returned when it has no usable home folder.
std::optional<fs::path> resolve_home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);

  // sysconf returns -1 when it gives no size, and the buffer then starts at 512 bytes.
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 512;
  std::vector<char> buf(size);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // EINTR retries with the same buffer; ERANGE doubles it while below 1 MiB, 512 reaching 1048576
  // after eleven doublings. Any other result ends the loop, and a null `found` then gives nullopt.
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path settings_dir_from(const char* bw_settings_dir, const std::optional<fs::path>& home) {
  if (bw_settings_dir != nullptr && utf8::is_valid(bw_settings_dir))
    return fs::path(bw_settings_dir);
  if (home) return *home / ".brackwater";
  return fs::path(".brackwater");
}

// Reads the environment and the passwd entry on each call.
fs::path settings_dir() {
  return settings_dir_from(std::getenv("BW_SETTINGS_DIR"), resolve_home_folder());
}

// Differs from a plain DaemonSettings only in working_dir: the home folder converted lossily to
// UTF-8, or "." when none is known.
DaemonSettings default_settings_for_home(const std::optional<fs::path>& home) {
  DaemonSettings s;
  s.working_dir = home ? utf8::lossy(home->native()) : std::string(".");
  return s;
}

DaemonSettings default_settings() {
  return default_settings_for_home(resolve_home_folder());
}

// Duplicate keys are rejected, so a file with "port" twice fails instead of one value quietly
// winning. Keys left out keep their values from `defaults`, and the first bad member fails the
// whole parse with no partly applied result.
Result<DaemonSettings> parse_settings(std::string_view text, const DaemonSettings& defaults) {
  JsonParseOptions opts;
  opts.reject_duplicate_keys = true;
  auto doc = parse_json(text, opts);
  if (!doc) return unexpected(doc.error());
  if (!doc->is_object()) return unexpected(std::string("expected a JSON object"));
  DaemonSettings s = defaults;
  for (const auto& [key, value] : doc->items()) {
    if (auto r = apply_member(s, key, value); !r) return unexpected(r.error());
  }
  return s;
}

DaemonSettings load_settings(const fs::path& dir, const DaemonSettings& defaults) {
  fs::path path = dir / kSettingsFileName;
  struct stat st {};
  // Any stat failure, not only a missing file, returns the defaults without a log line; only a
  // file that exists but can't be used is logged.
  if (::stat(path.c_str(), &st) != 0) return defaults;
  auto s = read_settings_file(path, defaults);
  if (!s) {
    log::warn(log::target::state, "settings file {} cannot be used, running on defaults: {}",
              path.string(), without_quoted_input(s.error()));
    return defaults;
  }
  return *s;
}

DaemonSettings load_settings(const fs::path& dir) {
  return load_settings(dir, default_settings());
}

// Hand-built JSON with two-space indent and every member in a fixed order, defaults included, so a
// written file always lists all keys. Absent optional members become null, which apply_member
// takes as clearing them.
std::string serialize_settings(const DaemonSettings& s) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto n = [](uint64_t v) { return std::to_string(v); };
  std::string jitter = "null";
  if (s.human_pace_jitter) {
    jitter = "{\n    \"min\": " + n(s.human_pace_jitter->min) +
             ",\n    \"max\": " + n(s.human_pace_jitter->max) + "\n  }";
  }
  std::string rate = "null";
  if (s.per_account_rate_limit) {
    rate = "{\n    \"rps\": " + n(s.per_account_rate_limit->rps) +
           ",\n    \"concurrency\": " + n(s.per_account_rate_limit->concurrency) + "\n  }";
  }
  const std::pair<std::string_view, std::string> members[] = {
      {"port", n(s.port)},
      {"responseTimeoutMs", n(s.response_timeout_ms)},
      {"workingDir", quote(s.working_dir)},
      {"autoRecoveryEnabled", b(s.auto_recovery_enabled)},
      {"humanPaceJitter", jitter},
      {"perAccountRateLimit", rate},
      {"telemetryEnabled", b(s.telemetry_enabled)},
      {"maxSessions", n(s.max_sessions)},
      {"anthropicApiKey", quote(s.anthropic_api_key)},
      {"openaiApiKey", quote(s.openai_api_key)},
      {"ollamaBaseUrl", quote(s.ollama_base_url)},
      {"debugLogging", b(s.debug_logging)},
      {"streamPollIntervalMs", n(s.stream_poll_interval_ms)},
      {"cascadeEnabled", b(s.cascade_enabled)},
      {"builtinToolsEnabled", b(s.builtin_tools_enabled)},
      {"autoStartOnLogin", b(s.auto_start_on_login)},
      {"updateNotificationsEnabled", b(s.update_notifications_enabled)},
      {"claudeCodeOauthToken",
       s.claude_code_oauth_token ? quote(*s.claude_code_oauth_token) : std::string("null")},
  };
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"";
    out += key;
    out += "\": ";
    out += value;
  }
  out += "\n}";
  return out;
}

// In order: take the write mutex, create the folder, move an unusable file aside, then replace the
// file through the temporary file.
Result<void> write_settings(const fs::path& dir, const DaemonSettings& s) {
  std::lock_guard lock(settings_write_mutex());
  if (auto r = files::create_dirs_private(dir); !r) {
    return unexpected("create " + dir.string() + ": " + r.error());
  }
  fs::path path = dir / kSettingsFileName;
  // A file the loader rejects still holds the user's keys and token: keep it
  // aside instead of writing over it.
  struct stat st {};
  // lstat does not follow links, so only a regular file is checked and moved; a symlink at the
  // path is left to replace_private. The check parses against plain defaults because only validity
  // matters here.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      !read_settings_file(path, DaemonSettings{})) {
    fs::path bad = dir / kSettingsBadFileName;
    // A failed rename aborts the write, so the unusable file is never written over; a successful
    // one replaces any copy kept earlier. The chmod result is not checked.
    if (::rename(path.c_str(), bad.c_str()) != 0) {
      return unexpected("keep " + path.string() + " as " + bad.string() + ": " +
                        files::errno_text(errno));
    }
    ::chmod(bad.c_str(), 0600);
    log::warn(log::target::state, "kept unusable settings file as {}", bad.string());
  }
  fs::path tmp = dir / (std::string(kSettingsFileName) + ".tmp");
  if (auto r = files::replace_private(path, serialize_settings(s), tmp); !r) {
    return unexpected("write " + path.string() + ": " + r.error());
  }
  return {};
}

// The same keys and null rules as serialize_settings, built as a Json object instead of
// hand-written text.
Json settings_to_json(const DaemonSettings& s) {
  Json o = Json::object();
  o["port"] = s.port;
  o["responseTimeoutMs"] = s.response_timeout_ms;
  o["workingDir"] = s.working_dir;
  o["autoRecoveryEnabled"] = s.auto_recovery_enabled;
  o["humanPaceJitter"] = s.human_pace_jitter ? Json{{"min", s.human_pace_jitter->min},
                                                    {"max", s.human_pace_jitter->max}}
                                             : Json(nullptr);
  o["perAccountRateLimit"] = s.per_account_rate_limit
                                 ? Json{{"rps", s.per_account_rate_limit->rps},
                                        {"concurrency", s.per_account_rate_limit->concurrency}}
                                 : Json(nullptr);
  o["telemetryEnabled"] = s.telemetry_enabled;
  o["maxSessions"] = s.max_sessions;
  o["anthropicApiKey"] = s.anthropic_api_key;
  o["openaiApiKey"] = s.openai_api_key;
  o["ollamaBaseUrl"] = s.ollama_base_url;
  o["debugLogging"] = s.debug_logging;
  o["streamPollIntervalMs"] = s.stream_poll_interval_ms;
  o["cascadeEnabled"] = s.cascade_enabled;
  o["builtinToolsEnabled"] = s.builtin_tools_enabled;
  o["autoStartOnLogin"] = s.auto_start_on_login;
  o["updateNotificationsEnabled"] = s.update_notifications_enabled;
  o["claudeCodeOauthToken"] =
      s.claude_code_oauth_token ? Json(*s.claude_code_oauth_token) : Json(nullptr);
  return o;
}

}  // namespace wm
