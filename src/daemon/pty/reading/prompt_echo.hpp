#pragma once
// The CLI's echo of a submitted prompt in its conversation: a row "❯ text",
// then the prompt's further lines indented by two spaces (blank rows for its
// blank lines), wrapped at the row's end like any text; the middle of a long
// prompt folded into one row "──── (~9 KB hidden) ────…". An echo is
// compared with the prompt by a key: its letters and digits in order, which
// the CLI keeps whatever it does to white space, tabs, invisible characters,
// emoji sequences, backslashes and quotes, and however it wraps the rows.
// Pure text processing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm {

// The letters and digits of the text, in order.
std::string echo_key(std::string_view text);

// One echo on the screen: byte offsets of its first row and of the end of
// its last row that is not blank; the key of its rows before the fold (all
// of them when none) and after it.
struct PromptEcho {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string head;
  std::string tail;
  bool folded = false;
};

// The echoes in `area` (the screen above the input box), top to bottom.
std::vector<PromptEcho> prompt_echoes(std::string_view area);

// The echo shows the prompt of key `prompt_key`: the same key, or, folded,
// its start and its end.
bool echo_shows(const PromptEcho& echo, std::string_view prompt_key);

// The rows at the top of `area` that continue an echo whose first row has
// left the screen, when their key ends the prompt's (after a fold row among
// them, the rows after it): where those rows end. None when the top rows are
// not indented, or not the end of that prompt.
std::optional<std::size_t> echo_tail_at_top(std::string_view area, std::string_view prompt_key);

}  // namespace wm
