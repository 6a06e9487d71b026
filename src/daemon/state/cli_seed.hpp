#pragma once
// Seeds the claude CLI's own files from the daemon's settings, so that a CLI
// the daemon starts asks nothing and is logged in with the daemon's token:
// the trust entry of the working folder in ~/.claude.json, and the OAuth
// token in ~/.claude/.credentials.json. Both act on settings.json as it is
// on disk, not on the in-memory copy.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace wm {

namespace fs = std::filesystem;

// The scopes the CLI requires in claudeAiOauth before it accepts the file.
inline constexpr std::array<std::string_view, 3> kClaudeOauthScopes = {
    "user:inference", "user:profile", "user:sessions:claude_code"};

// How long a seeded token is declared valid: 36,500 days.
inline constexpr int64_t kSeededTokenLifetimeMs = 3'153'600'000'000;

struct SeedContext {
  std::optional<fs::path> home;     // none: both seeds fail with "no home dir"
  fs::path settings_dir;            // where settings.json is read from
  std::function<int64_t()> now_ms;  // wall clock, ms since the epoch (may be negative)
};

// The home folder and settings folder of this process, and the system clock.
SeedContext seed_context_from_env();

// now + 36,500 days, saturating; a clock before the epoch counts as 0.
int64_t seeded_token_expiry_ms(int64_t now_ms);

// The name the CLI knows the daemon's MCP server by: its tools are
// "mcp__bw__<name>", and it draws a call to them as "Calling bw…".
inline constexpr std::string_view kMcpServerName = "bw";

// Marks settings.workingDir as a trusted project of the CLI with the "bw" MCP
// server enabled. Writes nothing when both are already there; never
// overwrites a file that does not parse. Error texts name the failed step.
Result<void> seed_claude_trust(const SeedContext& ctx);
Result<void> seed_claude_trust();

// Writes settings.claudeCodeOauthToken into the CLI's credentials file,
// keeping every other member of an existing file. Nothing happens without a
// token, or when the file already holds it (with its scopes). Runs of the
// start-up and the settings route are serialised.
Result<void> seed_claude_credentials(const SeedContext& ctx);
Result<void> seed_claude_credentials();

}  // namespace wm
