#include "daemon/pty/turn/model_switch.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "base/log.hpp"
#include "daemon/pty/reading/screen_read.hpp"

namespace wm {

namespace {

using std::chrono::milliseconds;
using FieldsFn = std::function<void(ModelFields&)>;

constexpr milliseconds kPoll{80};
// A loaded CLI echoes the command, then draws its "Switch model?" dialog
// seconds later: whatever is typed before it has stated the switch lands in
// that dialog (or is cleared from the input box with the command), so the
// statement is awaited this long.
constexpr milliseconds kWindow{30000};
constexpr milliseconds kQuiet{50};
constexpr milliseconds kQuietLimit{500};
// A dialog still showing this long after our Enter is answered again.
constexpr milliseconds kDialogReanswer{1000};
constexpr uint32_t kWarnAfterTimeouts = 5;
constexpr std::array<std::string_view, 3> kFamilies{"opus", "sonnet", "haiku"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Until a read shows the same screen as the one before it, `kQuiet` apart
// (sooner when a frame comes), at most `kQuietLimit`.
Task<void> screen_quiet(pty::SessionIo& io, pty::TurnClock& clock, std::string last) {
  const auto deadline = clock.now() + kQuietLimit;
  while (clock.now() < deadline) {
    const bool drawn = co_await io.await_output(kQuiet);
    if (!drawn) co_await clock.sleep(kQuiet);
    std::string now = co_await io.snapshot();
    if (now == last) co_return;
    last = std::move(now);
  }
}

}  // namespace

std::optional<std::string> wanted_model_family(std::string_view model_name) {
  const std::string lower = ascii_lower(model_name);
  for (auto family : kFamilies) {
    if (lower.find(family) != std::string::npos) return std::string(family);
  }
  return std::nullopt;
}

namespace {

// The family named by the latest statement of the CLI about its model on
// the screen; none without such a statement.
std::optional<std::string> stated_model_family(std::string_view screen) {
  // "Set model to Sonnet 5.5 …", or "Kept model as Opus 5.5" when the switch
  // was declined: the latest of them names the model the CLI runs.
  constexpr std::array<std::string_view, 2> kStatements{"Set model to ", "Kept model as "};
  std::size_t at = std::string_view::npos;
  std::size_t len = 0;
  for (auto statement : kStatements) {
    std::size_t found = screen.rfind(statement);
    if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) {
      at = found;
      len = statement.size();
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  // Only the model name right after the statement counts, not the rest.
  std::string_view rest = screen.substr(at + len);
  return wanted_model_family(rest.substr(0, rest.find_first_of(" \n")));
}

// The CLI's answer to our "/model <family>": a statement below the command's
// latest echo. The banner is no answer: it may name the model the CLI
// started with, and the screen still shows it before the command is taken.
std::optional<std::string> answered_model_family(std::string_view screen, std::string_view family) {
  const std::size_t echo = screen.rfind("/model " + std::string(family));
  if (echo == std::string_view::npos) return std::nullopt;
  return stated_model_family(screen.substr(echo));
}

}  // namespace

std::optional<std::string> confirmed_model_family(std::string_view screen) {
  if (auto stated = stated_model_family(screen)) return stated;
  return detect_model_from_screen(screen);
}

bool screen_asks_switch_model(std::string_view screen) {
  constexpr std::string_view kQuestion = "Switch model?";
  std::size_t q = screen.rfind(kQuestion);
  if (q == std::string_view::npos) return false;
  // The selection mark stands on option 1 below the question.
  std::size_t pos = q;
  while (pos < screen.size()) {
    std::size_t end = screen.find('\n', pos);
    if (end == std::string_view::npos) end = screen.size();
    std::string_view line = trim_spaces(screen.substr(pos, end - pos));
    if (line.starts_with("❯")) {
      line.remove_prefix(std::string_view("❯").size());
      return trim_spaces(line).starts_with("1. Yes");
    }
    pos = end + 1;
  }
  return false;
}

Task<Result<void>> ensure_model(pty::SessionIo& io, SessionModel& fields, pty::TurnClock& clock,
                                std::optional<std::string> model_name) {
  if (!model_name) co_return Result<void>{};
  const std::optional<std::string> wanted = wanted_model_family(*model_name);
  if (!wanted) co_return Result<void>{};

  std::optional<std::string> known;
  const FieldsFn read_model = [&](ModelFields& f) { known = f.model; };
  const bool has_process = co_await fields.with_fields(read_model);
  if (!has_process) co_return unexpected(std::string("ensure_model: pty not started"));
  if (known && *known == *wanted) co_return Result<void>{};

  // A switch that a busy CLI stated only after its window closed is still a
  // switch: a second "/model" would be typed over the next prompt's paste.
  const FieldsFn record = [&](ModelFields& f) {
    f.model = *wanted;
    f.banner_timeouts = 0;
  };
  const std::string before = co_await io.snapshot();
  const std::optional<std::string> stated = answered_model_family(before, *wanted);
  if (stated && equals_ignoring_ascii_case(*stated, *wanted)) {
    const bool kept = co_await fields.with_fields(record);
    if (!kept) co_return unexpected(std::string("ensure_model: pty not started"));
    co_return Result<void>{};
  }

  const std::string command = "/model " + *wanted + "\r";
  auto wrote = co_await io.write(command);
  if (!wrote) co_return unexpected("ensure_model: write failed: " + wrote.error());

  const auto start = clock.now();
  std::optional<Clock::time_point> answered_at;
  for (;;) {
    if (clock.now() - start >= kWindow) break;
    // Each frame the CLI draws is read; the poll is the fallback.
    const bool drawn = co_await io.await_output(kPoll);
    if (!drawn) co_await clock.sleep(kPoll);

    bool settled_elsewhere = false;
    const FieldsFn check = [&](ModelFields& f) {
      settled_elsewhere = f.model && *f.model == *wanted;
    };
    const bool still_there = co_await fields.with_fields(check);
    if (!still_there) co_return unexpected(std::string("ensure_model: pty disappeared mid-settle"));
    if (settled_elsewhere) co_return Result<void>{};

    const std::string screen = co_await io.snapshot();
    if (screen_asks_switch_model(screen)) {
      const auto now = clock.now();
      if (!answered_at || now - *answered_at >= kDialogReanswer) {
        answered_at = now;
        auto yes = co_await io.write("\r");
        if (!yes) co_return unexpected("ensure_model: write failed: " + yes.error());
      }
      continue;
    }
    const std::optional<std::string> shown = answered_model_family(screen, *wanted);
    if (shown && equals_ignoring_ascii_case(*shown, *wanted)) {
      const bool kept = co_await fields.with_fields(record);
      if (!kept) co_return unexpected(std::string("ensure_model: pty disappeared mid-settle"));
      // The CLI goes on redrawing for a moment after the statement shows;
      // the turn's baseline must not be a screen half way.
      auto quiet = screen_quiet(io, clock, screen);
      co_await std::move(quiet);
      co_return Result<void>{};
    }
  }

  uint32_t timeouts = 0;
  const FieldsFn count_timeout = [&](ModelFields& f) {
    if (f.banner_timeouts < std::numeric_limits<uint32_t>::max()) ++f.banner_timeouts;
    timeouts = f.banner_timeouts;
  };
  const bool counted = co_await fields.with_fields(count_timeout);
  if (counted && timeouts >= kWarnAfterTimeouts) {
    log::log(log::target::pty_provider, log::Level::Warn,
             "ensure_model: {} consecutive banner-detect timeouts. Banner format may have changed; "
             "proceeding best-effort. Counter resets on next confirmed switch.",
             timeouts);
  }
  log::log(log::target::pty_provider, log::Level::Warn,
           "ensure_model: /model {} sent but indicator did not reflect switch within 30s — "
           "proceeding best-effort",
           *wanted);
  co_return Result<void>{};
}

}  // namespace wm
