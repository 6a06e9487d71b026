#pragma once
// Making a CLI session run the model family a request asks for: "/model
// <family>" typed when the session is known to run another one, the CLI's
// "Switch model?" dialog answered, and the switch confirmed from the screen
// within 30 s (at once when the CLI is quick), or given up best-effort.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "daemon/pty/terminal/session_io.hpp"

namespace wm {

// The model fields of a session's process record.
struct ModelFields {
  std::optional<std::string> model;  // "opus", "sonnet" or "haiku"
  uint32_t banner_timeouts = 0;      // consecutive unconfirmed switches, saturating
};

// Access to those fields under the session's lock.
class SessionModel {
 public:
  virtual ~SessionModel() = default;
  // Runs `fn` on the fields while the lock is held; false (and `fn` not run)
  // when the session has no process. `fn` must not block.
  virtual Task<bool> with_fields(const std::function<void(ModelFields&)>& fn) = 0;
};

// "opus", "sonnet" or "haiku": the first of them (in that order) that the
// model name contains, ignoring ASCII case; none for other names.
std::optional<std::string> wanted_model_family(std::string_view model_name);

// The family the CLI last said it runs ("⎿  Set model to Sonnet 5.5 and saved
// as your default…", or "Kept model as Opus 5.5"); without such a line, the
// family the screen's banner or status line names.
std::optional<std::string> confirmed_model_family(std::string_view screen);

// The CLI asks "Switch model?" with its selection on "1. Yes".
bool screen_asks_switch_model(std::string_view screen);

// Errors: "ensure_model: pty not started", "ensure_model: write failed: {}",
// "ensure_model: pty disappeared mid-settle". An unconfirmed switch is logged
// and succeeds.
Task<Result<void>> ensure_model(pty::SessionIo& io, SessionModel& fields, pty::TurnClock& clock,
                                std::optional<std::string> model_name);

}  // namespace wm
