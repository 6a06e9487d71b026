#include "daemon/pty/reading/auto_accept.hpp"

#include <algorithm>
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
// The footer of every permission dialog the CLI opens mid-turn.
constexpr std::string_view kDialogFooter = "Esc to cancel · Tab to amend";

// The dialog's numbered options, one a row, the selected one after "❯".
const ScreenPattern& option_row_re() {
  static const ScreenPattern re("(?m)^[^\\S\\n]*(?:❯[^\\S\\n]+)?[0-9]+\\.[^\\S\\n]");
  return re;
}

// The row of the selected option, "" when none is.
std::string_view selected_option(std::string_view region) {
  static const ScreenPattern re("(?m)^[^\\S\\n]*❯[^\\S\\n]+[0-9]+\\.[^\\n]*");
  const auto m = re.find(region);
  return m ? region.substr(m->start, m->end - m->start) : std::string_view();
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

namespace {

// The CLI's words over a dialog that a user's hook asked for.
bool hook_asked(std::string_view region) {
  static const ScreenPattern re("\\bHook [A-Za-z]+:\\S* requires confirmation");
  return re.matches(region);
}

// The number of an option row ("❯ 3. No" → 3); 0 when it has none.
unsigned option_number(std::string_view row) {
  row = utf8::trim_start(row);
  if (row.starts_with("❯")) row = utf8::trim_start(row.substr(std::string_view("❯").size()));
  unsigned n = 0;
  std::size_t i = 0;
  for (; i < row.size() && i < 3 && row[i] >= '0' && row[i] <= '9'; ++i)
    n = n * 10 + static_cast<unsigned>(row[i] - '0');
  return i > 0 && i < row.size() && row[i] == '.' ? n : 0;
}

// The highest option number of the dialog in `region`.
unsigned last_option(std::string_view region) {
  unsigned last = 0;
  for (const auto& m : option_row_re().find_all(region))
    last =
        std::max(last, option_number(region.substr(m.start, region.find('\n', m.start) - m.start)));
  return last;
}

// The region of a dialog below the last block: numbered options of which
// one is marked. One of the CLI's permission dialogs shows its footer too,
// until a field for words is open (the footer then says "Esc to cancel").
std::optional<std::string_view> options_region(std::string_view screen) {
  const std::string_view region = permission_scan_region(screen);
  if (option_row_re().count(region) < 2 || selected_option(region).empty()) return std::nullopt;
  return region;
}

std::optional<std::string_view> permission_dialog_region(std::string_view screen) {
  if (!has_text(screen, kDialogFooter)) return std::nullopt;
  const auto region = options_region(screen);
  if (!region || !has_text(*region, kDialogFooter)) return std::nullopt;
  return region;
}

}  // namespace

bool is_permission_prompt(std::string_view screen) {
  const auto region = yes_dialog_region(screen);
  return region && offers_to_keep(*region) && !hook_asked(*region);
}

bool is_dialog_to_refuse(std::string_view screen) {
  const auto region = permission_dialog_region(screen);
  return region && option_number(selected_option(*region)) == 1 && !is_permission_prompt(screen);
}

Task<Result<void>> refuse_dialog(pty::SessionIo& io, pty::TurnClock& clock, std::string screen,
                                 DialogRefusalLimits limits) {
  const auto fail = [](std::string_view what) {
    return unexpected("daemon_dialog_open: the CLI's permission dialog " + std::string(what) +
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
  // The selected option's row, "" without the dialog.
  const auto selected = [](std::string_view screen) {
    const auto region = options_region(screen);
    return region ? std::string(selected_option(*region)) : std::string();
  };

  const auto region = permission_dialog_region(screen);
  if (!region) co_return fail("shows no dialog to refuse");
  // The last option refuses; Down moves the mark one option on, and past
  // the last would bring it round to "1. Yes".
  const unsigned last = last_option(*region);
  for (unsigned at = option_number(selected_option(*region)); at < last; ++at) {
    Done moved = [&selected, at](std::string_view s) {
      return option_number(selected(s)) == at + 1;
    };
    auto down_typed = step("\x1b[B", moved);
    auto down = co_await std::move(down_typed);
    if (!down) co_return unexpected(std::move(down.error()));
    if (!*down) co_return fail("did not select its last option");
    screen = std::move(**down);
  }
  if (last < 2 || option_number(selected(screen)) != last) {
    co_return fail("did not select its last option");
  }
  const std::string before = selected(screen);
  Done field_open = [&](std::string_view s) {
    const std::string row = selected(s);
    return option_number(row) == last && row != before;
  };
  auto field_typed = step("\t", field_open);
  auto field = co_await std::move(field_typed);
  if (!field) co_return unexpected(std::move(field.error()));
  if (!*field) co_return fail("opened no field for words");
  // The field as it shows while empty.
  const std::string empty_field = selected(**field);

  const std::string_view tail = kNoConsentWords.substr(kNoConsentWords.size() - 16);
  Done words_shown = [&](std::string_view s) { return has_text(selected(s), tail); };
  // Closed, or another dialog in its place; or the field empty again while
  // the dialog stays: the CLI took the Enter before the words it had just
  // drawn.
  Done left_words = [&](std::string_view s) { return !words_shown(s); };
  const std::string paste =
      std::string(pty::kPasteStart) + std::string(kNoConsentWords) + std::string(pty::kPasteEnd);
  for (unsigned attempt = 0; attempt < limits.attempts; ++attempt) {
    auto words_typed = step(paste, words_shown);
    auto words = co_await std::move(words_typed);
    if (!words) co_return unexpected(std::move(words.error()));
    if (!*words) co_return fail("did not show the refusal's words");
    co_await clock.sleep(limits.after_words);
    auto entered_typed = step("\r", left_words);
    auto entered = co_await std::move(entered_typed);
    if (!entered) co_return unexpected(std::move(entered.error()));
    if (!*entered) break;
    if (selected(**entered) != empty_field) co_return Result<void>{};
    // Typed again only once the dialog is seen staying: were it closing,
    // the words would go into the CLI's own input box.
    Done closed = [&](std::string_view s) { return selected(s) != empty_field; };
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
