#pragma once
// Locating the `claude` executable: `which`, then the usual install folders
// under HOME, then the user's login shell. Every caller searches afresh; a
// search already under way is shared by everyone who asks meanwhile.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace wm::pty {

namespace fs = std::filesystem;

struct BinSearchInputs {
  // Found through the daemon's PATH unless it holds a "/".
  std::string which_program = "which";
  std::vector<fs::path> fixed_candidates = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
  std::optional<std::string> home;   // HOME, when set and valid UTF-8
  std::optional<std::string> shell;  // SHELL, when set and valid UTF-8
  // Bounds each child (a login shell can hang on its start-up files).
  std::chrono::milliseconds child_limit{30000};
};

// The inputs as the daemon's environment gives them.
BinSearchInputs bin_search_inputs_from_env();

// Every install-folder candidate in the order they are tried.
std::vector<fs::path> claude_candidates(const BinSearchInputs& in);

// Blocking (child processes, folder listings): run on the blocking pool only.
std::optional<fs::path> find_claude_binary(const BinSearchInputs& in);
std::optional<fs::path> find_claude_binary();

// Shares one run of a search among the callers that arrive while it runs; each
// caller waits at most its own limit. A finished run is forgotten, so the next
// caller searches afresh.
class BinFinder {
 public:
  using Search = std::function<std::optional<fs::path>()>;
  explicit BinFinder(Search search);
  BinFinder(const BinFinder&) = delete;
  BinFinder& operator=(const BinFinder&) = delete;

  // nullopt: not found, the limit passed, or the search ended abnormally.
  Task<std::optional<fs::path>> find(std::chrono::milliseconds limit);

  struct Run;
  struct State;

 private:
  // Shared with the run's task, which may outlive the finder.
  std::shared_ptr<State> st_;
};

// The daemon's finder over `find_claude_binary()`.
BinFinder& claude_bin_finder();

// The search on the blocking pool, bounded by `limit` whole seconds.
Task<std::optional<fs::path>> find_bin_with_timeout(unsigned limit_seconds);

}  // namespace wm::pty
