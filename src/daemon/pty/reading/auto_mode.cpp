#include "daemon/pty/reading/auto_mode.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "daemon/pty/reading/auto_accept.hpp"
#include "daemon/pty/reading/screen_read.hpp"

namespace wm {

namespace {

constexpr std::string_view kMark = "❯";
constexpr std::string_view kEnter = "\r";
constexpr std::string_view kTab = "\t";

// A row's text without the screen's own marks (a CLI row's first column, a
// colour going on at its end).
std::string_view without_marks(std::string_view row) {
  if (is_cli_row(row)) row.remove_prefix(1);
  if (row.ends_with(kColourGoesOn)) row.remove_suffix(1);
  return row;
}

// The rows under the lowest ruler from the left edge: a dialog's, when no
// input box stands below it (the box's own rulers are the lowest otherwise).
// Empty when the screen has no such ruler.
std::vector<std::string_view> under_lowest_ruler(std::string_view screen) {
  const auto rows = split_lines(screen);
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (!is_box_ruler(rows[i])) continue;
    std::vector<std::string_view> out;
    for (std::size_t k = i + 1; k < rows.size(); ++k) out.push_back(without_marks(rows[k]));
    return out;
  }
  return {};
}

// The lowest non-blank row of `rows`, "" when there is none.
std::string_view lowest_row(const std::vector<std::string_view>& rows) {
  for (std::size_t i = rows.size(); i-- > 0;)
    if (!utf8::trim(rows[i]).empty()) return rows[i];
  return {};
}

// An option row of a dialog: its text after the mark, or after the blanks
// an unmarked option stands behind; nullopt for a row of neither kind.
struct Option {
  bool marked = false;
  std::string_view text;
};
std::optional<Option> option_of(std::string_view row) {
  std::string_view t = utf8::trim_start(row);
  if (!t.starts_with(kMark)) return Option{false, utf8::trim(t)};
  t.remove_prefix(kMark.size());
  if (!t.starts_with(' ')) return std::nullopt;
  return Option{true, utf8::trim(t)};
}

// A numbered option ("1. Yes"): another kind of dialog.
bool numbered(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && i < 3 && text[i] >= '0' && text[i] <= '9') ++i;
  return i > 0 && i < text.size() && text[i] == '.';
}

// The marked option's text of an approval with unnumbered options under the
// lowest ruler, its footer one of the CLI's permission dialogs' ("Esc to
// cancel", "· Tab to amend" after it until a field is open); nullopt when
// the screen shows none, or no unmarked "Yes" stands there.
std::optional<std::string_view> approval_mark(std::string_view screen) {
  if (screen.find(kMark) == std::string_view::npos ||
      screen.find("Esc to cancel") == std::string_view::npos)
    return std::nullopt;
  const auto rows = under_lowest_ruler(screen);
  const std::string_view footer = utf8::trim(lowest_row(rows));
  if (!footer.starts_with("Esc to cancel")) return std::nullopt;
  std::optional<std::string_view> mark;
  bool yes = false;
  for (std::string_view row : rows) {
    const auto o = option_of(row);
    if (!o) continue;
    if (!o->marked) {
      // Unmarked options stand under the marked one's text, behind the
      // mark's width.
      if (o->text == "Yes" && row.starts_with("   ")) yes = true;
      continue;
    }
    if (mark || numbered(o->text)) return std::nullopt;
    mark = o->text;
  }
  if (!mark || !yes) return std::nullopt;
  return mark;
}

// The refusing option, its field open or not ("No", "No, and tell …",
// "No, <words>").
bool refuses(std::string_view option) {
  return option == "No" || option.starts_with("No,");
}

std::string dialog_open_message(std::string_view what) {
  return "daemon_dialog_open: the CLI's auto-mode dialog " + std::string(what) +
         ", so it was left as it was";
}

Result<void> dialog_open(std::string_view what) {
  return unexpected(dialog_open_message(what));
}

}  // namespace

bool is_auto_mode_unchecked(std::string_view screen) {
  if (screen.find("shift+Tab") == std::string_view::npos) return false;
  const auto rows = under_lowest_ruler(screen);
  static const ScreenPattern keys("^  Enter to \\S.* · shift\\+Tab to \\S.* · Esc to cancel$");
  if (!keys.matches(lowest_row(rows))) return false;
  // A title and the keys at least, every row at the block's indent, none an
  // option to pick.
  std::size_t written = 0;
  for (std::string_view row : rows) {
    if (utf8::trim(row).empty()) continue;
    if (!row.starts_with("  ") || row.starts_with("   ")) return false;
    if (row.find(kMark) != std::string_view::npos) return false;
    ++written;
  }
  return written >= 2;
}

bool is_unnumbered_approval(std::string_view screen) {
  const auto mark = approval_mark(screen);
  if (!mark || *mark != "No") return false;
  const auto rows = under_lowest_ruler(screen);
  return utf8::trim(lowest_row(rows)) == "Esc to cancel · Tab to amend";
}

namespace {

// Types `key` a pause after `shown` showed, then waits until the screen
// shows `done`: that screen. Typed again while the screen goes on showing
// `shown` (the CLI dropped the key), never once it shows anything else.
Task<Result<std::optional<std::string>>> press(pty::SessionIo& io, pty::TurnClock& clock,
                                               std::string_view key,
                                               std::function<bool(std::string_view)> shown,
                                               std::function<bool(std::string_view)> done,
                                               AutoModeLimits limits) {
  co_await clock.sleep(limits.before_key);
  const auto deadline = clock.now() + limits.refusal.step;
  for (unsigned attempt = 0; attempt < limits.refusal.attempts; ++attempt) {
    Result<void> typed = co_await io.write(key);
    if (!typed) co_return unexpected(std::move(typed.error()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    const auto wait =
        attempt + 1 < limits.refusal.attempts ? std::min(limits.key_again, left) : left;
    auto waiting = pty::wait_for_screen(io, clock, std::max(wait, std::chrono::milliseconds(1)),
                                        limits.refusal.tick,
                                        [&](std::string_view s) { return done(s) || !shown(s); });
    std::optional<std::string> seen = co_await std::move(waiting);
    if (seen) {
      if (done(*seen)) co_return seen;
      co_return std::optional<std::string>();
    }
    if (clock.now() >= deadline) break;
  }
  co_return std::optional<std::string>();
}

}  // namespace

Task<Result<void>> stay_in_auto_mode(pty::SessionIo& io, pty::TurnClock& clock,
                                     AutoModeLimits limits) {
  const auto unchecked = [](std::string_view s) { return is_auto_mode_unchecked(s); };
  const auto gone = [](std::string_view s) { return !is_auto_mode_unchecked(s); };
  auto pressing = press(io, clock, kEnter, unchecked, gone, limits);
  auto pressed = co_await std::move(pressing);
  if (!pressed) co_return unexpected(std::move(pressed.error()));
  if (!*pressed) co_return dialog_open("stayed after Enter");
  co_return Result<void>{};
}

Task<Result<void>> refuse_unnumbered_approval(pty::SessionIo& io, pty::TurnClock& clock,
                                              std::string screen, AutoModeLimits limits) {
  using Done = std::function<bool(std::string_view)>;
  // The marked option, "" once no such dialog shows.
  const auto marked = [](std::string_view s) {
    return std::string(approval_mark(s).value_or(std::string_view()));
  };

  if (!is_unnumbered_approval(screen)) co_return dialog_open("shows no approval to refuse");
  // The mark stays on "No": Tab opens its field (a Tab on "Yes" would open
  // a field that consents).
  Done field_open = [&](std::string_view s) {
    const std::string m = marked(s);
    return m != "No" && refuses(m);
  };
  const auto fresh = [](std::string_view s) { return is_unnumbered_approval(s); };
  auto field_typed = press(io, clock, kTab, fresh, field_open, limits);
  auto field = co_await std::move(field_typed);
  if (!field) co_return unexpected(std::move(field.error()));
  if (!*field) co_return dialog_open("opened no field for words");
  // The field as it shows while empty.
  const std::string empty_field = marked(**field);
  auto typing =
      type_refusal_words(io, clock, marked, empty_field, dialog_open_message, limits.refusal);
  co_return co_await std::move(typing);
}

Task<Result<bool>> answer_if_auto_mode(pty::SessionIo& io, pty::TurnClock& clock,
                                       std::string screen, AutoModeLimits limits) {
  if (is_auto_mode_unchecked(screen)) {
    Result<void> stayed = co_await stay_in_auto_mode(io, clock, limits);
    if (!stayed) co_return unexpected(std::move(stayed.error()));
    co_return true;
  }
  if (is_unnumbered_approval(screen)) {
    auto refusing = refuse_unnumbered_approval(io, clock, std::move(screen), limits);
    Result<void> refused = co_await std::move(refusing);
    if (!refused) co_return unexpected(std::move(refused.error()));
    co_return true;
  }
  co_return false;
}

}  // namespace wm
