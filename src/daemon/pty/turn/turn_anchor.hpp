#pragma once
// Where a turn's own rows begin on the CLI's screen: right after the echo of
// the prompt this turn pasted. No other prompt is typed into the CLI while
// the turn runs but the daemon's own words for a dialog it refused
// (note_typed), so its echo is the latest one on the screen but theirs, and
// everything below it is this turn's; what lies above belongs to earlier
// turns, however the view has moved since the baseline.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pty/reading/prompt_echo.hpp"

namespace wm::pty {

class TurnAnchor {
 public:
  // `pasted`: the prompt as pasted; `baseline`: the screen just before.
  TurnAnchor(std::string_view pasted, std::string baseline);

  struct Start {
    std::size_t at = 0;     // offset in the area where this turn's rows begin
    bool from_top = false;  // the echo has left the top: the area's first rows go on
                            // with a block of this turn whose marker left with it
  };

  // This turn's start in `area` (the screen above its input box, from
  // `conversation_area`; `echoes`: its `prompt_echoes`), read from its echo
  // only:
  // - the latest echo on the screen shows this prompt and is not the one the
  //   baseline ended with (the same prompt asked again: there are more of
  //   its echoes than the baseline showed, or the rows after the latest one
  //   are not the baseline's rows after it), or this turn's echo was seen;
  // - no echo opens on the screen, and its top rows end this prompt's echo
  //   and are not rows the baseline showed;
  // - no echo on the screen after this turn's echo was seen: it has left the
  //   top, the whole area is this turn's.
  // None otherwise (not drawn yet, or not recognised).
  std::optional<Start> locate(std::string_view area, const std::vector<PromptEcho>& echoes);

  // Whether `locate` has found this turn's echo on some screen.
  bool echo_seen() const { return seen_; }
  // The echo was found on a screen read elsewhere.
  void note_seen() { seen_ = true; }
  // The daemon itself sends `pasted` as a prompt within this turn (the
  // words of a refused dialog): its echo, below this turn's, is this turn's
  // row too, never another prompt's.
  void note_typed(std::string_view pasted);

 private:
  std::string key_;
  std::vector<std::string> typed_;  // keys of the prompts the daemon sent within the turn
  std::string baseline_;
  std::size_t baseline_echoes_ = 0;  // echoes of this prompt on the baseline
  bool baseline_ends_with_it_ = false;
  std::vector<std::string> baseline_after_;  // rows after the baseline's latest echo
  bool seen_ = false;
};

// The rows of `area` after offset `from` that hold text, without blanks at
// their ends.
std::vector<std::string> rows_with_text(std::string_view area, std::size_t from);

}  // namespace wm::pty
