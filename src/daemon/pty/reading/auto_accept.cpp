#include "daemon/pty/reading/auto_accept.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"

namespace wm {

namespace {

const ScreenPattern& option_one_yes_re() {
  static const ScreenPattern re("❯\\s+1\\.\\s+Yes");
  return re;
}

// The marked form, and the unmarked second option of the CLI's own dialog.
const ScreenPattern& option_two_yes_and_re() {
  static const ScreenPattern re("❯\\s+2\\.\\s+Yes,\\s+and|(?m)^[^\\S\\n]*2\\.\\s+Yes,\\s+and");
  return re;
}

// An answer block's first row (what `block_marker_re` finds at a row start,
// the row's end counting as white space), or an echoed prompt.
bool starts_block(std::string_view line) {
  for (std::string_view bullet : kBlockBullets) {
    if (!line.starts_with(bullet)) continue;
    std::string_view after = line.substr(bullet.size());
    return after.empty() || utf8::trim_start(after).size() < after.size();
  }
  return is_prompt_echo_row(line);
}

bool has_text(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

}  // namespace

std::string_view permission_scan_region(std::string_view screen) {
  const auto rows = split_lines(screen);  // views into `screen`
  std::size_t last = rows.size();
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (starts_block(rows[i])) {
      last = i;
      break;
    }
  }
  if (last == rows.size()) return screen;
  // The block goes on over blank and indented rows; a ruler or a row that
  // starts further left ends it.
  std::size_t i = last + 1;
  for (; i < rows.size(); ++i) {
    std::string_view t = utf8::trim(rows[i]);
    if (t.empty()) continue;
    if (!rows[i].starts_with("  ") || t.starts_with("─")) break;
  }
  if (i == rows.size()) return {};
  return screen.substr(static_cast<std::size_t>(rows[i].data() - screen.data()));
}

bool is_permission_prompt(std::string_view screen) {
  if (!has_text(screen, "Do you want to proceed?")) return false;
  std::string_view region = permission_scan_region(screen);
  if (!has_text(region, "Do you want to proceed?")) return false;
  if (!option_one_yes_re().matches(region)) return false;
  for (std::string_view phrase :
       {"don't ask again", "during this session", "Tool use", "allow editing", "allow writing",
        "allow running", "allow fetching"})
    if (has_text(region, phrase)) return true;
  return option_two_yes_and_re().matches(region);
}

Task<Result<void>> answer_permission_prompt(pty::SessionIo& io, pty::TurnClock& clock,
                                            PermissionAnswerPauses pauses) {
  Result<void> chose = co_await io.write(kPermissionChoiceKey);
  if (!chose) co_return chose;
  co_await clock.sleep(pauses.after_choice);
  Result<void> confirmed = co_await io.write(kPermissionConfirmKey);
  if (!confirmed) co_return confirmed;
  co_await clock.sleep(pauses.after_confirm);
  co_return Result<void>{};
}

Task<Result<bool>> answer_if_permission_prompt(pty::SessionIo& io, pty::TurnClock& clock,
                                               std::string screen, PermissionAnswerPauses pauses) {
  if (!is_permission_prompt(screen)) co_return false;
  Result<void> answered = co_await answer_permission_prompt(io, clock, pauses);
  if (!answered) co_return unexpected(std::move(answered.error()));
  co_return true;
}

}  // namespace wm
