#include "daemon/pty/reading/auto_accept.hpp"

#include <functional>
#include <optional>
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

constexpr std::string_view kProceed = "Do you want to proceed?";

// The dialog's numbered options, one a row, the selected one after "❯".
const ScreenPattern& option_row_re() {
  static const ScreenPattern re("(?m)^[^\\S\\n]*(?:❯[^\\S\\n]+)?[0-9]+\\.[^\\S\\n]");
  return re;
}

const ScreenPattern& option_two_no_re() {
  static const ScreenPattern re("(?m)^[^\\S\\n]*(?:❯[^\\S\\n]+)?2\\.[^\\S\\n]+No\\b");
  return re;
}

// The row of the selected option, "" when none is.
std::string_view selected_option(std::string_view region) {
  static const ScreenPattern re("(?m)^[^\\S\\n]*❯[^\\S\\n]+[0-9]+\\.[^\\n]*");
  const auto m = re.find(region);
  return m ? region.substr(m->start, m->end - m->start) : std::string_view();
}

bool second_selected(std::string_view row) {
  row = utf8::trim_start(row);
  if (!row.starts_with("❯")) return false;
  return utf8::trim_start(row.substr(std::string_view("❯").size())).starts_with("2.");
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

namespace {

// The region of a dialog asking "Do you want to proceed?" with the mark on
// "1. Yes"; nullopt when the screen shows none.
std::optional<std::string_view> yes_dialog_region(std::string_view screen) {
  if (!has_text(screen, kProceed)) return std::nullopt;
  const std::string_view region = permission_scan_region(screen);
  if (!has_text(region, kProceed) || !option_one_yes_re().matches(region)) return std::nullopt;
  return region;
}

// The CLI's own dialog: it offers to keep the answer for later.
bool offers_to_keep(std::string_view region) {
  for (std::string_view phrase :
       {"don't ask again", "during this session", "Tool use", "allow editing", "allow writing",
        "allow running", "allow fetching"})
    if (has_text(region, phrase)) return true;
  return option_two_yes_and_re().matches(region);
}

}  // namespace

bool is_permission_prompt(std::string_view screen) {
  const auto region = yes_dialog_region(screen);
  return region && offers_to_keep(*region);
}

bool is_consent_prompt(std::string_view screen) {
  const auto region = yes_dialog_region(screen);
  return region && !offers_to_keep(*region) && option_row_re().count(*region) == 2 &&
         option_two_no_re().matches(*region);
}

Task<Result<void>> refuse_consent_prompt(pty::SessionIo& io, pty::TurnClock& clock,
                                         ConsentRefusalLimits limits) {
  const auto fail = [](std::string_view what) {
    return unexpected("daemon_dialog_open: the CLI's consent dialog " + std::string(what) +
                      ", so it was left as it was");
  };
  using Done = std::function<bool(std::string_view)>;
  // Types `keys`, then waits until the screen shows `done`: that screen.
  const auto step = [&io, &clock, limits](std::string keys,
                                          Done done) -> Task<Result<std::optional<std::string>>> {
    Result<void> typed = co_await io.write(keys);
    if (!typed) co_return unexpected(std::move(typed.error()));
    auto waiting = pty::wait_for_screen(io, clock, limits.step, limits.tick, std::move(done));
    std::optional<std::string> seen = co_await std::move(waiting);
    co_return seen;
  };
  const auto selected = [](std::string_view screen) {
    return std::string(selected_option(permission_scan_region(screen)));
  };

  // "No" selected: Tab then adds words to it.
  Done no_selected = [&](std::string_view screen) { return second_selected(selected(screen)); };
  auto down_typed = step("\x1b[B", no_selected);
  auto down = co_await std::move(down_typed);
  if (!down) co_return unexpected(std::move(down.error()));
  if (!*down) co_return fail("did not select its second option");
  const std::string before = selected(**down);
  Done field_open = [&](std::string_view screen) {
    const std::string row = selected(screen);
    return second_selected(row) && row != before;
  };
  auto field_typed = step("\t", field_open);
  auto field = co_await std::move(field_typed);
  if (!field) co_return unexpected(std::move(field.error()));
  if (!*field) co_return fail("opened no field for words");

  const std::string_view tail = kConsentRefusal.substr(kConsentRefusal.size() - 16);
  Done words_shown = [&](std::string_view screen) { return has_text(selected(screen), tail); };
  Done closed = [](std::string_view screen) {
    return !has_text(permission_scan_region(screen), kProceed);
  };
  // The field empty again while the dialog stays: the CLI took the Enter
  // before the words it had just drawn.
  Done closed_or_emptied = [&](std::string_view screen) {
    return closed(screen) || !words_shown(screen);
  };
  const std::string paste =
      std::string(pty::kPasteStart) + std::string(kConsentRefusal) + std::string(pty::kPasteEnd);
  for (unsigned attempt = 0; attempt < limits.attempts; ++attempt) {
    auto words_typed = step(paste, words_shown);
    auto words = co_await std::move(words_typed);
    if (!words) co_return unexpected(std::move(words.error()));
    if (!*words) co_return fail("did not show the refusal's words");
    auto entered_typed = step("\r", closed_or_emptied);
    auto entered = co_await std::move(entered_typed);
    if (!entered) co_return unexpected(std::move(entered.error()));
    if (!*entered) break;
    if (closed(**entered)) co_return Result<void>{};
    // Typed again only once the dialog is seen staying: were it closing,
    // the words would go into the CLI's own input box.
    auto closing = pty::wait_for_screen(io, clock, limits.step, limits.tick, closed);
    auto gone = co_await std::move(closing);
    if (gone) co_return Result<void>{};
  }
  co_return fail("did not close");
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
