#pragma once
// Tool calls that a CLI session's MCP tool server handed to the daemon, kept
// per CLI session id until that session's turn takes them.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace wm {

struct StagedToolCall {
  std::string tool_use_id;  // may be empty
  std::string name;         // never empty
  Json input;               // any JSON value, as received
  bool operator==(const StagedToolCall&) const = default;
};

// Each operation is one map operation under the lock; an entry exists only
// while it holds at least one call.
class StagedToolCallStore {
 public:
  StagedToolCallStore() = default;
  StagedToolCallStore(const StagedToolCallStore&) = delete;
  StagedToolCallStore& operator=(const StagedToolCallStore&) = delete;

  void append(const std::string& session_id, StagedToolCall call);
  // Removes and returns the session's calls in staging order (empty: none).
  std::vector<StagedToolCall> take(std::string_view session_id);
  // Calls staged for the session, without removing them.
  std::size_t count(std::string_view session_id) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<StagedToolCall>, Hash, std::equal_to<>> calls_;
};

// The daemon's one store. Code that can take a store as a parameter should,
// so that tests can hand it a fresh one.
StagedToolCallStore& staged_tool_call_store();

}  // namespace wm
