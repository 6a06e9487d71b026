/*
 * Keeps, per CLI session id, the tool calls staged for that session behind one mutex, so staging
 * and taking may run on different threads. A take hands the calls back in staging order and drops
 * the entry, so a second take without a new append returns empty.
 */
#include "daemon/state/staged_tool_calls.hpp"

namespace wm {

void StagedToolCallStore::append(const std::string& session_id, StagedToolCall call) {
  std::lock_guard lk(mu_);
  calls_[session_id].push_back(std::move(call));
}

std::vector<StagedToolCall> StagedToolCallStore::take(std::string_view session_id) {
  std::vector<StagedToolCall> out;
  {
    std::lock_guard lk(mu_);
    auto it = calls_.find(session_id);
    if (it == calls_.end()) return out;
    // Moving the vector out before erasing keeps the calls; the erase would otherwise destroy them
    // along with the entry.
    out = std::move(it->second);
    calls_.erase(it);
  }
  return out;
}

std::size_t StagedToolCallStore::count(std::string_view session_id) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(session_id);
  return it == calls_.end() ? 0 : it->second.size();
}

StagedToolCallStore& staged_tool_call_store() {
  // Never destroyed: tasks may still stage or take while the process exits.
  static auto* store = new StagedToolCallStore();
  return *store;
}

}  // namespace wm
