#pragma once
// Waking a turn when the tool server writes the listed digest beside a
// session's tools file (inotify on the MCP state folder), so the turn pastes
// its prompt as soon as the CLI holds its tools.
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/runtime.hpp"

namespace wm::pty {

class ListedWatch {
 public:
  // Watches the listed digest of `tools_path`; nullptr when no watch can be
  // set up (the caller then polls).
  static Task<std::unique_ptr<ListedWatch>> open(const std::filesystem::path& tools_path);
  ~ListedWatch();
  ListedWatch(const ListedWatch&) = delete;
  ListedWatch& operator=(const ListedWatch&) = delete;

  // Returns once the listed file was written, created, moved or removed
  // since the last call (or the watch was set up), or `limit` has passed.
  // Other files of the folder may wake it too. Cancellable.
  Task<void> changed(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit ListedWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
};

}  // namespace wm::pty
