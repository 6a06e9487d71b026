#include "daemon/pty/reading/auto_accept.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/turn/input_box.hpp"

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
// The footer's words of a dialog whose "No" takes words for the model in a
// field of its own (Tab opens it).
constexpr std::string_view kAmendFooter = "Tab to amend";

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

// The CLI's words over a dialog that a user's hook asked for.
bool hook_asked(std::string_view region) {
  static const ScreenPattern re("\\bHook [A-Za-z]+:\\S* requires confirmation");
  return re.matches(region);
}

// A row without the mark of the CLI's grey lines and white space.
std::string_view row_text(std::string_view row) {
  if (is_cli_row(row)) row.remove_prefix(1);
  return utf8::trim(row);
}

// One row "N. words" of a dialog's options, "❯ N. words" the selected one.
struct OptionRow {
  unsigned number = 0;
  bool marked = false;
  std::size_t column = 0;  // where the number stands in the row
  std::string_view words;
};

std::optional<OptionRow> option_row(std::string_view row) {
  OptionRow o;
  if (is_cli_row(row)) row.remove_prefix(1);
  std::string_view rest = utf8::trim_start(row);
  if (rest.starts_with("❯")) {
    const std::string_view after = rest.substr(std::string_view("❯").size());
    rest = utf8::trim_start(after);
    if (rest.size() == after.size()) return std::nullopt;
    o.marked = true;
  }
  o.column = row.size() - rest.size();
  std::size_t i = 0;
  for (; i < rest.size() && i < 2 && rest[i] >= '0' && rest[i] <= '9'; ++i)
    o.number = o.number * 10 + static_cast<unsigned>(rest[i] - '0');
  if (i == 0 || i + 1 >= rest.size() || rest[i] != '.' || rest[i + 1] != ' ') return std::nullopt;
  o.words = utf8::trim(rest.substr(i + 2));
  return o;
}

// Whether an option's words refuse: "No", or "No, and …".
bool reads_as_refusal(std::string_view words) {
  return words == "No" || words.starts_with("No,") || words.starts_with("No ");
}

// Types `keys`, then waits until the screen shows `done`: that screen; none
// within a step.
Task<Result<std::optional<std::string>>> type_then_wait(pty::SessionIo& io, pty::TurnClock& clock,
                                                        std::string keys,
                                                        std::function<bool(std::string_view)> done,
                                                        DialogRefusalLimits limits) {
  Result<void> typed = co_await io.write(keys);
  if (!typed) co_return unexpected(std::move(typed.error()));
  auto waiting = pty::wait_for_screen(io, clock, limits.step, limits.tick, std::move(done));
  std::optional<std::string> seen = co_await std::move(waiting);
  co_return seen;
}

// Refuses a dialog whose "No" has no field for words, that option marked:
// Enter takes it (the CLI stops the model's turn, the call refused, and
// shows its input box empty), then the words go in the box as the next
// prompt, which the CLI sends with the refused call's result, and the
// model's turn goes on.
Task<Result<void>> refuse_then_tell(pty::SessionIo& io, pty::TurnClock& clock, std::string question,
                                    DialogRefusalLimits limits) {
  using Done = std::function<bool(std::string_view)>;
  const auto fail = [](std::string_view what) {
    return unexpected("daemon_dialog_open: the CLI's permission dialog " + std::string(what));
  };
  const std::string_view tail = kNoConsentWords.substr(kNoConsentWords.size() - 16);
  const auto box_holds_words = [tail](std::string_view s) {
    const auto box = pty::read_input_box(s);
    return box && has_text(box->text, tail);
  };
  Done closed = [&question](std::string_view s) {
    const auto options = dialog_options(s);
    if (options && options->question == question) return false;
    const auto box = pty::read_input_box(s);
    return box && box->text.empty() && !box->turn_running;
  };
  // Its "No" still marked, the dialog staying: the Enter was lost, typed
  // again (never once another dialog, or another option, shows).
  const auto on_no = [&question](std::string_view s) {
    const auto options = dialog_options(s);
    return options && options->question == question && options->marked == options->options.size() &&
           reads_as_refusal(options->options.back());
  };
  Result<void> typed = co_await io.write("\r");
  if (!typed) co_return typed;
  const auto until = clock.now() + limits.step;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
    auto closing =
        pty::wait_for_screen(io, clock, std::min(left, limits.enter_again), limits.tick, closed);
    auto shown = co_await std::move(closing);
    if (shown) break;
    const std::string now = co_await io.snapshot();
    if (clock.now() >= until || !on_no(now)) co_return fail("did not close on its last option");
    typed = co_await io.write("\r");
    if (!typed) co_return typed;
  }

  typed = co_await io.write(std::string(pty::kPasteStart) + std::string(kNoConsentWords) +
                            std::string(pty::kPasteEnd));
  if (!typed) co_return typed;
  auto pasting = pty::wait_for_screen(io, clock, limits.step, limits.tick, box_holds_words);
  if (!co_await std::move(pasting))
    co_return fail("closed, but the input box did not show the refusal's words");
  // An Enter right after the paste may be lost: typed again while the box
  // still holds the words.
  Done sent = [&box_holds_words](std::string_view s) { return !box_holds_words(s); };
  for (unsigned attempt = 0; attempt < limits.attempts; ++attempt) {
    co_await clock.sleep(limits.after_words);
    typed = co_await io.write("\r");
    if (!typed) co_return typed;
    auto sending = pty::wait_for_screen(io, clock, limits.step, limits.tick, sent);
    if (co_await std::move(sending)) co_return Result<void>{};
  }
  co_return fail("closed, but the CLI did not take the refusal's words");
}

}  // namespace

std::optional<DialogOptions> dialog_options(std::string_view screen) {
  const auto rows = split_lines(permission_scan_region(screen));
  std::optional<DialogOptions> found;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto first = option_row(rows[i]);
    if (!first || first->number != 1) continue;
    // The question right above the first option (blank rows between).
    const auto above = [&rows](std::size_t r) {
      while (r > 0 && row_text(rows[r - 1]).empty()) --r;
      return r;
    };
    const auto indent = [](std::string_view row) {
      return row.size() - utf8::trim_start(row).size();
    };
    std::size_t q = above(i);
    if (q == 0) continue;
    if (!row_text(rows[q - 1]).ends_with("?")) {
      // A title, then a line of the dialog's own under it, set further in
      // (the plan dialog): the title asks.
      const std::size_t title = above(q - 1);
      if (title == 0 || !row_text(rows[title - 1]).ends_with("?") ||
          indent(rows[title - 1]) >= indent(rows[q - 1]))
        continue;
      q = title;
    }
    DialogOptions run;
    run.question = std::string(row_text(rows[q - 1]));
    std::size_t column = first->column;
    std::size_t j = i;
    for (; j < rows.size(); ++j) {
      const auto o = option_row(rows[j]);
      if (o && o->number == run.options.size() + 1) {
        if (o->marked) {
          if (run.marked != 0) break;
          run.marked = o->number;
        }
        run.options.emplace_back(o->words);
        column = o->column;
        continue;
      }
      // A long option goes on in rows indented past its number.
      const std::string_view t = row_text(rows[j]);
      if (!o && !t.empty() && !run.options.empty() && indent(rows[j]) > column) {
        run.options.back() += " " + std::string(t);
        continue;
      }
      break;
    }
    if (run.options.size() >= 2 && run.marked != 0) found = std::move(run);
    i = j == i ? i : j - 1;
  }
  return found;
}

bool is_permission_prompt(std::string_view screen) {
  const auto region = yes_dialog_region(screen);
  if (!region || !offers_to_keep(*region) || hook_asked(*region)) return false;
  // Where the dialog's own options read, "2" must pick a Yes that keeps the
  // answer: what the model wrote above them says nothing of them.
  const auto options = dialog_options(screen);
  return !options || options->options[1].starts_with("Yes");
}

bool is_dialog_to_refuse(std::string_view screen) {
  const auto options = dialog_options(screen);
  return options && options->marked == 1 && !is_permission_prompt(screen);
}

Task<Result<void>> refuse_dialog(pty::SessionIo& io, pty::TurnClock& clock, std::string screen,
                                 DialogRefusalLimits limits) {
  const auto message = [](std::string_view what) {
    return "daemon_dialog_open: the CLI's permission dialog " + std::string(what) +
           ", so it was left as it was";
  };
  const auto fail = [&message](std::string_view what) { return unexpected(message(what)); };
  using Done = std::function<bool(std::string_view)>;
  const auto step = [&io, &clock, limits](std::string keys, Done done) {
    return type_then_wait(io, clock, std::move(keys), std::move(done), limits);
  };
  // The selected option's number and words, 0 and "" without the dialog.
  const auto selected = [](std::string_view s) -> std::pair<unsigned, std::string> {
    const auto options = dialog_options(s);
    if (!options) return {0, {}};
    return {options->marked, options->options[options->marked - 1]};
  };

  const auto options = dialog_options(screen);
  if (!options || options->marked != 1) co_return fail("shows no dialog to refuse");
  // The last option refuses; Down moves the mark one option on, and past
  // the last would bring it round to "1. Yes".
  const auto last = static_cast<unsigned>(options->options.size());
  if (!reads_as_refusal(options->options.back())) co_return fail("offers no option that refuses");
  const std::string question = options->question;
  for (unsigned at = 1; at < last; ++at) {
    Done moved = [&selected, at](std::string_view s) { return selected(s).first == at + 1; };
    auto down_typed = step("\x1b[B", moved);
    auto down = co_await std::move(down_typed);
    if (!down) co_return unexpected(std::move(down.error()));
    if (!*down) co_return fail("did not select its last option");
    screen = std::move(**down);
  }
  const auto [now, before] = selected(screen);
  if (now != last || !reads_as_refusal(before)) co_return fail("did not select its last option");

  if (!has_text(permission_scan_region(screen), kAmendFooter)) {
    // No field for words (the fetch dialog): its "No" stops the model's
    // turn, and the words go to the model as the next prompt, which the
    // CLI sends with the refused call's result.
    auto telling = refuse_then_tell(io, clock, question, limits);
    co_return co_await std::move(telling);
  }

  Done field_open = [&](std::string_view s) {
    const auto row = selected(s);
    return row.first == last && row.second != before && reads_as_refusal(row.second);
  };
  auto field_typed = step("\t", field_open);
  auto field = co_await std::move(field_typed);
  if (!field) co_return unexpected(std::move(field.error()));
  if (!*field) co_return fail("opened no field for words");
  // The field's row, and that row while the field is empty.
  const auto field_row = [&selected](std::string_view s) {
    const auto [n, words] = selected(s);
    return n == 0 ? std::string() : std::to_string(n) + ". " + words;
  };
  const std::string empty_row = field_row(**field);
  auto typing = type_refusal_words(io, clock, field_row, empty_row, message, limits);
  co_return co_await std::move(typing);
}

Task<Result<void>> type_refusal_words(pty::SessionIo& io, pty::TurnClock& clock,
                                      std::function<std::string(std::string_view)> field,
                                      std::string empty_field,
                                      std::function<std::string(std::string_view)> failed,
                                      DialogRefusalLimits limits) {
  using Done = std::function<bool(std::string_view)>;
  const auto step = [&io, &clock, limits](std::string keys, Done done) {
    return type_then_wait(io, clock, std::move(keys), std::move(done), limits);
  };
  const std::string_view tail = kNoConsentWords.substr(kNoConsentWords.size() - 16);
  const std::string paste =
      std::string(pty::kPasteStart) + std::string(kNoConsentWords) + std::string(pty::kPasteEnd);
  Done words_shown = [&](std::string_view s) { return has_text(field(s), tail); };
  // Closed, or another dialog in its place; or the field empty again while
  // the dialog stays: the CLI took the Enter before the words it had just
  // drawn.
  Done left_words = [&](std::string_view s) { return !words_shown(s); };
  for (unsigned attempt = 0; attempt < limits.attempts; ++attempt) {
    auto words_typed = step(paste, words_shown);
    auto words = co_await std::move(words_typed);
    if (!words) co_return unexpected(std::move(words.error()));
    if (!*words) co_return unexpected(failed("did not show the refusal's words"));
    co_await clock.sleep(limits.after_words);
    auto entered_typed = step("\r", left_words);
    auto entered = co_await std::move(entered_typed);
    if (!entered) co_return unexpected(std::move(entered.error()));
    if (!*entered) break;
    if (field(**entered) != empty_field) co_return Result<void>{};
    // Typed again only once the dialog is seen staying: were it closing,
    // the words would go into the CLI's own input box.
    Done closed = [&](std::string_view s) { return field(s) != empty_field; };
    auto closing = pty::wait_for_screen(io, clock, limits.step, limits.tick, closed);
    auto gone = co_await std::move(closing);
    if (gone) co_return Result<void>{};
  }
  co_return unexpected(failed("did not close"));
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
