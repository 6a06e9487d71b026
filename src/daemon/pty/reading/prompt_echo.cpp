#include "daemon/pty/reading/prompt_echo.hpp"

#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"

namespace wm {

namespace {

constexpr std::string_view kEchoMark = "❯";

// A row that opens an echo: "❯ text", or "❯" alone when the prompt's first
// line is blank, at the left edge (the model's rows stand in its blocks).
bool opens_echo(std::string_view row) {
  return is_prompt_echo_row(row) || (row.starts_with(kEchoMark) && utf8::trim(row) == kEchoMark);
}

// A row that goes on with the echo above it: indented by two spaces,
// whatever it says (a prompt may quote "⎿", "●", "❯", a ruler). The CLI's
// own lines under an echo start in its grey, which the screen marks
// (kCliRow); a notice right above the input box stands outside the
// conversation.
bool continues_echo(std::string_view row) {
  return row.starts_with("  ");
}

bool is_fold_row(std::string_view row) {
  const std::string_view t = utf8::trim(row);
  return t.starts_with("─") && t.find(" hidden) ") != std::string_view::npos;
}

std::size_t offset_in(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

}  // namespace

std::string echo_key(std::string_view text) {
  static const ScreenPattern word("[\\p{L}\\p{N}]+");
  std::string key;
  for (const PatternSpan& m : word.find_all(text)) key.append(text.substr(m.start, m.size()));
  return key;
}

std::vector<PromptEcho> prompt_echoes(std::string_view area) {
  const auto rows = split_lines(area);
  std::vector<PromptEcho> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!opens_echo(rows[i])) continue;
    PromptEcho echo;
    echo.start = offset_in(area, rows[i]);
    echo.end = echo.start + rows[i].size();
    std::string* key = &echo.head;
    key->append(echo_key(rows[i]));
    std::size_t j = i + 1;
    for (; j < rows.size(); ++j) {
      if (utf8::trim(rows[j]).empty()) continue;
      if (!continues_echo(rows[j])) break;
      if (is_fold_row(rows[j])) {
        echo.folded = true;
        key = &echo.tail;
      } else {
        key->append(echo_key(rows[j]));
      }
      echo.end = offset_in(area, rows[j]) + rows[j].size();
    }
    out.push_back(std::move(echo));
    i = j - 1;
  }
  return out;
}

bool echo_shows(const PromptEcho& echo, std::string_view prompt_key) {
  if (!echo.folded) return echo.head == prompt_key;
  return echo.head.size() + echo.tail.size() <= prompt_key.size() &&
         prompt_key.starts_with(echo.head) && prompt_key.ends_with(echo.tail);
}

std::optional<std::size_t> echo_tail_at_top(std::string_view area, std::string_view prompt_key) {
  const auto rows = split_lines(area);
  std::string key;
  std::optional<std::size_t> end;
  for (std::string_view row : rows) {
    if (utf8::trim(row).empty()) continue;
    if (!continues_echo(row)) break;
    if (is_fold_row(row)) {
      key.clear();
    } else {
      key.append(echo_key(row));
    }
    end = offset_in(area, row) + row.size();
  }
  if (!end || key.empty() || !prompt_key.ends_with(key)) return std::nullopt;
  return end;
}

}  // namespace wm
