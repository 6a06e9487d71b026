#pragma once
// A user's own CLI hooks (~/.claude/settings.json, key "hooks"), for the
// tests and benches that run the real CLI with them: hook scripts in a HOME,
// the settings' entries for them, and words that read like the CLI's own
// lines and the model's.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace wm::test {

// What a hook says: its first line, a blank line, lines that read like the
// CLI's own and the model's, a line longer than the screen, a last line.
inline std::string hook_words(const std::string& first) {
  std::string longest;
  for (int i = 0; i < 40; ++i) longest += "long words ";
  return first + "\n\n● A bullet of the hook's\n    an indented line\n⎿  a mark of the hook's\n" +
         longest + "\nThe hook's last line";
}

// `first`, then a pasted log far taller than the CLI's screen (as the
// recorded sessions of such prompts have it).
inline std::string tall_prompt(const std::string& first) {
  std::string out = first + "\n\nThe log:";
  for (int i = 1; i <= 60; ++i)
    out += "\n2026-12-16 10:" + std::to_string(10 + i % 50) + " worker " + std::to_string(i) +
           " finished its step";
  return out;
}

// A hook's shell words: `out` on standard output, `err` on standard error,
// then exit `code`. No line end after it, so a `case` branch may follow.
inline std::string hook_says(const std::string& err, int code, const std::string& out = "") {
  std::string body;
  if (!out.empty()) body += "cat <<'WM_OUT'\n" + out + "\nWM_OUT\n";
  if (!err.empty()) body += "cat >&2 <<'WM_ERR'\n" + err + "\nWM_ERR\n";
  return body + "exit " + std::to_string(code);
}

// A `PreToolUse` hook's answer that asks a person's consent, for `reason`.
inline std::string asks_consent(const std::string& reason) {
  return dump_json(Json{{"hookSpecificOutput",
                         {{"hookEventName", "PreToolUse"},
                          {"permissionDecision", "ask"},
                          {"permissionDecisionReason", reason}}}});
}

// `body` only when the hook's input holds `needle`; exit 0 otherwise.
inline std::string only_when(const std::string& needle, const std::string& body) {
  return "case \"$input\" in *'" + needle + "'*) ;; *) exit 0;; esac\n" + body;
}

// `body` for a Stop hook only when no Stop hook sent the model on in this
// turn (the CLI says so in the hook's input): once a turn.
inline std::string once_a_turn(const std::string& body) {
  return "case \"$input\" in *'\"stop_hook_active\":true'*) exit 0;; esac\n" + body;
}

// The hook command `name`.sh in `dir`: reads its input into $input, then
// runs `body` (sh). Its path.
inline std::string write_hook(const std::filesystem::path& dir, const std::string& name,
                              const std::string& body) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / (name + ".sh");
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\ninput=$(cat)\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

inline Json hook_command(const std::string& path, std::optional<int> timeout = std::nullopt) {
  Json h = {{"type", "command"}, {"command", path}};
  if (timeout) h["timeout"] = *timeout;
  return h;
}

// One matcher group of hooks.
inline Json hook_group(std::vector<Json> hooks, const std::string& matcher = "") {
  Json g = {{"hooks", Json(std::move(hooks))}};
  if (!matcher.empty()) g["matcher"] = matcher;
  return g;
}

// An event's entry holding one hook command.
inline Json hooks_of(const std::string& path, const std::string& matcher = "") {
  return Json::array({hook_group({hook_command(path)}, matcher)});
}

}  // namespace wm::test
