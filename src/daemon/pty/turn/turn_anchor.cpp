#include "daemon/pty/turn/turn_anchor.hpp"

#include <algorithm>
#include <span>

#include "base/utf8.hpp"
#include "daemon/pty/reading/screen_read.hpp"
#include "daemon/pty/turn/turn_wait.hpp"

namespace wm::pty {

std::vector<std::string> rows_with_text(std::string_view area, std::size_t from) {
  std::vector<std::string> out;
  for (std::string_view row : split_lines(area.substr(std::min(from, area.size())))) {
    if (utf8::trim(row).empty()) continue;
    out.emplace_back(utf8::trim_end(row));
  }
  return out;
}

TurnAnchor::TurnAnchor(std::string_view pasted, std::string baseline)
    : key_(echo_key(pasted)), baseline_(std::move(baseline)) {
  const std::string_view area = conversation_area(baseline_);
  const auto echoes = prompt_echoes(area);
  for (const auto& echo : echoes) {
    if (echo_shows(echo, key_)) ++baseline_echoes_;
  }
  if (!echoes.empty() && echo_shows(echoes.back(), key_)) {
    baseline_ends_with_it_ = true;
    baseline_after_ = rows_with_text(area, echoes.back().end);
  }
}

void TurnAnchor::note_typed(std::string_view pasted) {
  std::string key = echo_key(pasted);
  if (std::find(typed_.begin(), typed_.end(), key) == typed_.end())
    typed_.push_back(std::move(key));
}

std::optional<TurnAnchor::Start> TurnAnchor::locate(std::string_view area,
                                                    const std::vector<PromptEcho>& all) {
  // The echoes of the daemon's own prompts below this turn's are its rows.
  std::size_t count = all.size();
  const auto typed = [this](const PromptEcho& e) {
    return std::any_of(typed_.begin(), typed_.end(),
                       [&e](const std::string& key) { return echo_shows(e, key); });
  };
  while (seen_ && count > 0 && typed(all[count - 1])) --count;
  const std::span<const PromptEcho> echoes(all.data(), count);
  if (count == 0 && count < all.size()) return Start{0, true};
  if (!echoes.empty()) {
    const PromptEcho& latest = echoes.back();
    // Another prompt's echo below every echo of this one: this turn's is
    // not drawn yet.
    if (!echo_shows(latest, key_)) return std::nullopt;
    // Once this turn's echo was drawn, none of this prompt comes below it:
    // the latest is this turn's, though the screen may read as the baseline
    // (the same prompt answered alike, the earlier echo gone above).
    bool fresh = seen_ || !baseline_ends_with_it_;
    if (!fresh) {
      const auto shown = static_cast<std::size_t>(std::count_if(
          echoes.begin(), echoes.end(), [&](const PromptEcho& e) { return echo_shows(e, key_); }));
      fresh = shown > baseline_echoes_;
    }
    if (!fresh) {
      const auto after = rows_with_text(area, latest.end);
      fresh = baseline_after_.empty()
                  ? !after.empty()
                  : !(after.size() >= baseline_after_.size() &&
                      std::equal(baseline_after_.begin(), baseline_after_.end(), after.begin()));
    }
    if (!fresh) return std::nullopt;
    seen_ = true;
    return Start{latest.end, false};
  }
  // The echo opens above the screen: its last rows may still be at the top.
  if (const auto tail = echo_tail_at_top(area, key_)) {
    const BaselineOnScreen old = baseline_on_screen(baseline_, area);
    if (seen_ || old.old_rows.size() < *tail) {
      seen_ = true;
      return Start{*tail, false};
    }
  }
  if (seen_) return Start{0, true};
  return std::nullopt;
}

}  // namespace wm::pty
